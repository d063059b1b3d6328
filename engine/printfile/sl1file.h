// Prusa's SL1 / SL1S printer file, written by a slicing job: a ZIP archive of "config.ini" (the print's
// settings as `key = value` lines; the printer checks printerModel), "prusaslicer.ini" (the printer
// and print settings PrusaSlicer reads back when it imports the archive), one 8-bit greyscale PNG per
// layer named <jobDir>00000.png upwards, and the thumbnails thumbnail/thumbnail400x400.png and
// thumbnail/thumbnail800x480.png. Layers are encoded on the worker that finished them and stored in
// layer order; the archive is complete or not written.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "printers/estimate.h"
#include "printfile/grey.h"
#include "printfile/inorder.h"
#include "printfile/zipout.h"
#include "renderer/image/image.h"

namespace qv::printfile {

struct Sl1Settings {
  std::string Path;
  std::string JobDir;        // the layers' name prefix; the file's name without extension when empty
  std::string PrinterModel;  // "SL1" or "SL1S"
  std::string PrinterProfile, PrintProfile, MaterialName;
  int64_t Width = 0, Height = 0;          // the layer images' pixels
  double XUm = 0, YUm = 0;                // their pitch
  bool Portrait = false;                  // drawn a quarter turn round: PrusaSlicer's portrait display
  bool MirrorX = false, MirrorY = false;  // PrusaSlicer's display_mirror_x / _y for these layers
  float BuildHeight = 0;
  printers::Plan Plan;
  bool Hollow = false;
  std::string SoftwareVersion;
  std::time_t Created = 0;
  renderer::image::Image Thumbnail400x400, Thumbnail800x480;  // NRGBA, or empty: none
};

struct Sl1Totals {
  int64_t Layers = 0;
  double Seconds = 0;
  double Millilitres = 0;
  int64_t FastLayers = 0, SlowLayers = 0;  // by the tilt's area limit
};

// The lines of config.ini and prusaslicer.ini, by key (written in key order, as PrusaSlicer does).
std::map<std::string, std::string> Sl1Config(const Sl1Settings& s, const Sl1Totals& t);
std::map<std::string, std::string> Sl1PrusaSlicerConfig(const Sl1Settings& s);

class Sl1File {
 public:
  // Fails for a model other than SL1 or SL1S, a layer size outside 1 … 32768, or an archive that
  // cannot be made.
  static Result<std::unique_ptr<Sl1File>> Create(const Sl1Settings& s);
  // Layer `layer` (counted from 1), from any thread, in any order.
  Error Layer(int64_t layer, const LayerPixels& pixels);
  Error Layer(int64_t layer, const renderer::png::RunImage& runs);
  // The thumbnails (400 × 400 and 800 × 480, NRGBA), when known only at the end.
  void SetThumbnails(renderer::image::Image small, renderer::image::Image large);
  // After the last layer: config.ini, prusaslicer.ini, the thumbnails, and the archive's name.
  Error Finish(const Sl1Totals& t);

 private:
  Sl1File(Sl1Settings s, std::unique_ptr<ZipOut> zip);
  // Compresses layer n's PNG file for the archive (on the calling worker) and hands it on in order.
  Error put(int64_t layer, std::vector<uint8_t> png);

  Sl1Settings settings_;
  std::unique_ptr<ZipOut> zip_;
  InOrder order_;
  std::mutex mu_;
  std::map<int64_t, ZipOut::Prepared> prepared_;  // layers compressed, until InOrder writes them
};

}  // namespace qv::printfile
