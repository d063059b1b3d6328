// Locale-independent, allocation-free text helpers for the mesh readers: field splitting and decimal
// number parsing straight from the read buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::format {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether two words are equal without regard to ASCII case ("VERTEX" is "vertex").
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Iterates the whitespace-separated fields of one line without copying.
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  // The next field, or an empty view when the line has no more fields.
  std::string_view Next() {
    size_t i = 0;
    while (i < rest_.size() && IsSpace(rest_[i])) ++i;
    size_t j = i;
    while (j < rest_.size() && !IsSpace(rest_[j])) ++j;
    std::string_view f = rest_.substr(i, j - i);
    rest_.remove_prefix(j);
    return f;
  }
  // Counts the remaining fields (does not consume them).
  size_t Count() const {
    Fields copy = *this;
    size_t n = 0;
    while (!copy.Next().empty()) ++n;
    return n;
  }

 private:
  std::string_view rest_;
};

// Parses a whole field as a decimal (or "inf"/"nan") number rounded once to 32 bits. A leading '+' is
// accepted. Values beyond the float range become infinities, tiny ones zero. Anything else that is not
// entirely a number gives nothing.
std::optional<float> ParseFloat32(std::string_view s);
// The same with 64-bit precision.
std::optional<double> ParseFloat64(std::string_view s);
// Parses a whole field as a signed decimal integer; nothing when it is not one or does not fit.
std::optional<int64_t> ParseInt64(std::string_view s);

}  // namespace qv::format
