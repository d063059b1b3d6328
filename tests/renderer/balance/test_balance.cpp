/*
 * Checks the limit on concurrent workers by blocking real threads on it. The limit and the count
 * belong to no object, so the tests share them: each sets its own limit first and gives back every
 * slot it took. Blocking is shown by a flag still false after a short sleep, release by a join
 * that returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mlog/mlog.h"
#include "renderer/balance/balance.h"

using namespace qv::renderer;
using namespace std::chrono_literals;

namespace {

// Starts WorkerAdd on a thread; `entered` turns true once it got its slot.
struct Pending {
  std::atomic<bool> entered{false};
  // Declared after `entered`, so the flag is initialised before the thread can write it.
  std::thread t{[this] {
    balance::WorkerAdd();
    entered = true;
  }};
  // Destroying a joinable std::thread would terminate the process.
  ~Pending() {
    if (t.joinable()) t.join();
  }
};

}  // namespace

TEST(Balance, CoresPlusOneRunAndTheNextWaits) {
  balance::SetCores(1);
  balance::WorkerAdd();
  balance::WorkerAdd();
  EXPECT_EQ(balance::WorkerCount(), 2);
  {
    Pending third;
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(third.entered);  // still waiting for a slot
    balance::WorkerRemove();
    third.t.join();
    EXPECT_TRUE(third.entered);
  }
  EXPECT_EQ(balance::WorkerCount(), 2);
  balance::WorkerRemove();
  balance::WorkerRemove();
  EXPECT_EQ(balance::WorkerCount(), 0);
}

// On a one-core machine the monitor sets 0: one worker at a time; a raised limit frees waiters at once.
TEST(Balance, ZeroAndNegativeLimitsRunOneWorker) {
  for (int64_t limit : {0, -3}) {
    balance::SetCores(limit);
    balance::WorkerAdd();
    Pending second;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second.entered);
    // The limit goes from one worker to two while the first still holds its slot, so the second
    // enters without a WorkerRemove.
    balance::SetCores(1);
    second.t.join();
    EXPECT_TRUE(second.entered);
    balance::WorkerRemove();
    balance::WorkerRemove();
  }
}

TEST(Balance, LimitHoldsUnderContentionAndWaitSeesTheEnd) {
  balance::SetCores(2);
  std::atomic<int> running{0}, most{0}, done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p)
    producers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Declared first and so destroyed last: `running` drops before the slot is returned and
        // cannot exceed the slots held.
        balance::Slot slot;
        int now = ++running;
        int m = most;
        // A failed exchange reloads `m`, so the loop ends once another thread has stored a peak at
        // least as high.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        std::this_thread::sleep_for(100us);
        --running;
        ++done;
      }
    });
  for (auto& t : producers) t.join();
  balance::WorkerWait();
  EXPECT_EQ(done, 160);
  // Two cores plus one.
  EXPECT_LE(most, 3);
  EXPECT_EQ(balance::WorkerCount(), 0);
}

TEST(Balance, WorkerWaitBlocksUntilAllAreBack) {
  balance::SetCores(4);
  balance::WorkerAdd();
  balance::WorkerAdd();
  std::atomic<bool> finished{false};
  std::thread waiter([&] {
    balance::WorkerWait();
    finished = true;
  });
  balance::WorkerRemove();
  // One of the two workers is still out, so the waiter must not have returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(finished);
  balance::WorkerRemove();
  waiter.join();
  EXPECT_TRUE(finished);

  qv::mlog::Log.errSink = [](const std::string&) {};
  balance::WorkerRemove();  // unmatched: logged, count stays 0
  EXPECT_EQ(balance::WorkerCount(), 0);
  EXPECT_NE(qv::mlog::Log.Display().find("Worker removed without being added"), std::string::npos);
}
