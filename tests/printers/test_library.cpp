// The printer library: the files we ship, and files that are not what they should be.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "printers/library.h"

namespace fs = std::filesystem;

namespace qv::printers {
namespace {

// Each instance owns a fresh directory and deletes it with everything inside when it goes out of
// scope, so paths it handed out are good only while the instance lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/printers-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller gets its path.
    std::ofstream(p) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PrinterLibrary, TheShippedPrintersReadAndSayWhereTheirNumbersComeFrom) {
  std::vector<std::string> problems;
  auto lib = LoadLibrary(QV_PRINTERS_DIR, &problems);
  ASSERT_TRUE(lib.ok()) << lib.err.message();
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  struct Want {
    const char* id;
    const char* format;
    int64_t width, height;  // layer image pixels
    // Pixel pitch across and down in micrometres, kept apart because some displays have oblong
    // pixels, such as 19 by 24.
    double xUm, yUm;
  };
  const Want wanted[] = {
      {"elegoo-mars-4-ultra", "goo", 8520, 4320, 18, 18},
      {"elegoo-mars-4-dlp", "goo", 2560, 1440, 51.875, 51.875},
      {"elegoo-mars-5", "goo", 4098, 2560, 35, 35},
      {"elegoo-saturn-3", "goo", 11520, 5120, 19, 24},
      {"elegoo-saturn-3-ultra", "goo", 11520, 5120, 19, 24},
      {"elegoo-saturn-4", "goo", 11520, 5120, 19, 24},
      {"elegoo-jupiter-2", "goo", 15120, 6230, 20, 26},
      {"phrozen-sonic-mini-8k-s", "goo", 7536, 3240, 22, 22},
      {"prusa-sl1", "sl1", 1440, 2560, 47.25, 47.25},
      {"prusa-sl1s", "sl1s", 1620, 2560, 50, 50},
  };
  for (const Want& w : wanted) {
    auto p = Find(lib.value, w.id);
    // A missing printer ends the whole test here, since p.value is read below; the checks after it
    // let the loop go on to the other printers.
    ASSERT_TRUE(p.ok()) << p.err.message();
    const machine::Configuration& m = p.value.Machine;
    const Entry& e = p.value.Entry;
    EXPECT_EQ(e.Format, w.format) << w.id;
    EXPECT_EQ(m.ProjectorWidth, w.width) << w.id;
    EXPECT_EQ(m.ProjectorHeight, w.height) << w.id;
    EXPECT_DOUBLE_EQ(m.XYRes, w.xUm) << w.id;
    EXPECT_DOUBLE_EQ(m.YRes, w.yUm) << w.id;
    EXPECT_GT(e.BuildHeight, 0) << w.id;
    EXPECT_GT(e.Profile.CureTime, 0) << w.id;
    EXPECT_GT(e.Profile.SupportCureTime, 0) << w.id;
    EXPECT_EQ(m.PreviewGenerate, 0) << w.id;
    // Only the presence of a source under each key is checked, not its text.
    for (const char* key : {"display", "build height", "format", "mirroring", "exposure"})
      EXPECT_TRUE(e.Sources.count(key)) << w.id << " names no source for its " << key;
  }
}

TEST(PrinterLibrary, BadFilesAreNamedAndSkipped) {
  TempDir dir;
  // The control case: a file with just these fields loads. The JSON objects below each break one
  // rule, so the expected message can have only one cause.
  const std::string good =
      R"({"ID":"good","Format":"goo","ProjectorWidth":100,"ProjectorHeight":50,"XYRes":50,"BuildHeight":100})";
  dir.write("good.json", good);
  struct Case {
    const char* file;
    std::string text;
    const char* problem;
  };
  // The last case is 2 MiB of spaces, which is not valid JSON either, so its expected message
  // shows that the size limit is reported ahead of the parse error.
  const Case cases[] = {
      {"notjson.json", "{ not json", "not valid"},
      {"nosize.json", R"({"ID":"nosize","Format":"goo","XYRes":50,"BuildHeight":100})", "display size"},
      {"nopitch.json",
       R"({"ID":"nopitch","Format":"goo","ProjectorWidth":10,"ProjectorHeight":10,"BuildHeight":1})",
       "pixel pitch"},
      {"format.json",
       R"({"ID":"format","Format":"ctb","ProjectorWidth":10,"ProjectorHeight":10,"XYRes":5,"BuildHeight":1})",
       "none of goo"},
      {"named.json",
       R"({"ID":"other","Format":"goo","ProjectorWidth":10,"ProjectorHeight":10,"XYRes":5,"BuildHeight":1})",
       "file name"},
      {"huge.json", std::string(size_t{1} << 21, ' '), "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.file, c.text);
    auto p = LoadPrinter(path);
    ASSERT_FALSE(p.ok()) << c.file;
    EXPECT_NE(p.err.message().find(c.problem), std::string::npos) << c.file << ": " << p.err.message();
    EXPECT_NE(p.err.message().find(c.file), std::string::npos) << "the message names the file";
  }
  // The directory has a .json name, so it also stays in place as one more bad entry for the folder
  // scan below.
  fs::create_directory(dir.path() + "/folder.json");
  EXPECT_NE(LoadPrinter(dir.path() + "/folder.json").err.message().find("regular file"), std::string::npos);

  std::vector<std::string> problems;
  // The same folder now holds one good file and all the bad entries. Bad entries must not fail the
  // load; they only add to the problems.
  auto lib = LoadLibrary(dir.path(), &problems);
  ASSERT_TRUE(lib.ok());
  ASSERT_EQ(lib.value.size(), 1u);
  EXPECT_EQ(lib.value[0].Entry.ID, "good");
  // One problem per bad entry: the six cases plus folder.json make seven.
  EXPECT_EQ(problems.size(), std::size(cases) + 1);
  // A folder that does not exist is an error of the load itself, unlike a bad file within it.
  EXPECT_FALSE(LoadLibrary(dir.path() + "/missing").ok());
}

TEST(PrinterLibrary, FindIgnoresCaseAndListsWhatThereIs) {
  auto lib = LoadLibrary(QV_PRINTERS_DIR);
  ASSERT_TRUE(lib.ok());
  EXPECT_TRUE(Find(lib.value, "Elegoo-Saturn-3-Ultra").ok());
  auto none = Find(lib.value, "anycubic-m7");
  ASSERT_FALSE(none.ok());
  // The error for an unknown ID lists the known ones; one shipped ID stands for the list.
  EXPECT_NE(none.err.message().find("prusa-sl1s"), std::string::npos) << none.err.message();
}

TEST(PrinterLibrary, TheFolderComesFromTheEnvironmentOrBesideTheProgram) {
  TempDir dir;
  // Two layouts are set up: an installed one, with bin and share side by side, and a build tree,
  // with share two levels above the program's folder. The programs themselves are never created,
  // so the answers depend on the folders alone.
  fs::create_directories(dir.path() + "/usr/bin");
  fs::create_directories(dir.path() + "/usr/share/quorvex/printers");
  fs::create_directories(dir.path() + "/build/share/quorvex/printers");
  fs::create_directories(dir.path() + "/build/tools/slice");
  ::unsetenv("QUORVEX_PRINTERS");
  EXPECT_EQ(LibraryFolder(dir.path() + "/usr/bin/quorvex-slice"), dir.path() + "/usr/share/quorvex/printers");
  EXPECT_EQ(LibraryFolder(dir.path() + "/build/tools/slice/quorvex-slice"),
            dir.path() + "/build/share/quorvex/printers");
  EXPECT_EQ(LibraryFolder(dir.path() + "/nowhere/quorvex-slice"), "");
  ::setenv("QUORVEX_PRINTERS", "/some/where", 1);
  // The variable wins although the installed folder from the first check is still there, and its
  // value comes back unchanged.
  EXPECT_EQ(LibraryFolder(dir.path() + "/usr/bin/quorvex-slice"), "/some/where");
  ::unsetenv("QUORVEX_PRINTERS");
}

TEST(PrinterLibrary, FormatsFromExtensions) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/b.goo", "goo"}, {"X.SL1", "sl1"}, {"x.sl1s", "sl1s"}, {"x.quorvex", ""}, {"folder", ""}};
  // The extension matches in any case, and an unknown or absent one gives an empty format. None of
  // these files exist, so only the path's text counts.
  for (const auto& [path, format] : cases) EXPECT_EQ(FormatOfPath(path), format) << path;
}

}  // namespace
}  // namespace qv::printers
