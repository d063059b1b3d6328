/*
 * Pins down the in-memory log: the text of a line, its level names, the copy sent to standard
 * error, the suppression of repeats and the limit on kept lines. Most tests use a private memLog
 * whose error sink fills a vector. Those that go through the free Add function share the global
 * log, which is not emptied here, so they look at its last line or search for their own text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "mlog/mlog.h"

using qv::mlog::memLog;

namespace {

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t p = 0;
  // A line feed at the very end would yield one more, empty line, so the line counts below also
  // prove that Display does not end with one. Empty text gives no lines.
  while (p <= s.size() && !s.empty()) {
    size_t e = s.find('\n', p);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// The JSON object behind the time stamp.
std::string body(const std::string& line) { return line.substr(line.find('{')); }

// The sink captures this, so a Quiet must stay where it was built; a copy would still write into
// the first one's vector.
struct Quiet {
  memLog log;
  std::vector<std::string> err;
  Quiet() {
    log.errSink = [this](const std::string& l) { err.push_back(l); };
  }
};

}  // namespace

TEST(MemLog, LineFormatAndTimeStamp) {
  Quiet q;
  q.log.Add("STL", -2, {"Binary", "file", "42"});
  auto ls = lines(q.log.Display());
  ASSERT_EQ(ls.size(), 1u);
  // The fraction has at most six digits and never ends in zero; on a whole second it is absent
  // together with its point.
  EXPECT_TRUE(std::regex_search(ls[0], std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{0,5}[1-9])? \{)")))
      << ls[0];
  EXPECT_EQ(body(ls[0]), R"({"Layer":"0","module":"STL","level":"Error","msg":"Binary file 42"})");
}

TEST(MemLog, LevelNamesAndStandardErrorCopy) {
  // The name and the copy are decided separately: numbers without a name of their own become Info,
  // yet -7 is still copied because it is not above 0. The copy lacks the time stamp.
  struct Case {
    int8_t level;
    const char* name;
    bool toStderr;
  } cases[] = {{-2, "Error", true}, {-1, "Warning", true}, {0, "Notice", true},
               {1, "Debug", false}, {5, "Info", false},   {-7, "Info", true}};
  for (const auto& c : cases) {
    Quiet q;
    q.log.Add("M", c.level, {"x"});
    EXPECT_NE(q.log.Display().find(std::string("\"level\":\"") + c.name + "\""), std::string::npos) << int(c.level);
    EXPECT_EQ(q.err.size(), c.toStderr ? 1u : 0u) << int(c.level);
    if (c.toStderr) {
      EXPECT_EQ(q.err[0], body(q.log.Display()));
    }
  }
}

// The named levels are the numbers above: each writes its name, and only Error, Warning and Notice
// reach standard error.
TEST(MemLog, NamedLevels) {
  using qv::mlog::Level;
  struct Case {
    Level level;
    const char* name;
    bool toStderr;
  } cases[] = {{Level::Error, "Error", true},
               {Level::Warning, "Warning", true},
               {Level::Notice, "Notice", true},
               {Level::Debug, "Debug", false},
               {Level::Info, "Info", false}};
  std::vector<std::string> err;
  qv::mlog::Log.errSink = [&](const std::string& l) { err.push_back(l); };
  for (const auto& c : cases) {
    err.clear();
    qv::mlog::Add("Named", c.level, "level", c.name);
    const auto ls = lines(qv::mlog::Log.Display());
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(body(ls.back()), std::string(R"({"Layer":"0","module":"Named","level":")") + c.name +
                                   R"(","msg":"level )" + c.name + R"("})");
    EXPECT_EQ(err.size(), c.toStderr ? 1u : 0u) << c.name;
  }
  // The sink refers to the local vector, so it must be replaced before the function returns.
  qv::mlog::Log.errSink = [](const std::string&) {};
}

TEST(MemLog, MessageCleaning) {
  Quiet q;
  // Double quotes become single ones and the CR LF pair becomes one visible arrow, which keeps the
  // entry on a single line.
  q.log.Add("M", 1, {"say \"hi\"\r\nnext"});
  EXPECT_EQ(body(q.log.Display()), "{\"Layer\":\"0\",\"module\":\"M\",\"level\":\"Debug\",\"msg\":\"say 'hi'\u21B5next\"}");
}

TEST(MemLog, ListValuesLoseTheirOuterBrackets) {
  memLog saved;
  qv::mlog::Log.errSink = [](const std::string&) {};
  qv::mlog::Add("Slicer", qv::mlog::Level::Debug,
                "Plate has hanging areas on layers:", std::vector<int>{3, 7});
  auto ls = lines(qv::mlog::Log.Display());
  ASSERT_FALSE(ls.empty());
  // The list is written with spaces. Its opening bracket stays because other text precedes it,
  // while the closing one at the end of the message is dropped.
  EXPECT_NE(ls.back().find("\"msg\":\"Plate has hanging areas on layers: [3 7\"}"), std::string::npos) << ls.back();
  qv::mlog::Add("Slicer", qv::mlog::Level::Debug, "value", 0.05, 1.5f, true, -3, qv::Error("boom"));
  EXPECT_NE(qv::mlog::Log.Display().find("\"msg\":\"value 0.05 1.5 true -3 boom\""), std::string::npos);
}

// Of six equal calls the first three are stored, the fourth leaves the notice in its place, and
// the last two leave nothing. The notice reaches standard error as well, which makes four copies.
TEST(MemLog, DuplicatesAreSuppressed) {
  Quiet q;
  for (int i = 0; i < 6; ++i) q.log.Add("M", 0, {"same"});
  auto ls = lines(q.log.Display());
  ASSERT_EQ(ls.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(body(ls[i]), R"({"Layer":"0","module":"M","level":"Notice","msg":"same"})");
  EXPECT_EQ(body(ls[3]), R"({"Layer":"0","module":"Logging","level":"Info","msg":"Suppressing duplicate logs"})");
  EXPECT_EQ(q.err.size(), 4u);
  // A different line resets the count; a different module or level is a different line.
  q.log.Add("N", 0, {"same"});
  // This text was being suppressed a moment ago; the line from N in between makes it count as new,
  // giving 4 + 2 lines.
  q.log.Add("M", 0, {"same"});
  EXPECT_EQ(lines(q.log.Display()).size(), 6u);
}

TEST(MemLog, KeepsTheLatest101Lines) {
  Quiet q;
  // The number makes each line different, otherwise suppression would set in. Of 0 to 149, the
  // latest 101 are 49 to 149.
  for (int i = 0; i < 150; ++i) q.log.Add("M", 1, {"line", std::to_string(i)});
  auto ls = lines(q.log.Display());
  ASSERT_EQ(ls.size(), 101u);
  EXPECT_NE(ls.front().find("\"msg\":\"line 49\""), std::string::npos);
  EXPECT_NE(ls.back().find("\"msg\":\"line 149\""), std::string::npos);
}

TEST(MemLog, EmptyDisplay) {
  memLog log;
  EXPECT_EQ(log.Display(), "");
}
