// The progress display of quorvex-slice: a bar redrawn in place on a terminal, a plain line every
// tenth of the job otherwise. It polls the slicing monitor from its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qv::tools {

// One line of progress: layers done of total, rate and time left. Rate and time left are left out
// until they can be known.
std::string ProgressText(int64_t done, int64_t total, double seconds, bool bar);

class Progress {
 public:
  // show: print anything at all; terminal: redraw one bar line instead of printing plain lines.
  // tick is called on every poll (it lets the caller forward a stop request to the job).
  Progress(std::FILE* out, bool show, bool terminal, std::function<void()> tick);
  ~Progress() { Stop(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Ends the poller and finishes the bar line.
  void Stop();

 private:
  void run();
  void poll();

  std::FILE* out_;
  bool show_, terminal_;
  std::function<void()> tick_;
  std::chrono::steady_clock::time_point start_;
  int64_t lastTenth_ = 0;
  bool drawn_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qv::tools
