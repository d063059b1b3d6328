// The names of a plate folder's layer files: the one place they are made and read. Header-only, so
// that a tool that only reads plates (the printer simulator) needs nothing else of the engine.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::output {

// The file name of layer `layer` (counted from 1) in a plate folder: "<layer>.png", the number in
// decimal.
inline std::string LayerFileName(int64_t layer) {
  return std::to_string(layer) + ".png";
}

// The file name of exposure step `step` of layer `layer` in an advanced plate: "<layer>-<step>.png"
// for step 1 and up; step 0 is the layer's own name (LayerFileName(layer)).
inline std::string LayerFileName(int64_t layer, int64_t step) {
  if (step == 0) return LayerFileName(layer);
  // Built by appending: GCC 12 at -O3 reports a false -Wrestrict on `"-" + std::to_string(…)`.
  std::string name = std::to_string(layer);
  name.append("-").append(std::to_string(step)).append(".png");
  return name;
}

// folder + "/" + LayerFileName(layer).
inline std::string LayerPath(const std::string& folder, int64_t layer) {
  return folder + "/" + LayerFileName(layer);
}

// The layer a plate file's name stands for: n for "<n>.png" with n a decimal number from 1 without
// leading zeros (no sign, no step); 0 for any other name.
inline int64_t LayerNumberOf(std::string_view name) {
  constexpr std::string_view ext = ".png";
  if (name.size() <= ext.size() || !name.ends_with(ext) || name[0] < '1' || name[0] > '9') return 0;
  const std::string_view digits = name.substr(0, name.size() - ext.size());
  int64_t n = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
  return n;
}

}  // namespace qv::output
