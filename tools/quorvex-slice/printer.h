// quorvex-slice and the printer library: which printer a request slices for, the printer file it
// writes, and the print estimate of the finished plate.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "format/options.h"
#include "printers/library.h"
#include "printfile/outputs.h"
#include "profile/profile.h"
#include "run.h"

namespace qv::tools {

struct PrinterTarget {
  std::optional<printers::Printer> printer;  // the library's entry, when the request names one
  std::string format;  // the output's printer file format; empty for a folder or a .quorvex archive
};

// The printer of --printer, or for an .sl1 / .sl1s file without one (and without a machine file) the
// library's SL1 or SL1S (the format names the printer). Fails for an unknown printer, an unreadable library,
// or an output whose format is not the printer's own.
Result<PrinterTarget> ChoosePrinter(const Request& req);

// Checks, before slicing, that a printer file can hold the display: a printer refuses a file of
// another resolution than its own.
Error CheckPrinterDisplay(const PrinterTarget& t, int64_t width, int64_t height);

// The printer file job (and the estimate's settings) for the sliced options and their profile.
printfile::PrinterJob PrinterJobFor(const Request& req, const PrinterTarget& t, const format::Options& o,
                                    const profile::Struct& profile);

}  // namespace qv::tools
