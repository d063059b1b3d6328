// The process-wide progress value: the number of the layer whose rendering finished last.
#pragma once

#include <cstdint>
#include <mutex>

namespace qv::renderer {

extern int64_t LayerNumber;  // guarded by Lock
extern std::mutex Lock;

inline void SetLayerNumber(int64_t n) {
  std::lock_guard lk(Lock);
  LayerNumber = n;
}

inline int64_t GetLayerNumber() {
  std::lock_guard lk(Lock);
  return LayerNumber;
}

}  // namespace qv::renderer
