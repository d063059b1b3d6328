/*
 * Checks how paths are named and how long temporary folders live, on the real file system. The
 * folder tests copy each path out of its owner, then look at the disk once the owners have left
 * scope. The last test changes TMPDIR for the whole process, so it restores the old value before
 * it asserts anything.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using qv::core::BaseName;
using qv::core::TempFolder;

TEST(Files, BaseNameAsTheShellGivesIt) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {{"a/b/plate.quorvex", "plate.quorvex"},
               {"plate", "plate"},
               {"/tmp/prepared12/", "prepared12"},
               {"a//b//", "b"},
               {"/", "/"},
               {"///", "/"},
               {"", "."},
               {"/x", "x"}};
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.path), c.want) << '"' << c.path << '"';
}

// A temporary folder goes with everything in it when its value goes, also after a move; once
// released it stays for whoever took it.
TEST(Files, TempFoldersRemoveThemselvesUnlessReleased) {
  std::string kept, gone, moved;
  {
    auto a = TempFolder::Make("qv-files-");
    ASSERT_TRUE(a.ok()) << a.err.message();
    gone = a.value.Path();
    EXPECT_EQ(fs::path(gone).parent_path(), fs::temp_directory_path());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(BaseName(gone).rfind("qv-files-", 0), 0u);
    fs::create_directories(gone + "/sub");
    // The unnamed stream closes at the end of the statement; the nested file means removal has to
    // be recursive.
    std::ofstream(gone + "/sub/1.png") << "x";

    auto b = TempFolder::Make("qv-files-");
    ASSERT_TRUE(b.ok());
    EXPECT_NE(b.value.Path(), gone);
    TempFolder c = std::move(b.value);  // the new owner removes it, the old one nothing
    moved = c.Path();
    EXPECT_TRUE(b.value.Path().empty());

    auto d = TempFolder::Make("qv-files-");
    ASSERT_TRUE(d.ok());
    kept = d.value.Release();
    EXPECT_TRUE(d.value.Path().empty());
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_TRUE(fs::is_directory(kept));
  qv::core::RemoveAll(kept);
  EXPECT_FALSE(fs::exists(kept));
  qv::core::RemoveAll(kept);  // nothing there: nothing happens
}

TEST(Files, ATempFolderThatCannotBeMadeSaysWhere) {
  const char* saved = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; later saved is only tested for
  // null.
  const std::string was = saved ? saved : "";
  const fs::path file = fs::temp_directory_path() / ("qv-files-plain-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";  // a file where a folder should be
  ::setenv("TMPDIR", (file / "below").c_str(), 1);
  // A path below a plain file cannot become a folder, whatever the user's permissions.
  auto made = TempFolder::Make("slicer");
  if (saved)
    ::setenv("TMPDIR", was.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  fs::remove(file);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.err.message().find("temporary folder"), std::string::npos) << made.err.message();
}
