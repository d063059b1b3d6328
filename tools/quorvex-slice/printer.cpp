/*
 * Settles what a request's printer means for the slicing run and describes the result to the
 * printer file writer. ChoosePrinter comes first, since its target supplies the machine and
 * profile that the rest of the settings build on. CheckPrinterDisplay follows once size overrides
 * are applied, and PrinterJobFor then gathers the final options into one job, used both to write
 * the printer file and to estimate the print. ListPrinters stands apart and prints the library as
 * a table.
 */
#include "printer.h"

#include <cstdio>
#include <ctime>

#include "quorvex/version.h"
#include "renderer/infill/infill.h"

namespace qv::tools {

namespace {

// Whatever is neither GOO nor SL1 is named SL1S, so a further format needs its own line here.
std::string formatName(const std::string& f) {
  if (f == printers::FormatGoo) return "GOO files (.goo)";
  if (f == printers::FormatSl1) return "SL1 files (.sl1)";
  return "SL1S files (.sl1s)";
}

Result<std::vector<printers::Printer>> library(const std::string& program) {
  const std::string folder = printers::LibraryFolder(program);
  if (folder.empty())
    return Error(
        "no printer library found (share/quorvex/printers beside the program, or $QUORVEX_PRINTERS)");
  return printers::LoadLibrary(folder);
}

}  // namespace

Result<PrinterTarget> ChoosePrinter(const Request& req) {
  PrinterTarget t;
  t.format = printers::FormatOfPath(req.out);
  std::string id = req.printer;
  // Without a printer or a machine file the archive is for Prusa's printer of that name; with a
  // machine file it is an SL1 archive of that display (as other slicers hand layers on to converters).
  if (id.empty() && req.machinePath.empty() && t.format == printers::FormatSl1) id = "prusa-sl1";
  if (id.empty() && req.machinePath.empty() && t.format == printers::FormatSl1s) id = "prusa-sl1s";
  // A .goo file, a folder or an archive implies no printer, so the target keeps only its format
  // and the library isn't loaded.
  if (id.empty()) return t;
  auto lib = library(req.program);
  if (!lib.ok()) return lib.err;
  auto p = printers::Find(lib.value, id);
  if (!p.ok()) return p.err;
  // An empty format passes, so a named printer can also be sliced for into a folder or archive.
  if (!t.format.empty() && p.value.Entry.Format != t.format)
    return Error("the " + p.value.Machine.Name + " prints " + formatName(p.value.Entry.Format) + ", not " +
                 formatName(t.format));
  t.printer = std::move(p.value);
  return t;
}

Error CheckPrinterDisplay(const PrinterTarget& t, int64_t width, int64_t height) {
  if (!t.printer || t.format.empty()) return Ok();
  const machine::Configuration& m = t.printer->Machine;
  if (width == m.ProjectorWidth && height == m.ProjectorHeight) return Ok();
  return Error("the " + m.Name + " takes layers of " + std::to_string(m.ProjectorWidth) + " x " +
               std::to_string(m.ProjectorHeight) + " pixels only, not " + std::to_string(width) + " x " +
               std::to_string(height));
}

printfile::PrinterJob PrinterJobFor(const Request& req, const PrinterTarget& t, const format::Options& o,
                                    const profile::Struct& profile) {
  printfile::PrinterJob j;
  const printers::Printer* printer = t.printer ? &*t.printer : nullptr;
  j.Format = t.format;
  j.Path = req.out;
  // Microns to millimetres on each side: 3840 x 2400 pixels of 35 um give 134.4 x 84 mm, or
  // 11289.6 mm2.
  const double displayMm2 =
      static_cast<double>(o.PWidth) * o.XRes / 1000.0 * static_cast<double>(o.PHeight) * o.YRes / 1000.0;
  j.Plan = printers::PlanFor(profile, printer, o.Thickness, displayMm2);
  j.Width = o.PWidth, j.Height = o.PHeight;
  j.XUm = o.XRes, j.YUm = o.YRes;
  j.BuildHeight = printer ? printer->Entry.BuildHeight : 0;
  j.ImageMirror = o.ImageMirror;
  j.Rotated = o.ImageRotate != 0;
  j.AntiAliased = o.AntiAlias;
  j.Hollow = renderer::infill::Hollows(o.Hatching);
  j.PrinterName = printer ? printer->Machine.Name : "";
  j.ProfileName = profile.Title;
  j.DensityGPerMl = req.density;
  // Presence decides, not the value: a requested price of 0 still overrides the profile's.
  j.PricePerLitre = req.resinPrice ? *req.resinPrice : profile.ResinPrice;
  j.Currency = req.currency;
  j.SoftwareVersion = QV_VERSION;
  // Taken before slicing; files reopened for later rounds reuse this job and so keep the same
  // time.
  j.Created = std::time(nullptr);
  return j;
}

int ListPrinters(const std::string& program) {
  std::vector<std::string> problems;
  const std::string folder = printers::LibraryFolder(program);
  if (folder.empty()) {
    std::fprintf(stderr, "quorvex-slice: no printer library found\n");
    return exitBadInput;
  }
  auto lib = printers::LoadLibrary(folder, &problems);
  if (!lib.ok()) {
    std::fprintf(stderr, "quorvex-slice: %s\n", lib.err.message().c_str());
    return exitBadInput;
  }
  // Skipped entries go to stderr, leaving stdout with the table alone, and don't change the exit
  // status.
  for (const std::string& p : problems) std::fprintf(stderr, "quorvex-slice: skipped %s\n", p.c_str());
  for (const printers::Printer& p : lib.value) {
    const machine::Configuration& m = p.Machine;
    // A YRes of 0 means square pixels, so XYRes is shown for both sides.
    const double y = m.YRes > 0 ? m.YRes : m.XYRes;
    std::printf("%-26s %-30s %-5s %5lld x %-5lld %g x %g um, %g mm high\n", p.Entry.ID.c_str(),
                m.Name.c_str(), p.Entry.Format.c_str(), static_cast<long long>(m.ProjectorWidth),
                static_cast<long long>(m.ProjectorHeight), m.XYRes, y, p.Entry.BuildHeight);
  }
  return exitOK;
}

}  // namespace qv::tools
