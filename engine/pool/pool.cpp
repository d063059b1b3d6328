#include "pool/pool.h"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qv::pool {

namespace {

size_t affinity() {
  // A set large enough for any machine this runs on; CPU_COUNT_S counts it whatever its size.
  constexpr int most = 4096;
  cpu_set_t* set = CPU_ALLOC(most);
  if (set == nullptr) return 0;
  const size_t bytes = CPU_ALLOC_SIZE(most);
  size_t n = 0;
  if (::sched_getaffinity(0, bytes, set) == 0) n = static_cast<size_t>(CPU_COUNT_S(bytes, set));
  CPU_FREE(set);
  return n;
}

class Pool {
 public:
  Pool() {
    const size_t cores = Processors();
    // Per job: a layer worker and a save per core, the hollowing pass with its look-ahead, the
    // preview's drawing threads, the packer and the client watch.
    kept_ = 2 * cores + 8;
  }

  void Run(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(fn));
    if (idle_ >= tasks_.size()) {
      lk.unlock();
      wake_.notify_one();
      return;
    }
    ++threads_;
    lk.unlock();
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      // No thread to be had: the task waits for a thread that finishes its own.
      std::lock_guard relock(mu_);
      --threads_;
    }
  }

  size_t Kept() const { return kept_; }

  size_t Threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (idle_ >= kept_) break;  // enough threads wait already
        ++idle_;
        wake_.wait(lk, [this] { return !tasks_.empty(); });
        --idle_;
      }
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lk.unlock();
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;  // what the task holds goes on this thread, before it waits again
      lk.lock();
    }
    --threads_;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;  // alive
  size_t idle_ = 0;     // waiting for a task
  size_t kept_ = 0;
};

// Never destroyed: detached threads may still wait on it while the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

size_t Processors() {
  static const size_t n = [] {
    const size_t a = affinity();
    return a > 0 ? a : std::max<size_t>(1, std::thread::hardware_concurrency());
  }();
  return n;
}

void Run(std::function<void()> fn) {
  pool().Run(std::move(fn));
}

size_t Kept() {
  return pool().Kept();
}

size_t Threads() {
  return pool().Threads();
}

void ReleaseMemory() {
  ::malloc_trim(0);
}

void BoundAllocatorMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

}  // namespace qv::pool
