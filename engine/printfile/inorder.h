// Layers finish in any order on the layer workers, but a printer file holds them one after another:
// InOrder takes each layer's encoded bytes as it comes and hands them on in layer order, keeping only
// the layers that arrived ahead of one still being drawn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "core/error.h"

namespace qv::printfile {

class InOrder {
 public:
  // `write` takes layer n's bytes, in order from `first` on, one call at a time.
  using Write = std::function<Error(int64_t layer, std::vector<uint8_t>& bytes)>;
  InOrder(int64_t first, Write write) : next_(first), write_(std::move(write)) {}

  // Layer `layer`'s bytes, from any thread. Writes it and every layer after it that is waiting, as
  // far as the layers run without a gap. The first failure of `write` is kept: later layers are
  // dropped and every call returns it. A layer given twice, or below the next one due, fails.
  Error Put(int64_t layer, std::vector<uint8_t> bytes);

  // After the last layer: fails unless the layers written are exactly those up to `last`.
  Error Close(int64_t last);

  // Bytes held by layers waiting for an earlier one, now and at most so far.
  size_t WaitingBytes() const;
  size_t PeakWaitingBytes() const;

 private:
  mutable std::mutex mu_;
  int64_t next_;
  Write write_;
  std::map<int64_t, std::vector<uint8_t>> waiting_;
  size_t waitingBytes_ = 0, peakBytes_ = 0;
  Error failed_;
};

}  // namespace qv::printfile
