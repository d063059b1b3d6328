// Number conversions that are defined for every input. C++ leaves a float-to-integer conversion of
// NaN, infinity or an out-of-range value undefined; mesh files can hold any bit pattern, so every such
// conversion in the mesh code goes through these helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace qv::format {

// Truncates toward zero. NaN and values outside the int32 range give INT32_MIN, the "integer
// indefinite" value that x86 conversion instructions produce, so keys of broken vertices stay stable.
inline int32_t TruncToInt32(float v) {
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Truncates toward zero. NaN and values outside the int64 range give INT64_MIN (see TruncToInt32).
inline int64_t TruncToInt64(double v) {
  if (!(v > -9223372036854777856.0 && v < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Truncates toward zero, or nothing when v is NaN, infinite or outside the int64 range.
inline std::optional<int64_t> CheckedTruncToInt64(double v) {
  if (!(v > -9223372036854777856.0 && v < 9223372036854775808.0)) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Narrows a double to float with IEEE semantics: values beyond the float range become infinities.
inline float NarrowToFloat(double v) {
  constexpr double maxF = std::numeric_limits<float>::max();
  if (v > maxF || v < -maxF) {
    // Values that round to FLT_MAX still narrow to it; only the ones beyond the rounding edge overflow.
    constexpr double edge = 3.4028235677973366e38;  // FLT_MAX + half an ulp
    if (v >= edge) return std::numeric_limits<float>::infinity();
    if (v <= -edge) return -std::numeric_limits<float>::infinity();
    return v > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  }
  return static_cast<float>(v);
}

}  // namespace qv::format
