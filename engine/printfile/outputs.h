// The printers' own files as outputs of a slicing job (output/output.h): a job that writes a GOO file
// or an SL1 / SL1S archive hands its finished layers (as runs: the files are written from runs of
// grey values) and, at the end, the plate's records to one of these instead of the plate folder.
// Hollowing, the corrections and the print-risk check happen before the layers reach an output, so
// they apply to every format alike.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "output/output.h"
#include "plate/plate.h"
#include "printers/estimate.h"
#include "renderer/image/image.h"

namespace qv::printfile {

// What a printer's file says of a job besides its layers.
struct PrinterJob {
  std::string Format;  // printers::FormatGoo, FormatSl1, FormatSl1s
  std::string Path;    // the file to write
  printers::Plan Plan;
  int64_t Width = 0, Height = 0;  // the layers' pixels
  double XUm = 0, YUm = 0;        // their pitch
  float BuildHeight = 0;
  uint8_t ImageMirror = 0;  // as the layers were drawn: 1 x, 2 y, 3 both
  bool Rotated = false;     // the layers were drawn a quarter turn round
  bool AntiAliased = false;
  bool Hollow = false;
  std::string PrinterName, ProfileName;
  // The model's picture (PreviewPicture) the previews and thumbnails are made of; empty: none.
  renderer::image::Image Picture;
  double DensityGPerMl = 1.1;
  double PricePerLitre = 0;
  std::string Currency = "€";
  std::string SoftwareVersion;
  std::time_t Created = 0;
};

// The estimate of a finished plate (its layers' areas and its resin) for this job.
printers::Estimate EstimateOf(const PrinterJob& job, const plate::PlateStruct& plate);

// The output writing the job's file, created (under a temporary name) now. Fails for a format it
// does not know, a display the format cannot hold or a file that cannot be made.
Result<std::unique_ptr<output::Output>> NewPrinterFile(const PrinterJob& job);

}  // namespace qv::printfile
