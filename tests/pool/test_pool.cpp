// The process-wide worker threads: tasks that wait for each other all run, threads are reused and
// the idle ones kept are bounded, and a task's Future waits for it like std::async's.
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace pool = qv::pool;

namespace {

// Polls until the condition holds, for at most 30 seconds.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 3000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

}  // namespace

// A burst of tasks that can only end together (each waits for all to have started) runs to its end
// however many more there are than kept threads; afterwards the idle threads go back to the bound.
TEST(Pool, TasksThatWaitForEachOtherAllRun) {
  const size_t n = 3 * pool::Kept() + 5;
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  std::vector<pool::Future<size_t>> results;
  for (size_t i = 0; i < n; ++i) {
    results.push_back(pool::Async([&, i] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      cv.wait(lk, [&] { return started == n; });
      return i;
    }));
  }
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(results[i].get(), i);
  EXPECT_TRUE(eventually([] { return pool::Threads() <= pool::Kept(); })) << pool::Threads();
}

// Tasks one after another reuse the same threads: a thousand of them leave no more than the bound.
TEST(Pool, ThreadsAreReused) {
  std::atomic<size_t> most{0};
  for (int i = 0; i < 1000; ++i) {
    pool::Async([&] { most = std::max(most.load(), pool::Threads()); }).get();
  }
  EXPECT_LE(most.load(), pool::Kept());
  EXPECT_LE(pool::Threads(), pool::Kept());
}

// Like std::async's future, a Future that goes (or is replaced) waits for its task, and get()
// passes the task's exception on.
TEST(Pool, FutureWaitsForItsTask) {
  std::atomic<int> done{0};
  {
    auto f = pool::Async([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
    f = pool::Async([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
    EXPECT_GE(done.load(), 1);
  }
  EXPECT_EQ(done.load(), 2);
  auto failing = pool::Async([]() -> int { throw std::runtime_error("task failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  std::atomic<bool> ran{false};
  pool::Run([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}
