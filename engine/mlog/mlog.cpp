/*
 * Formats log calls as one-line records, sends them to a sink or to stderr, and keeps recent ones
 * in memory for Display. Add joins and cleans the values, compares the finished line with the
 * previous one to damp repeats, then emits and stores it. The duplicate counter, last line, layer
 * number and buffer are accessed here under mu_, which is not held while the sink runs.
 */
#include "mlog/mlog.h"

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qv::mlog {

memLog Log;

namespace {

// Shortest round-trip digits of a float in the %g style: plain decimals for exponents from -4
// to 20, exponent form (1e+21, 1e-05) outside.
template <class F>
std::string floatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  // Reads the signed exponent after the e: "1.5e-07" gives −7, which is outside the plain range,
  // so that text is returned as it is.
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 21) {
    // to_chars writes e-05 / e+21 already with at least two exponent digits, like %g.
    return sci;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string localStamp(bool logStyle) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  if (logStyle) {
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string s = buf;
  // 250000 microseconds print as .25, and a whole second gets no fraction.
  if (tv.tv_usec != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, "%06ld", static_cast<long>(tv.tv_usec));
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

std::string trimBrackets(const std::string& s) {
  size_t b = 0, e = s.size();
  auto cut = [](char c) { return c == '[' || c == ']' || c == ' '; };
  while (b < e && cut(s[b])) ++b;
  while (e > b && cut(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string cleanMessage(const std::string& m) {
  std::string out;
  out.reserve(m.size());
  for (char c : m) {
    // A double quote would end the msg string that buildLine opens.
    if (c == '"') {
      out += '\'';
    } else if (c == '\r') {
      continue;
    } else if (c == '\n') {
      out += "\u21B5";
    } else {
      out += c;
    }
  }
  return out;
}

std::string buildLine(int64_t layer, std::string_view module, std::string_view level,
                      const std::string& msg) {
  std::string line = "{\"Layer\":\"";
  line += std::to_string(layer);
  line += "\",\"module\":\"";
  line += module;
  line += "\",\"level\":\"";
  line += level;
  line += "\",\"msg\":\"";
  line += msg;
  line += "\"}";
  return line;
}

}  // namespace

std::string ToText(std::string_view s) {
  return std::string(s);
}
std::string ToText(double v) {
  return floatText(v);
}
std::string ToText(float v) {
  return floatText(v);
}
std::string ToText(bool v) {
  return v ? "true" : "false";
}
std::string ToText(const Error& e) {
  return e ? e.message() : std::string("<nil>");
}

std::string_view LevelName(int8_t level) {
  switch (static_cast<Level>(level)) {
    case Level::Error:
      return "Error";
    case Level::Warning:
      return "Warning";
    case Level::Notice:
      return "Notice";
    case Level::Debug:
      return "Debug";
    default:
      return "Info";
  }
}

std::string Message(const std::vector<std::string>& values) {
  // The values print as one list ("[a b c]"); brackets and blanks at either end are trimmed away.
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) s += ' ';
    s += values[i];
  }
  s += "]";
  return trimBrackets(s);
}

void StdLogger(const std::string& line) {
  // Stamp, text and newline go out in one fwrite, which keeps lines from several threads whole.
  std::string out = localStamp(true) + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void memLog::Add(std::string_view module, int8_t level, const std::vector<std::string>& values) {
  std::string msg = cleanMessage(Message(values));

  uint64_t d;
  std::string last;
  int64_t layer;
  {
    // Copies the shared state so that formatting and the sink run without the lock; a sink may
    // therefore call Display.
    std::shared_lock lk(mu_);
    d = dup;
    last = lastLog;
    layer = LayerID;
  }

  std::string line = buildLine(layer, module, LevelName(level), msg);
  // The layer is part of the line, so the same message on a new layer is no repeat. A line and its
  // first two repeats pass, the third repeat becomes the notice, and later ones return below with
  // the stored counter left at 3.
  if (line == last) {
    // Only line is replaced: last keeps the repeated text, so further repeats still match it.
    if (d == 2) line = buildLine(layer, "Logging", "Info", "Suppressing duplicate logs");
    ++d;
    if (d > 3) return;
  } else {
    last = line;
    d = 0;
  }

  // Lines at Debug level skip the sink but are still kept for Display.
  if (level < static_cast<int8_t>(Level::Debug)) {
    if (errSink) {
      errSink(line);
    } else {
      StdLogger(line);
    }
  }

  std::unique_lock lk(mu_);
  dup = d;
  lastLog = last;
  std::string kept = localStamp(false) + " " + line;
  // Trimmed before the append, so the list levels off at 101 lines.
  if (logs.size() > 100) logs.erase(logs.begin());
  logs.push_back(std::move(kept));
}

std::string memLog::Display() const {
  std::shared_lock lk(mu_);
  std::string out;
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i) out += '\n';
    out += logs[i];
  }
  return out;
}

}  // namespace qv::mlog
