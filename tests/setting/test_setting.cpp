/*
 * Puts small records through the JSON writer and reader of `setting`, first as strings in memory
 * and then through files on disk. Each record lists its JSON keys in a static `Fields()`, and that
 * list alone decides what is written, in which order and under which name. The file tests share
 * one temporary directory per process and remove what they made there at their end. The last test
 * also changes process-wide state, the file-size limit and a signal handler, and puts both back
 * before it checks anything.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "setting/setting.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

struct Inner {
  std::string Label;
  int32_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{setting::Field("Label", &Inner::Label), setting::Field("Count", &Inner::Count)};
  }
};

// Holds one member of each kind tried here: text, both float widths, narrow and wide integers,
// bool, a list of records and a map. `Big` is listed under the key "big", so the key comes from
// `Fields()`, not from the member's name; `hidden` isn't listed and so must not appear in the
// output.
struct Rec {
  std::string Name;
  float Depth = 0;
  double Ratio = 0;
  uint8_t Small = 0;
  int64_t Big = 0;
  bool On = false;
  std::vector<Inner> Items;
  std::map<std::string, float> Areas;
  std::string hidden = "kept out of JSON";
  static constexpr auto Fields() {
    return std::tuple{setting::Field("Name", &Rec::Name),   setting::Field("Depth", &Rec::Depth),
                      setting::Field("Ratio", &Rec::Ratio), setting::Field("Small", &Rec::Small),
                      setting::Field("big", &Rec::Big),     setting::Field("On", &Rec::On),
                      setting::Field("Items", &Rec::Items), setting::Field("Areas", &Rec::Areas)};
  }
};

struct TwoFields {
  int32_t A = 1;
  std::string B = "x";
  static constexpr auto Fields() {
    return std::tuple{setting::Field("A", &TwoFields::A), setting::Field("B", &TwoFields::B)};
  }
};

// The process id keeps test processes running at the same time apart. Within a process the path is
// the same on each call, and the directory is made again if an earlier test removed it.
fs::path tempDir() {
  auto d = fs::temp_directory_path() / ("qv-setting-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk before the caller loads it.
void writeFile(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// Floats come out in their shortest form: 0.05f is written as 0.05, not as its longer value as a
// double. The map is filled with "b" first but written in key order.
TEST(JsonRecord, WritesFieldsInOrderWithTabs) {
  Rec r;
  r.Name = "a<b>&c \"q\"";
  r.Depth = 0.05f;
  r.Ratio = 1e-7;
  r.Small = 200;
  r.Big = -5;
  r.On = true;
  r.Items = {{"one", 1}, {"two", 2}};
  r.Areas = {{"b", 2.5f}, {"a", 3}};
  auto out = setting::ToJSON(r, "\t");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value,
            "{\n"
            "\t\"Name\": \"a\\u003cb\\u003e\\u0026c \\\"q\\\"\",\n"
            "\t\"Depth\": 0.05,\n"
            "\t\"Ratio\": 1e-7,\n"
            "\t\"Small\": 200,\n"
            "\t\"big\": -5,\n"
            "\t\"On\": true,\n"
            "\t\"Items\": [\n"
            "\t\t{\n\t\t\t\"Label\": \"one\",\n\t\t\t\"Count\": 1\n\t\t},\n"
            "\t\t{\n\t\t\t\"Label\": \"two\",\n\t\t\t\"Count\": 2\n\t\t}\n"
            "\t],\n"
            "\t\"Areas\": {\n\t\t\"a\": 3,\n\t\t\"b\": 2.5\n\t}\n"
            "}");
  // An empty indent puts everything on one line, and an empty list or map is written as [] or {},
  // not null.
  Rec empty;
  EXPECT_EQ(setting::ToJSON(empty, "").value,
            R"({"Name":"","Depth":0,"Ratio":0,"Small":0,"big":0,"On":false,"Items":[],"Areas":{}})");
}

// JSON has no way to write NaN, so the writer must return an error rather than text no reader
// accepts.
TEST(JsonRecord, NonFiniteNumbersAreEncodingErrors) {
  Rec r;
  r.Ratio = std::nan("");
  EXPECT_FALSE(setting::ToJSON(r).ok());
}

TEST(JsonRecord, ReadsCaseInsensitivelyAndIgnoresUnknownKeys) {
  Rec r;
  auto err = setting::FromJSON(
      R"({"NAME":"n","depth":0.1,"BIG":7,"extra":{"x":[1,2]},"items":[{"label":"l","COUNT":3}],"areas":{"k":1.5}})",
      r);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(r.Name, "n");
  EXPECT_FLOAT_EQ(r.Depth, 0.1f);
  EXPECT_EQ(r.Big, 7);
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Label, "l");
  EXPECT_EQ(r.Items[0].Count, 3);
  EXPECT_FLOAT_EQ(r.Areas["k"], 1.5f);
}

// Each field starts with a value that differs from the JSON's, so a kept field and a filled one
// can be told apart. With "Name":5, Name stays "old" while Depth still becomes 2 and Small 9,
// though the call returns an error.
TEST(JsonRecord, WrongTypeLeavesThatFieldAndFillsTheRest) {
  struct Case {
    const char* json;
    const char* badField;
  } cases[] = {
      {R"({"Name":5,"Depth":2,"Small":9})", "Name"},
      {R"({"Name":"n","Depth":"deep","Small":9})", "Depth"},
      {R"({"Name":"n","Depth":2,"Small":300})", "Small"},  // out of range for 8 bits
      {R"({"Name":"n","Depth":2,"Small":1.5})", "Small"},  // not a whole number
  };
  for (const auto& c : cases) {
    Rec r;
    r.Name = "old";
    r.Depth = -1;
    r.Small = 1;
    auto err = setting::FromJSON(c.json, r);
    EXPECT_TRUE(err) << c.json;
    std::string bad = c.badField;
    EXPECT_EQ(r.Name, bad == "Name" ? "old" : "n") << c.json;
    EXPECT_EQ(r.Depth, bad == "Depth" ? -1.f : 2.f) << c.json;
    EXPECT_EQ(r.Small, bad == "Small" ? 1 : 9) << c.json;
  }
}

TEST(JsonRecord, RoundTrip) {
  Rec r;
  r.Name = "ünïcode ✓";
  r.Depth = 0.1f;
  r.Ratio = 123456789.125;
  r.Items = {{"i", -4}};
  r.Areas = {{"1", 0.3f}};
  Rec back;
  ASSERT_FALSE(setting::FromJSON(setting::ToJSON(r, "\t").value, back));
  EXPECT_EQ(back.Name, r.Name);
  // Exact comparison on purpose: the short decimal written for a float must read back as the same
  // float.
  EXPECT_EQ(back.Depth, r.Depth);
  EXPECT_EQ(back.Ratio, r.Ratio);
  EXPECT_EQ(back.Items[0].Count, -4);
  EXPECT_EQ(back.Areas, r.Areas);
}

TEST(JsonFiles, LoadMessagesAndUnchangedTarget) {
  auto d = tempDir();
  TwoFields t;
  // Differs from the default of 1, so a failed load that reset the record would show.
  t.A = 9;
  auto missing = (d / "missing.json").string();
  auto err = setting::Load(missing, t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "File " + missing + " issue. stat " + missing + ": no such file or directory ");
  EXPECT_EQ(t.A, 9);

  writeFile(d / "empty.json", "");
  err = setting::Load((d / "empty.json").string(), t);
  EXPECT_EQ(err.message(), "File " + (d / "empty.json").string() + " is empty");

  writeFile(d / "bad.json", "{not json");
  err = setting::Load((d / "bad.json").string(), t);
  ASSERT_TRUE(err);
  // Only the start is compared, since the parser's own detail follows it.
  EXPECT_EQ(err.message().rfind("Decoding " + (d / "bad.json").string() + " JSON file issue. ", 0), 0u);
  EXPECT_EQ(t.A, 9);

  writeFile(d / "list.json", "[]");
  // Starts with one element, so the empty array has to clear the list, not just add nothing to it.
  std::vector<TwoFields> list{TwoFields{}};
  EXPECT_FALSE(setting::Load((d / "list.json").string(), list));
  EXPECT_TRUE(list.empty());
  fs::remove_all(d);
}

TEST(JsonFiles, SaveWritesTabIndentedWithoutFinalLineFeed) {
  auto d = tempDir();
  auto p = (d / "two.json").string();
  ASSERT_FALSE(setting::Save(p, TwoFields{}));
  EXPECT_EQ(readFile(p), "{\n\t\"A\": 1,\n\t\"B\": \"x\"\n}");
  TwoFields back;
  // Cleared so that the 1 expected below can only come from the file.
  back.A = 0;
  EXPECT_FALSE(setting::Load(p, back));
  EXPECT_EQ(back.A, 1);
  fs::remove_all(d);
}

// Bytes that are not UTF-8 are written as U+FFFD, whatever the lead byte, so the project's own reader
// takes back every file it writes.
TEST(JsonRecord, InvalidUtf8IsReplaced) {
  // One U+FFFD is expected for each bad byte, not for each bad sequence: F5 80 80 gives three, and
  // the surrogate ED A0 80 also three. The valid E2 9C 93 passes unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {{"a\xF5\x80\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"},
               {"\xFF", "\xEF\xBF\xBD"},
               {"\xF8\x88\x80\x80\x80", ""},
               {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
               {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
               {"ok \xE2\x9C\x93", "ok \xE2\x9C\x93"}};
  cases[2].want.clear();
  for (int i = 0; i < 5; ++i) cases[2].want += "\xEF\xBF\xBD";
  for (const auto& c : cases) {
    TwoFields t;
    t.B = c.in;
    auto text = setting::ToJSON(t, "");
    ASSERT_TRUE(text.ok());
    TwoFields back;
    ASSERT_FALSE(setting::FromJSON(text.value, back)) << text.value;
    EXPECT_EQ(back.B, c.want) << text.value;
  }
}

// Save replaces a file only with a complete one: a write that fails (here past a file-size limit)
// is returned, the old file stays as it was and no temporary file is left.
TEST(JsonFiles, FailedSaveKeepsTheOldFile) {
  // A directory of its own, so that the entry count at the end sees only this test's files.
  auto d = tempDir() / "limit";
  fs::create_directories(d);
  auto p = (d / "big.json").string();
  ASSERT_FALSE(setting::Save(p, TwoFields{}));
  const std::string before = readFile(p);
  TwoFields big;
  big.B = std::string(64 * 1024, 'x');

  // Writing past the limit raises SIGXFSZ, which ends the process by default; when ignored, the
  // write fails with an error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered, because an unprivileged process can't raise a hard limit
  // again. The 65536 characters of B are well past 4096 bytes.
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Kept and checked only after the limit and handler are restored, since a failing ASSERT leaves
  // the function at once.
  Error e = setting::Save(p, big);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find(p), std::string::npos) << e.message();
  EXPECT_EQ(readFile(p), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1);
  fs::remove_all(d);
}
