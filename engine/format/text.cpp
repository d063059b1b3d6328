/*
 * Turns one text field into a number, or into nothing when the field is not wholly numeric. The
 * float and double entry points share one template, which strips the sign itself, hands the digits
 * to std::from_chars and settles out-of-range results as infinity or zero. The integer parser
 * follows the same sign rules but gives nothing on overflow.
 */
#include "format/text.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace qv::format {

namespace {

// For a decimal text that lies outside the representable range: true when its magnitude is too large
// (rather than too small). Decides by the decimal exponent of the first significant digit.
bool overflows(std::string_view s) {
  // "12345e40" has lead 4 and exponent 40, and the sum 44 means too large; "0.001e-50" has lead
  // −3, and −53 means too small.
  int64_t lead = 0;  // decimal exponent of the first significant digit
  bool seenDigit = false, afterPoint = false;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    char c = s[i];
    if (c == '.') {
      afterPoint = true;
    } else if (!seenDigit) {
      if (c != '0') {
        seenDigit = true;
        if (afterPoint) --lead;
      } else if (afterPoint) {
        --lead;
      }
    } else if (!afterPoint) {
      ++lead;
    }
  }
  int64_t exp = 0;
  if (i < s.size()) {
    bool neg = false;
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) neg = s[j++] == '-';
    for (; j < s.size(); ++j) {
      // Stops growing once past 1e9, so a very long exponent cannot overflow int64_t.
      if (exp < 1000000000) exp = exp * 10 + (s[j] - '0');
    }
    if (neg) exp = -exp;
  }
  return lead + exp >= 0;
}

template <class T>
std::optional<T> parseFloat(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
    // from_chars would accept the minus left over from "+-5" by itself.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Tested before ec, so "1e999x" is rejected rather than read as infinity.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    v = overflows(s) ? std::numeric_limits<T>::infinity() : T(0);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

}  // namespace

std::optional<float> ParseFloat32(std::string_view s) {
  return parseFloat<float>(s);
}
std::optional<double> ParseFloat64(std::string_view s) {
  return parseFloat<double>(s);
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qv::format
