#include "renderer/balance/balance.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "mlog/mlog.h"
#include "pool/pool.h"

namespace qv::renderer::balance {

namespace {

struct State {
  std::mutex workerLock;
  std::condition_variable changed;  // a slot was freed, the limit changed or the count reached zero
  int64_t cores = static_cast<int64_t>(pool::Processors());
  int64_t workerCount = 0;  // running workers; it also serves as the group counter a job waits on
};

State& state() {
  static State s;
  return s;
}

}  // namespace

void WorkerAdd() {
  State& s = state();
  std::unique_lock lk(s.workerLock);
  s.changed.wait(lk, [&] { return s.workerCount <= std::max<int64_t>(s.cores, 0); });
  ++s.workerCount;
}

void WorkerRemove() {
  State& s = state();
  {
    std::lock_guard lk(s.workerLock);
    if (s.workerCount == 0) {
      mlog::Add("Render", mlog::Level::Error, "Worker removed without being added");
      return;
    }
    --s.workerCount;
  }
  s.changed.notify_all();
}

void SetCores(int64_t cores) {
  State& s = state();
  {
    std::lock_guard lk(s.workerLock);
    s.cores = cores;
  }
  s.changed.notify_all();
}

void WorkerWait() {
  State& s = state();
  std::unique_lock lk(s.workerLock);
  s.changed.wait(lk, [&] { return s.workerCount == 0; });
}

int64_t Cores() {
  std::lock_guard lk(state().workerLock);
  return state().cores;
}

int64_t WorkerCount() {
  std::lock_guard lk(state().workerLock);
  return state().workerCount;
}

}  // namespace qv::renderer::balance
