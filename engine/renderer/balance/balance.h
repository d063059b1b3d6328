// The worker balance: how many layer tasks run at once. Every producer of layer images takes a slot
// with WorkerAdd before starting a task, the task gives it back with WorkerRemove, and the end of a
// slicing job waits with WorkerWait until every slot is back.
#pragma once

#include <cstdint>

namespace qv::renderer::balance {

// Waits until at most `cores` workers run, then takes a slot; so up to cores + 1 run at once. A limit
// below 0 counts as 0: one worker can always run. The check and the increment are one step, so the
// limit holds however many producers wait.
void WorkerAdd();

// Gives a slot back and wakes waiters. A remove without a matching add is logged and ignored.
void WorkerRemove();

// Sets the limit (initially the number of processor cores); waiting producers see it at once,
// running workers are not affected.
void SetCores(int64_t cores);

// Blocks until every worker taken with WorkerAdd has been removed.
void WorkerWait();

// Current limit and number of running workers.
int64_t Cores();
int64_t WorkerCount();

// Takes a slot for the lifetime of the object (WorkerAdd / WorkerRemove).
class Slot {
 public:
  Slot() { WorkerAdd(); }
  ~Slot() { WorkerRemove(); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

}  // namespace qv::renderer::balance
