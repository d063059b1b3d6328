// Collects the Error, Warning and Notice lines of the memory log while it lives (thread-safe: jobs
// log from their workers).
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "mlog/mlog.h"

namespace qv::testkit {

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    mlog::Log.errSink = [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
  }
  ~LogLines() {
    mlog::Log.errSink = [](const std::string&) {};
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // Lines that contain `text`.
  int count(const std::string& text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(const std::string& text) { return count(text) > 0; }
};

// Silences the log's standard-error copies and empties it, so a test sees only its own lines.
inline void CleanLog() {
  auto& log = mlog::Log;
  log.errSink = [](const std::string&) {};
  log.Lock();
  log.logs.clear();
  log.lastLog.clear();
  log.dup = 0;
  log.Unlock();
}

// Whether the memory log holds `text`.
inline bool Logged(const std::string& text) {
  return mlog::Log.Display().find(text) != std::string::npos;
}

}  // namespace qv::testkit
