/*
 * Counts the bytes of the frames in flight under one mutex and makes a worker wait on a condition
 * variable while its frame does not fit. An Admission carries a frame's bytes from Admit through
 * Settle to Return; each change of the count trims the pools of a bounded budget again and updates
 * the peak.
 */
#include "renderer/budget.h"

#include <algorithm>

#include "core/trace.h"
#include "renderer/frame.h"

namespace qv::renderer {

FrameBudget::FrameBudget(size_t bytes, size_t workers, size_t bandBytes)
    : limit_(bytes),
      workers_(std::max<size_t>(workers, 1)),
      bandBytes_(bandBytes ? bandBytes : DefaultBandBytes) {}

FrameBudget::Admission& FrameBudget::Admission::operator=(Admission&& o) noexcept {
  if (this != &o) {
    // The bytes already held here go back first; overwriting budget_ would leave them counted for
    // good.
    Return();
    budget_ = o.budget_;
    bytes_ = o.bytes_;
    o.budget_ = nullptr;
  }
  return *this;
}

void FrameBudget::Admission::Settle(size_t bytes) {
  if (!budget_ || bytes == bytes_) return;
  budget_->settle(bytes_, bytes);
  bytes_ = bytes;
}

void FrameBudget::Admission::Return() {
  if (!budget_) return;
  FrameBudget* b = budget_;
  // Cleared first, so that a later Return or the destructor cannot give the same bytes twice.
  budget_ = nullptr;
  b->give(bytes_);
}

FrameBudget::Admission FrameBudget::Admit(size_t bytes) {
  size_t inFlight;
  {
    std::unique_lock lk(mu_);
    if (limit_ > 0 && frames_ > 0 && inFlight_ + bytes > limit_) {
      ++waits_;
      core::trace::Span waiting("wait frame budget");
      // With a limit of 100 and 70 in flight, a frame of 40 waits until at most 60 remain or no
      // frame is left.
      room_.wait(lk, [&] { return frames_ == 0 || inFlight_ + bytes <= limit_; });
    }
    inFlight_ += bytes;
    ++frames_;
    inFlight = inFlight_;
  }
  // The frame takes its buffer from the pools when one fits: they keep its share until it has (see
  // Settle).
  trimPools(inFlight - bytes);
  return Admission(this, bytes);
}

void FrameBudget::settle(size_t from, size_t to) {
  size_t inFlight;
  {
    std::lock_guard lk(mu_);
    inFlight_ = inFlight_ - from + to;
    inFlight = inFlight_;
  }
  if (to < from) room_.notify_all();
  trimPools(inFlight);
}

void FrameBudget::give(size_t bytes) {
  size_t inFlight;
  {
    std::lock_guard lk(mu_);
    inFlight_ -= bytes;
    --frames_;
    inFlight = inFlight_;
  }
  // Wakes all waiters: they wait for different sizes, and the room may suit only some.
  room_.notify_all();
  trimPools(inFlight);
}

void FrameBudget::trimPools(size_t inFlight) {
  if (limit_ > 0) TrimFramePools(limit_ > inFlight ? limit_ - inFlight : 0);
  const size_t held = inFlight + PooledFrameBytes();
  std::lock_guard lk(mu_);
  peak_ = std::max(peak_, held);
}

int64_t FrameBudget::BandRows(int64_t rowBytes, int64_t rows) const {
  if (limit_ == 0 || rowBytes <= 0 || rows <= 0) return 0;
  const size_t share = limit_ / workers_;
  if (static_cast<size_t>(rowBytes) * static_cast<size_t>(rows) <= share) return 0;
  // With a share of 16 MiB and bands of 1 MiB, rows of 10000 bytes give 1048576 / 10000 = 104
  // rows.
  const size_t band = std::min(share, bandBytes_);
  return std::clamp<int64_t>(static_cast<int64_t>(band / static_cast<size_t>(rowBytes)), 1, rows);
}

size_t FrameBudget::InFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

size_t FrameBudget::Peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

size_t FrameBudget::Waits() const {
  std::lock_guard lk(mu_);
  return waits_;
}

}  // namespace qv::renderer
