// A GOO file (printfile/goo.h) written by a slicing job: each layer is run-length coded on the layer
// worker that finished it, straight from its grey runs, and the layers are written in order; the
// header, which carries the totals, is filled in last. The file is complete or not written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "printers/estimate.h"
#include "printfile/goo.h"
#include "printfile/grey.h"
#include "printfile/inorder.h"
#include "printfile/outfile.h"

namespace qv::printfile {

struct GooSettings {
  std::string Path;
  int64_t Width = 0, Height = 0;          // the display's pixels, which the printer checks
  double XUm = 0, YUm = 0;                // the pixel pitch
  float BuildHeight = 0;                  // millimetres
  bool XMirror = false, YMirror = false;  // the layers were drawn mirrored
  bool AntiAliased = false;
  printers::Plan Plan;  // the layers' exposures and moves
  std::string PrinterName, ProfileName, SoftwareVersion, FileTime;
  std::vector<uint16_t> SmallPreview, BigPreview;  // RGB565, or empty
  std::string Currency;
};

// What the header says of the whole print.
struct GooTotals {
  int64_t Layers = 0;
  double Seconds = 0;
  double Millilitres = 0, Grams = 0, Price = 0;
};

// The header of a job with these settings and totals.
goo::Header GooHeader(const GooSettings& s, const GooTotals& t);
// Layer `layer`'s settings (counted from 1).
goo::LayerDefinition GooLayer(const GooSettings& s, int64_t layer);

class GooFile {
 public:
  // Fails when the display does not fit the header (1 … 65535 pixels a side) or the file cannot be made.
  static Result<std::unique_ptr<GooFile>> Create(const GooSettings& s);
  // Layer `layer` (counted from 1), from any thread, in any order.
  Error Layer(int64_t layer, const LayerPixels& pixels);
  Error Layer(int64_t layer, const renderer::png::RunImage& runs);
  // The previews the header carries (RGB565, 116 × 116 and 290 × 290), when known only at the end.
  void SetPreviews(std::vector<uint16_t> small, std::vector<uint16_t> big);
  // After the last layer: writes the header and the end marker and gives the file its name; fails when
  // a layer up to t.Layers is missing.
  Error Finish(const GooTotals& t);
  // Bytes of encoded layers held for an earlier one, at most so far.
  size_t PeakWaitingBytes() const { return order_.PeakWaitingBytes(); }

 private:
  GooFile(const GooSettings& s, std::unique_ptr<OutFile> f);

  GooSettings settings_;
  std::unique_ptr<OutFile> file_;
  InOrder order_;
};

}  // namespace qv::printfile
