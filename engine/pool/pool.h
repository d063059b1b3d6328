// The process-wide worker threads. Every task of a slicing job (the layer workers and their saves,
// the hollowing pass, the preview's drawing, combining an advanced plate, packing) runs on a thread
// taken from here rather than on a thread made for it: the allocator keeps memory per thread, so
// threads made per job and per layer leave an idle agent holding hundreds of megabytes, while a
// small set of reused threads keeps it bounded.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace qv::pool {

// The processors this process may run on: its CPU affinity (as taskset or a container's CPU set
// limits it), at least 1; the machine's count where the system does not tell. Asked once.
size_t Processors();

// Runs fn on an idle pool thread, or on a new one when every thread is busy: a task never waits for
// another to end before it starts, so tasks may wait for each other. When a task ends its thread
// stays for later tasks while fewer than Kept() threads are idle, and ends otherwise. fn must not
// throw (an escaping exception is dropped).
void Run(std::function<void()> fn);

// How many idle threads are kept: enough for the layer workers, their saves and the side tasks of
// one job on this machine.
size_t Kept();

// Pool threads now alive (running a task or idle).
size_t Threads();

// A task's result. Like the future of std::async, it waits for the task when it is destroyed or
// replaced, so a task never outlives what it refers to.
template <class R>
class Future {
 public:
  Future() = default;
  explicit Future(std::future<R> f) : f_(std::move(f)) {}
  Future(Future&&) noexcept = default;
  Future& operator=(Future&& o) noexcept {
    if (this != &o) {
      finish();
      f_ = std::move(o.f_);
    }
    return *this;
  }
  ~Future() { finish(); }

  bool valid() const { return f_.valid(); }
  R get() { return f_.get(); }
  void wait() const { f_.wait(); }
  template <class Rep, class Period>
  std::future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
    return f_.wait_for(d);
  }

 private:
  void finish() noexcept {
    if (f_.valid()) f_.wait();
  }
  std::future<R> f_;
};

// Runs f on the pool; its result (or exception) comes through the returned Future.
template <class F>
auto Async(F&& f) -> Future<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
  Future<R> result(task->get_future());
  Run([task] { (*task)(); });
  return result;
}

// Gives the memory of freed allocations back to the system (every thread's allocator arena). The
// agent calls it when a request ends, so an idle agent holds only what it uses.
void ReleaseMemory();

// For a process that slices: blocks of 1 MiB and more (layer frames, bands, encoded files) are
// mapped on their own and unmapped when freed, and the free end of an allocator arena beyond 4 MiB
// goes back to the system when memory next to it is freed. The allocator's own thresholds grow with
// the largest block freed so far; each layer worker's arena then keeps the blocks it once held for
// good, so that a job holds the sum of every worker's largest layer rather than what it uses at
// once (its frame budget), and an idle agent tens of megabytes per arena (ReleaseMemory cannot reach
// them). The pools keep the large buffers that layers reuse. Call once, early.
void BoundAllocatorMemory();

}  // namespace qv::pool
