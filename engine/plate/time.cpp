/*
 * Turns instants into RFC 3339 text and back, and reads the system clock. Format adds the zone
 * offset to the UTC seconds and splits the sum into calendar fields; Parse checks the text piece
 * by piece, rebuilds the seconds and takes the offset off again. The JSON codec at the end only
 * wraps these two, passing a Format failure to the writer and a Parse failure to its caller.
 * Nothing here keeps state between calls.
 */
#include "plate/time.h"

#include <chrono>
#include <ctime>

namespace qv::plate {

namespace {

constexpr int64_t firstUnix = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t endUnix = 253402300800;    // 10000-01-01T00:00:00Z

// Rounds toward negative infinity, where plain division rounds toward zero. Second -1 thus falls
// on day -1 with 86399 seconds left, 23:59:59 on 1969-12-31, and not on day 0 with a negative
// time.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void put(std::string& out, int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

// Reads exactly n decimal digits at text[pos].
bool digitsAt(std::string_view text, size_t pos, size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  auto secs = duration_cast<seconds>(now);
  // duration_cast truncates toward zero, so before 1970 it lands after the instant; stepping back
  // one second keeps Nanos within 0 … 999999999.
  if (now < secs) secs -= seconds(1);
  Time t;
  t.Unix = secs.count();
  t.Nanos = static_cast<int32_t>(duration_cast<nanoseconds>(now - secs).count());
  std::time_t tt = static_cast<std::time_t>(t.Unix);
  std::tm local{};
  t.Offset = localtime_r(&tt, &local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  return t;
}

Result<std::string> Time::Format() const {
  using namespace std::chrono;
  const int64_t offset = Offset / 60 * 60;  // the text form holds whole minutes
  // A coarse check with a day of slack, since the offset moves the date by less than a day. It
  // also keeps the addition below from overflowing; the exact year limits are tested on the local
  // time.
  if (Unix < firstUnix - 86400 || Unix > endUnix + 86400 || Nanos < 0 || Nanos > 999999999 ||
      offset <= -86400 || offset >= 86400) {
    return Error("Time.Format: value out of range");
  }
  const int64_t local = Unix + offset;
  if (local < firstUnix || local >= endUnix) return Error("Time.MarshalJSON: year outside of range [0,9999]");
  const int64_t day = floorDiv(local, 86400);
  const int64_t sec = local - day * 86400;
  year_month_day ymd{sys_days{days{day}}};

  std::string out;
  put(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  put(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  put(out, sec / 3600, 2);
  out += ':';
  put(out, sec / 60 % 60, 2);
  out += ':';
  put(out, sec % 60, 2);
  if (Nanos != 0) {
    std::string frac;
    // Padding to nine digits comes before trimming so that leading zeros survive: 5000000 becomes
    // "005000000", then "005".
    put(frac, Nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    const int64_t a = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    put(out, a / 3600, 2);
    out += ':';
    put(out, a / 60 % 60, 2);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view text) {
  using namespace std::chrono;
  const Error bad("parsing time \"" + std::string(text) + "\" as RFC 3339: bad format");
  int Y, M, D, h, m, s;
  // The length test stands before the first direct index, so no separator is read past the end of
  // a short text.
  if (!digitsAt(text, 0, 4, Y) || text.size() < 19 || text[4] != '-' || !digitsAt(text, 5, 2, M) ||
      text[7] != '-' || !digitsAt(text, 8, 2, D) || text[10] != 'T' || !digitsAt(text, 11, 2, h) ||
      text[13] != ':' || !digitsAt(text, 14, 2, m) || text[16] != ':' || !digitsAt(text, 17, 2, s)) {
    return bad;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so longer fractions are truncated, not
      // rounded. The loop below scales short ones: "5" becomes 500000000.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digitsAt(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digitsAt(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad;
    }
    // The sign covers hours and minutes together: "-03:30" gives -12600.
    offset = (text[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != text.size()) return bad;

  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  // Digits alone do not make a date: ok() turns down month 13 or 30 February, and a leap second
  // written as 60 is refused too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) {
    return Error("parsing time \"" + std::string(text) + "\": value out of range");
  }
  Time t;
  // The fields are local time, so the offset is subtracted to reach UTC: 10:00:00+02:00 is stored
  // as 08:00:00.
  t.Unix = sys_days{ymd}.time_since_epoch().count() * 86400 + h * 3600 + m * 60 + s - offset;
  t.Nanos = static_cast<int32_t>(nanos);
  t.Offset = static_cast<int32_t>(offset);
  return t;
}

}  // namespace qv::plate

namespace qv::setting {

void Codec<plate::Time>::Write(Writer& w, const plate::Time& t) {
  auto text = t.Format();
  if (!text.ok()) {
    w.Fail(text.err.message());
    w.Null();
    return;
  }
  w.String(text.value);
}

Error Codec<plate::Time>::Read(const Json& j, plate::Time& t) {
  if (KindOf(j) != Kind::String) return TypeError(j, "time");
  auto parsed = plate::Time::Parse(GetString(j));
  if (!parsed.ok()) return parsed.err;
  // Assigned only after a successful parse; on failure t keeps its former value.
  t = parsed.value;
  return Ok();
}

}  // namespace qv::setting
