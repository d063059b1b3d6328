// The agent's memory log: the latest progress and problem lines of every part of the system,
// each a one-line JSON object behind a time stamp. Error, Warning and Notice lines are copied to
// standard error; runs of identical lines are suppressed.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::mlog {

// Default text form of a value, the way log messages show them: numbers in their shortest form,
// booleans as true/false, lists as their elements separated by blanks inside square brackets.
std::string ToText(std::string_view s);
inline std::string ToText(const std::string& s) {
  return s;
}
inline std::string ToText(const char* s) {
  return s ? std::string(s) : std::string();
}
std::string ToText(double v);
std::string ToText(float v);
std::string ToText(bool v);
std::string ToText(const Error& e);
template <std::integral T>
std::string ToText(T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
inline std::string ToText(char v) {
  return std::string(1, v);
}
template <class T>
std::string ToText(const std::vector<T>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ' ';
    s += ToText(list[i]);
  }
  return s + "]";
}
template <class K, class V>
std::string ToText(const std::map<K, V>& m) {
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += ToText(k) + ":" + ToText(v);
  }
  return s + "]";
}

// The levels of log lines. A line's level is stored as its number; Error, Warning and Notice lines
// (and any number below Error) are also copied to standard error, Debug and Info lines are not.
enum class Level : int8_t { Error = -2, Warning = -1, Notice = 0, Debug = 1, Info = 2 };

// Level names: -2 Error, -1 Warning, 0 Notice, 1 Debug, anything else Info.
std::string_view LevelName(int8_t level);

// Builds the message text of a list of values (see memLog::Add).
std::string Message(const std::vector<std::string>& values);

struct memLog {
  std::vector<std::string> logs;  // kept lines, oldest first; at most 101
  std::string lastLog;            // last formatted line before time stamping
  uint64_t dup = 0;               // how often lastLog has been repeated
  int64_t LayerID = 0;            // layer number written into every line

  // Where the standard-error copies go; the default writes to stderr behind the standard
  // date prefix. Tests may replace it.
  std::function<void(const std::string& line)> errSink;

  void Add(std::string_view module, int8_t level, const std::vector<std::string>& values);
  std::string Display() const;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }
  std::shared_lock<std::shared_mutex> RLocker() const { return std::shared_lock(mu_); }

 private:
  mutable std::shared_mutex mu_;
};

// The process-wide log.
extern memLog Log;

// Writes one line to standard error behind the standard logger's "YYYY/MM/DD hh:mm:ss " prefix.
void StdLogger(const std::string& line);

// Add(module, level, values...): passes the values as one list to Log.Add.
template <class... V>
void Add(std::string_view module, Level level, const V&... values) {
  Log.Add(module, static_cast<int8_t>(level), std::vector<std::string>{ToText(values)...});
}
// The same with the level as its number (-2 … 1). New code names the level; this form stays for
// callers that still pass numbers.
template <class... V>
void Add(std::string_view module, int8_t level, const V&... values) {
  Log.Add(module, level, std::vector<std::string>{ToText(values)...});
}

}  // namespace qv::mlog
