// A point in time as plate records keep it: seconds and nanoseconds since the Unix epoch plus the
// zone offset it was written with, so that a date read from a file is written back unchanged.
// Its JSON form is RFC 3339 text with fractional seconds ("2024-05-01T10:00:00.5+02:00"); the zero
// value is the first instant of year 1 in UTC, "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "setting/record.h"

namespace qv::plate {

struct Time {
  static constexpr int64_t zeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t Unix = zeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;        // 0 … 999999999
  int32_t Offset = 0;       // zone offset in seconds east of UTC, used for the text form only

  bool IsZero() const { return Unix == zeroUnix && Nanos == 0; }

  // The current time in the process's local zone.
  static Time Now();

  // RFC 3339 with the fraction trimmed of trailing zeros (none when zero) and "Z" for UTC.
  // Fails for years outside 0000 … 9999, which the text form cannot hold.
  Result<std::string> Format() const;
  static Result<Time> Parse(std::string_view text);

  // Same instant; the zone offset does not matter.
  friend bool operator==(const Time& a, const Time& b) { return a.Unix == b.Unix && a.Nanos == b.Nanos; }
};

}  // namespace qv::plate

namespace qv::setting {

template <>
struct Codec<plate::Time> {
  static void Write(Writer& w, const plate::Time& t);
  static Error Read(const Json& j, plate::Time& t);
};

}  // namespace qv::setting
