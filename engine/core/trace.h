// A timeline of a job's stages, recorded only on request (quorvex-slice --trace): each stage a
// thread runs (reading the model, sorting it, cutting and drawing a layer, encoding it, packing the
// archive …) is one span with its layer, its thread and its start and end. The timeline shows where
// a job runs on one core while the others wait; bench/slice/timeline.sh summarises it.
//
// Recording is off by default, and a span then costs one relaxed atomic load. Spans on one thread
// may nest: the innermost is the stage the thread is in. A stage whose name begins with "wait" is a
// thread waiting (for a slot, a queue, another thread's work): the thread is idle then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::core::trace {

struct Event {
  const char* stage = "";      // a static string
  int64_t layer = -1;          // the layer the stage works on, or -1
  uint32_t thread = 0;         // the order in which threads recorded their first span, from 0
  int64_t start = 0, end = 0;  // nanoseconds since Start
};

// Starts recording, forgetting earlier spans; times count from now.
void Start();
// Stops recording; the spans recorded stay for Events and Write.
void Stop();
// Whether spans are being recorded.
bool On();

// The spans recorded so far (of every thread), ordered by start.
std::vector<Event> Events();

// Writes the spans as tab-separated lines "stage layer thread start_us end_us" under a header line,
// ordered by start. Stage names hold no tab.
Error Write(const std::string& path);

// The most spans kept; later ones are counted as dropped (a trace of a huge job stays bounded).
constexpr size_t MaxEvents = size_t{1} << 22;
size_t Dropped();

// One stage of the calling thread, from construction to destruction (or End).
class Span {
 public:
  explicit Span(const char* stage, int64_t layer = -1);
  ~Span() { End(); }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Ends the span early; later calls do nothing.
  void End();

 private:
  const char* stage_;
  int64_t layer_;
  int64_t start_ = -1;  // -1: not recording
};

}  // namespace qv::core::trace
