/*
 * Checks how one thread pauses or kills a slicer through a shared Control, making the blocking
 * calls on helper threads while the test thread sleeps, looks and releases them, and checks file
 * sizes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "format/options.h"
#include "mesh_files.h"

using qv::format::Control;
using namespace std::chrono_literals;

TEST(Options, KillWithoutRunningSlicerReturnsAtOnce) {
  Control o;
  auto t0 = std::chrono::steady_clock::now();
  o.Kill();
  EXPECT_TRUE(o.IsKilled());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST(Options, KillWaitsUntilTheSlicerStops) {
  Control o;
  o.Running = true;
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    o.Kill();
    killed = true;
  });
  std::this_thread::sleep_for(300ms);
  // The flag is already set while Kill still waits, so a slicer that polls it can stop.
  EXPECT_TRUE(o.IsKilled());
  EXPECT_FALSE(killed) << "Kill returned while the slicer was still running";
  // Must come before the join: Kill returns only after this, so joining first would hang.
  o.Running = false;
  killer.join();
  EXPECT_TRUE(killed);
}

TEST(Options, PauseEnforceBlocksOnlyOnValueOne) {
  Control o;
  o.PauseKey = 2;
  o.PauseEnforce();  // returns at once: only 1 pauses

  o.Pause();
  EXPECT_EQ(o.PauseKey.load(), 1);
  std::atomic<bool> passed{false};
  std::thread worker([&] {
    o.PauseEnforce();
    passed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(passed) << "PauseEnforce returned while paused";
  o.Resume();
  worker.join();
  EXPECT_TRUE(passed);
  EXPECT_EQ(o.PauseKey.load(), 0);

  // A kill ends a pause, so that Kill (which waits for the slicer) cannot deadlock with it.
  o.Pause();
  std::thread paused([&] { o.PauseEnforce(); });
  o.Kill();
  // Running was never set here, so Kill does not wait; the join ends only if the kill frees
  // PauseEnforce, whether the thread entered it before or after.
  paused.join();
}

TEST(Options, FileSize) {
  qv::testing::ScratchDir dir;
  EXPECT_EQ(qv::format::FileSize(dir.File("missing.stl")), 0);
  EXPECT_EQ(qv::format::FileSize(qv::testing::WriteFile(dir.File("a.stl"), std::string(1234, 'x'))), 1234);
  EXPECT_EQ(qv::format::FileSize(dir.File("")), 0);  // a folder is not a file
}
