// The stage timeline: off unless started, spans of every thread with their layer and order, nested
// spans, a restart forgetting what came before, and the file written from it.
#include "core/trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qv::core;

namespace {

TEST(Trace, RecordsTheSpansOfEveryThreadOnlyWhileOn) {
  // The recorder's state is shared by the whole process, so it is switched off first, whatever an
  // earlier test left behind.
  trace::Stop();
  { trace::Span ignored("before"); }
  trace::Start();
  { trace::Span forgotten("forgotten"); }
  trace::Start();  // a restart forgets earlier spans
  EXPECT_TRUE(trace::On());
  {
    trace::Span outer("outer");
    trace::Span inner("inner", 7);
    // Ended by hand while still in scope, so the destructor later meets a span that has already
    // ended and must add nothing either.
    inner.End();
    inner.End();  // a second end records nothing more
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each pass builds and destroys one span. The layers run 1 to 25, 101 to 125, 201 to 225 and
      // 301 to 325, so no two spans share one.
      for (int layer = 1; layer <= 25; ++layer) trace::Span s("layer", t * 100 + layer);
    });
  }
  // Joining before Stop makes sure every worker span has ended while recording is still on.
  for (auto& t : threads) t.join();
  trace::Stop();
  { trace::Span after("after"); }
  EXPECT_FALSE(trace::On());

  const auto events = trace::Events();
  // outer and inner, plus 4 threads times 25 layers, make 102; a span from before, between or
  // after would raise the count.
  ASSERT_EQ(events.size(), 2u + 100u);
  std::set<int64_t> layers;
  std::set<uint32_t> threadIds;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_LE(e.start, e.end);
    EXPECT_GE(e.start, 0);
    if (i > 0) {
      EXPECT_LE(events[i - 1].start, e.start);  // ordered by start
    }
    const std::string stage = e.stage;
    EXPECT_TRUE(stage == "outer" || stage == "inner" || stage == "layer") << stage;
    if (stage == "layer") {
      layers.insert(e.layer);
      threadIds.insert(e.thread);
    }
  }
  EXPECT_EQ(layers.size(), 100u);
  // A worker may finish before the next one starts, yet each must keep an id of its own.
  EXPECT_EQ(threadIds.size(), 4u);
  // The inner span lies inside the outer one, on the same thread.
  const auto& outer = events[0].stage == std::string("outer") ? events[0] : events[1];
  const auto& inner = events[0].stage == std::string("inner") ? events[0] : events[1];
  EXPECT_EQ(inner.layer, 7);
  EXPECT_EQ(outer.layer, -1);
  EXPECT_EQ(inner.thread, outer.thread);
  EXPECT_GE(inner.start, outer.start);
  EXPECT_LE(inner.end, outer.end);
  EXPECT_EQ(threadIds.count(outer.thread), 0u);
  EXPECT_EQ(trace::Dropped(), 0u);
}

TEST(Trace, WritesOneLinePerSpan) {
  trace::Start();
  { trace::Span s("read"); }
  { trace::Span s("draw", 3); }
  trace::Stop();
  const fs::path path = fs::temp_directory_path() / ("qv-trace-" + std::to_string(::getpid()) + ".tsv");
  ASSERT_TRUE(trace::Write(path.string()).ok());
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, '\t');) cells.push_back(cell);
    rows.push_back(cells);
  }
  // Removed before the checks on the rows, since a failing ASSERT leaves the test at once.
  fs::remove(path);
  // The header and two spans; spans recorded by an earlier test are gone after Start.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"stage", "layer", "thread", "start_us", "end_us"}));
  EXPECT_EQ(rows[1][0], "read");
  EXPECT_EQ(rows[1][1], "-1");
  EXPECT_EQ(rows[2][0], "draw");
  EXPECT_EQ(rows[2][1], "3");
  for (size_t r = 1; r < rows.size(); ++r) {
    ASSERT_EQ(rows[r].size(), 5u);
    // Compared as numbers, because as text "10" would sort before "9".
    EXPECT_LE(std::stod(rows[r][3]), std::stod(rows[r][4]));
  }
  EXPECT_FALSE(trace::Write("/nonexistent-folder/trace.tsv").ok());
}

}  // namespace
