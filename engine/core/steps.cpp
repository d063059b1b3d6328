#include "core/steps.h"

#include <memory>
#include <mutex>

namespace qv::core {

namespace {

std::mutex hookMu;
std::shared_ptr<const StepHook> installed;  // guarded by hookMu

}  // namespace

void SetStepHook(StepHook hook) {
  std::shared_ptr<const StepHook> next = hook ? std::make_shared<const StepHook>(std::move(hook)) : nullptr;
  std::lock_guard lk(hookMu);
  installed = std::move(next);
}

void PassStep(std::string_view step, const std::atomic<bool>& stop) {
  std::shared_ptr<const StepHook> hook;
  {
    std::lock_guard lk(hookMu);
    hook = installed;
  }
  if (hook) (*hook)(step, stop);  // outside the lock: the hook may hold the job
}

}  // namespace qv::core
