// A reader of SL1 / SL1S archives written for the tests from the format as Prusa's printers and
// PrusaSlicer use it, not from our writer: the entries of the ZIP archive (read by libzip), the
// `key = value` lines of config.ini, and every layer PNG decoded by libpng.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::tests::sl1 {

struct Image {
  std::string name;
  uint32_t width = 0, height = 0;
  int colourType = -1, bitDepth = 0;  // as the file's header says (0: greyscale)
  std::vector<uint8_t> grey;          // the pixels as 8-bit grey, when decoded
};

struct Archive {
  std::vector<std::string> entries;                        // in the archive's order
  std::map<std::string, std::string> config, prusaslicer;  // config.ini and prusaslicer.ini
  std::vector<Image> layers;                               // <jobDir>NNNNN.png, by name
  std::vector<Image> thumbnails;                           // thumbnail/*.png, by name
};

// Reads the archive at `path`; on a problem returns false and says what in `problem`.
bool Read(const std::string& path, bool decode, Archive& out, std::string& problem);

// The cured volume in cubic millimetres: every layer's grey values (0 … 255 as 0 … 1) times the
// pixel area times the layer height.
double CuredVolume(const Archive& a, double pixelMm2, double layerMm);

}  // namespace qv::tests::sl1
