// A test's output that holds a running job at a known layer, so that a test stops it there without
// racing it against the clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "output/folder.h"

namespace qv::testing {

// The plate folder, with every layer from `from` on held once written until Release: a test stops
// the job once layer `from` is written and while the layers after it are still to come, without
// racing it.
class HeldFolder final : public output::Output {
 public:
  HeldFolder(std::string folder, int64_t from) : folder_(std::move(folder)), from_(from) {}
  Error Write(const output::Layer& layer) override {
    Error e = folder_.Write(layer);
    if (layer.Number >= from_) {
      std::unique_lock lk(mu_);
      if (layer.Number == from_) reached_ = true;
      changed_.notify_all();
      changed_.wait(lk, [&] { return released_; });
    }
    return e;
  }
  Error Finish(const output::Records& records) override { return folder_.Finish(records); }
  // Waits until layer `from` has been written (false when it did not come within a minute).
  bool WaitReached() {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, std::chrono::seconds(60), [&] { return reached_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  output::PlateFolder folder_;
  const int64_t from_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool reached_ = false, released_ = false;
};

}  // namespace qv::testing
