/*
 * Collects timed spans from many threads and gives them out as one list ordered by start. A Span
 * notes the clock when it is built and, at its end, puts one event into its own thread's buffer;
 * Events merges copies of the buffers and Write prints the result. Start empties the buffer list
 * and raises a generation number, which makes a thread register a new buffer when it next records.
 */
#include "core/trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

namespace qv::core::trace {

namespace {

using Clock = std::chrono::steady_clock;

// Each thread appends to a buffer of its own; the buffers are listed once, when a thread records
// its first span, so recording takes no shared lock.
struct Buffer {
  std::mutex mu;  // taken by its thread and by a reader only
  uint32_t thread = 0;
  std::vector<Event> events;
};

struct State {
  std::atomic<bool> on{false};
  std::atomic<int64_t> origin{0};  // Clock ticks of Start, in nanoseconds
  std::atomic<size_t> kept{0}, dropped{0};
  std::atomic<uint64_t> generation{0};  // a Start makes every thread register again
  std::mutex mu;
  std::vector<std::shared_ptr<Buffer>> buffers;
};

State& state() {
  static State s;
  return s;
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Local {
  std::shared_ptr<Buffer> buffer;
  uint64_t generation = ~uint64_t{0};
};

// The thread number is the buffer's place in the list. Thread and list share ownership, so spans
// outlive their thread, and a thread's old buffer stays valid after Start has cleared the list.
Buffer& localBuffer() {
  thread_local Local local;
  State& s = state();
  const uint64_t g = s.generation.load(std::memory_order_acquire);
  if (!local.buffer || local.generation != g) {
    auto b = std::make_shared<Buffer>();
    std::lock_guard lk(s.mu);
    b->thread = static_cast<uint32_t>(s.buffers.size());
    s.buffers.push_back(b);
    local.buffer = std::move(b);
    local.generation = g;
  }
  return *local.buffer;
}

}  // namespace

void Start() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.on = false;
  s.buffers.clear();
  s.kept = 0;
  s.dropped = 0;
  s.origin = now();
  s.generation.fetch_add(1, std::memory_order_acq_rel);
  s.on = true;
}

void Stop() {
  state().on = false;
}

bool On() {
  return state().on.load(std::memory_order_relaxed);
}

size_t Dropped() {
  return state().dropped.load();
}

std::vector<Event> Events() {
  State& s = state();
  std::vector<std::shared_ptr<Buffer>> buffers;
  {
    std::lock_guard lk(s.mu);
    buffers = s.buffers;
  }
  std::vector<Event> all;
  for (const auto& b : buffers) {
    std::lock_guard lk(b->mu);
    all.insert(all.end(), b->events.begin(), b->events.end());
  }
  std::stable_sort(all.begin(), all.end(), [](const Event& a, const Event& b) {
    return a.start != b.start ? a.start < b.start : a.thread < b.thread;
  });
  return all;
}

Error Write(const std::string& path) {
  const std::vector<Event> events = Events();
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Error("cannot write the trace " + path);
  bool ok = std::fprintf(f, "stage\tlayer\tthread\tstart_us\tend_us\n") > 0;
  for (const Event& e : events) {
    ok = ok &&
         std::fprintf(f, "%s\t%lld\t%u\t%.3f\t%.3f\n", e.stage, static_cast<long long>(e.layer), e.thread,
                      static_cast<double>(e.start) / 1000, static_cast<double>(e.end) / 1000) > 0;
  }
  // fclose stands first so that the file is closed even after a failed write; it also writes out
  // buffered text, so its result counts.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return Error("cannot write the trace " + path);
  return Ok();
}

Span::Span(const char* stage, int64_t layer) : stage_(stage), layer_(layer) {
  if (On()) start_ = now();
}

void Span::End() {
  // A span built while recording was off is left out, even if recording has started since.
  if (start_ < 0) return;
  const int64_t end = now();
  State& s = state();
  const int64_t origin = s.origin.load(std::memory_order_relaxed);
  const int64_t start = start_;
  start_ = -1;
  if (!On() || start < origin) return;  // recording stopped or restarted meanwhile
  // fetch_add returns the count before this span, so counts 0 to MaxEvents - 1 are kept and later
  // spans only raise the dropped counter.
  if (s.kept.fetch_add(1, std::memory_order_relaxed) >= MaxEvents) {
    s.dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Buffer& b = localBuffer();
  std::lock_guard lk(b.mu);
  b.events.push_back(Event{stage_, layer_, b.thread, start - origin, end - origin});
}

}  // namespace qv::core::trace
