// The memory the layer frames of one job may hold at once, counted in bytes: the pixels of the frames
// in flight (drawn and not yet released: being corrected, looked at, written) and the buffers the
// pools keep for later layers (the kept canvases and the buffer pool, see frame.h and image.h).
//
// A layer worker asks for its frame's bytes before it takes the frame. It is admitted while the
// frames in flight stay within the budget; the pools give their buffers up first, so that what they
// keep never holds a frame back. A worker waits otherwise, except that a frame is always admitted
// when no other is in flight: a job moves whatever its budget. A frame larger than a worker's share
// of the budget is drawn a band of rows at a time where its corrections allow it (see bands.h), so
// that every worker can go on within the budget whatever the model's footprint.
//
// Nothing a frame waits for needs another frame to be admitted (the print-risk check and the
// outputs only wait for work that is under way), so a wait always ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qv::renderer {

class FrameBudget {
 public:
  // The bytes of frames and pools, shared by `workers` layer workers; bands of at most `bandBytes`
  // (0: DefaultBandBytes). A budget of 0 bytes bounds nothing.
  explicit FrameBudget(size_t bytes, size_t workers = 1, size_t bandBytes = 0);
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  static constexpr size_t DefaultBandBytes = size_t{1} << 20;

  // Bytes held for one frame from its admission until it is released (or destroyed); moving it
  // hands them on. An empty admission holds nothing.
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Admission& operator=(Admission&& o) noexcept;
    ~Admission() { Return(); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // The bytes the frame turned out to take (a pooled buffer may be larger than asked for), held
    // from now on without waiting.
    void Settle(size_t bytes);
    // Gives the bytes back now.
    void Return();
    size_t Bytes() const { return budget_ ? bytes_ : 0; }

   private:
    friend class FrameBudget;
    Admission(FrameBudget* b, size_t bytes) : budget_(b), bytes_(bytes) {}
    FrameBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // Waits until a frame of `bytes` fits beside the frames in flight (or none is in flight) and
  // holds its bytes. The pools are trimmed so that they and the frames in flight stay within the
  // budget, the new frame's bytes left to them until it has taken its buffer (Admission::Settle).
  Admission Admit(size_t bytes);

  // The rows of the bands in which a frame of `rows` rows of `rowBytes` bytes each is drawn: 0
  // when the whole frame fits within a worker's share of the budget (or nothing is bounded).
  int64_t BandRows(int64_t rowBytes, int64_t rows) const;

  bool Bounded() const { return limit_ > 0; }
  size_t Limit() const { return limit_; }
  size_t Workers() const { return workers_; }
  // Bytes held by the frames in flight now, and the most held at once by frames and pools together
  // (pools measured whenever a frame was admitted or given back).
  size_t InFlight() const;
  size_t Peak() const;
  // How many frames had to wait for room.
  size_t Waits() const;

 private:
  void give(size_t bytes);
  void settle(size_t from, size_t to);
  // Trims the pools to the room the frames in flight leave; called without the lock held.
  void trimPools(size_t inFlight);

  const size_t limit_, workers_, bandBytes_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  size_t inFlight_ = 0, frames_ = 0;
  size_t peak_ = 0, waits_ = 0;
};

}  // namespace qv::renderer
