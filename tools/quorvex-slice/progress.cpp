/*
 * Reports slicing progress from a background thread. The constructor starts run(), which calls
 * poll() between timed waits; each poll runs the tick, reads the monitor's counts and prints them
 * through ProgressText. Stop() sets a flag under the mutex, wakes the thread and joins it before
 * clearing the bar.
 */
#include "progress.h"

#include <cmath>
#include <map>

#include "slicer/monitor.h"

namespace qv::tools {

namespace {

constexpr auto pollInterval = std::chrono::milliseconds(100);
constexpr int barWidth = 30;

std::string duration(double s) {
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.0f s", std::ceil(s));
  } else {
    long m = std::lround(s) / 60, r = std::lround(s) % 60;
    std::snprintf(buf, sizeof buf, "%ld min %02ld s", m, r);
  }
  return buf;
}

}  // namespace

std::string ProgressText(int64_t done, int64_t total, double seconds, bool bar) {
  // Without this clamp the count of dots below could go negative and turn into a huge size_t.
  if (done > total) done = total;
  std::string s;
  char buf[96];
  if (bar) {
    const int filled = total > 0 ? static_cast<int>(done * barWidth / total) : 0;
    s.reserve(barWidth + 80);
    s.push_back('[');
    s.append(static_cast<size_t>(filled), '#');
    s.append(static_cast<size_t>(barWidth - filled), '.');
    s.append("] ");
  }
  const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  std::snprintf(buf, sizeof buf, "%lld/%lld layers (%d%%)", static_cast<long long>(done),
                static_cast<long long>(total), percent);
  s += buf;
  // For 50 of 200 layers after 25 s the rate is 2.0 and the 150 remaining take 75 s, shown as "1
  // min 15 s".
  if (done > 0 && seconds > 0) {
    const double rate = done / seconds;
    std::snprintf(buf, sizeof buf, ", %.1f layers/s, %s left", rate, duration((total - done) / rate).c_str());
    s += buf;
  }
  return s;
}

Progress::Progress(std::FILE* out, bool show, bool terminal, std::function<void()> tick)
    : out_(out),
      show_(show),
      terminal_(terminal),
      tick_(std::move(tick)),
      start_(std::chrono::steady_clock::now()) {
  thread_ = std::thread([this] { run(); });
}

void Progress::Stop() {
  {
    std::lock_guard lk(mu_);
    // The destructor calls Stop() again, and a second join would throw.
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (show_ && terminal_ && drawn_) {
    std::fputs("\r\033[K", out_);  // the summary line replaces the bar
    std::fflush(out_);
  }
}

void Progress::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    cv_.wait_for(lk, pollInterval, [this] { return stop_; });
    if (stop_) break;
    // Unlocked so that Stop() can set the flag while a poll is printing.
    lk.unlock();
    poll();
    lk.lock();
  }
}

void Progress::poll() {
  // Runs before the show_ check, so a quiet job still gets its ticks.
  if (tick_) tick_();
  if (!show_) return;
  auto info = slicer::sliceEngine.Info();
  if (info["running"] != "1") return;
  const int64_t done = std::stoll(info["layerID"]), total = std::stoll(info["layerCount"]);
  if (total <= 0) return;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (terminal_) {
    std::fprintf(out_, "\r\033[K%s", ProgressText(done, total, seconds, true).c_str());
    std::fflush(out_);
    drawn_ = true;
    return;
  }
  const int64_t tenth = done * 10 / total;
  // With 25 layers, layer 2 gives 0 and prints nothing, layer 3 gives 1; tenths skipped between
  // polls share one line.
  if (tenth > lastTenth_) {
    lastTenth_ = tenth;
    std::fprintf(out_, "quorvex-slice: %s\n", ProgressText(done, total, seconds, false).c_str());
    std::fflush(out_);
  }
}

}  // namespace qv::tools
