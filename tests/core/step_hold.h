// Test helper: holds the next job that passes one of the named steps (core::PassStep) until the test
// lets it go, so that a test does with the job what it needs (closes its client, sends a second
// request, stops the program) at a known point instead of racing the job. Each step holds once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/steps.h"

namespace qv::testkit {

class StepHold {
 public:
  explicit StepHold(std::set<std::string> steps) : steps_(std::move(steps)) {
    core::SetStepHook([this](std::string_view step, const std::atomic<bool>& stop) { pass(step, stop); });
  }
  ~StepHold() {
    core::SetStepHook(nullptr);
    std::unique_lock lk(mu_);
    steps_.clear();
    held_.clear();
    cv_.notify_all();
    cv_.wait(lk, [this] { return inside_ == 0; });  // a job still in pass() leaves it first
  }
  StepHold(const StepHold&) = delete;
  StepHold& operator=(const StepHold&) = delete;

  // Waits until a job is held at `step` (false when none comes within the bound: a failure).
  bool Reached(const std::string& step, std::chrono::seconds bound = std::chrono::seconds(300)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return held_ == step; });
  }
  // Lets the held job go on.
  void Release() {
    std::lock_guard lk(mu_);
    held_.clear();
    cv_.notify_all();
  }
  // The steps passed so far, held or not, in order.
  std::string Passed() {
    std::lock_guard lk(mu_);
    return passed_;
  }

 private:
  void pass(std::string_view step, const std::atomic<bool>& stop) {
    std::unique_lock lk(mu_);
    passed_ += std::string(passed_.empty() ? "" : " ") + std::string(step);
    if (steps_.erase(std::string(step)) == 0) return;
    ++inside_;
    held_ = step;
    cv_.notify_all();
    // Held until released, or until the job is being stopped (the flag is looked at now and then).
    while (held_ == step && !stop.load()) cv_.wait_for(lk, std::chrono::milliseconds(20));
    if (held_ == step) held_.clear();
    --inside_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> steps_;  // guarded by mu_
  std::string held_;             // guarded by mu_
  std::string passed_;           // guarded by mu_
  int inside_ = 0;               // jobs in pass(); guarded by mu_
};

}  // namespace qv::testkit
