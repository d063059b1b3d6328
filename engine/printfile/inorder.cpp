/*
 * Puts layers arriving from several threads into rising order under one mutex, parking early ones
 * in a sorted map until the gap before them closes. The mutex is held while `write_` runs and is
 * not recursive, so that callback must not call back into this object.
 */
#include "printfile/inorder.h"

#include <algorithm>
#include <string>

namespace qv::printfile {

Error InOrder::Put(int64_t layer, std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  if (failed_) return failed_;
  if (layer < next_ || waiting_.count(layer))
    return Error("layer " + std::to_string(layer) + " was handed over twice");
  if (layer > next_) {
    waitingBytes_ += bytes.size();
    peakBytes_ = std::max(peakBytes_, waitingBytes_);
    waiting_.emplace(layer, std::move(bytes));
    return Ok();
  }
  // Written under the lock, so that layers reach the file in order; a layer's bytes are small next to
  // the time it takes to draw.
  failed_ = write_(layer, bytes);
  ++next_;
  // The map's first entry is the lowest layer waiting. With 5 and 6 parked, putting 4 writes 4, 5
  // and 6 and leaves next_ at 7.
  for (auto it = waiting_.begin(); !failed_ && it != waiting_.end() && it->first == next_;) {
    waitingBytes_ -= it->second.size();
    failed_ = write_(it->first, it->second);
    it = waiting_.erase(it);
    ++next_;
  }
  if (failed_) {
    waiting_.clear();
    waitingBytes_ = 0;
  }
  return failed_;
}

Error InOrder::Close(int64_t last) {
  std::lock_guard lk(mu_);
  if (failed_) return failed_;
  if (next_ <= last) return Error("layer " + std::to_string(next_) + " never came");
  // For last = 9, next_ must be exactly 10 with nothing parked.
  if (next_ > last + 1 || !waiting_.empty())
    return Error("layers past the last one, " + std::to_string(last) + ", were handed over");
  return Ok();
}

size_t InOrder::WaitingBytes() const {
  std::lock_guard lk(mu_);
  return waitingBytes_;
}

size_t InOrder::PeakWaitingBytes() const {
  std::lock_guard lk(mu_);
  return peakBytes_;
}

}  // namespace qv::printfile
