#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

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
    EXPECT_EQ(fs::path(gone).parent_path(), qv::core::PrivateTempFolder().value);
    EXPECT_EQ(BaseName(gone).rfind("qv-files-", 0), 0u);
    fs::create_directories(gone + "/sub");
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
  qv::core::RemoveTemp(kept);
  EXPECT_FALSE(fs::exists(kept));
  qv::core::RemoveTemp(kept);  // nothing there: nothing happens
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

namespace {

// A TMPDIR of the test's own for the temporary-folder tests.
class PrivateTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = std::getenv("TMPDIR");
    saved_ = saved ? saved : "";
    had_ = saved != nullptr;
    tmp_ = fs::temp_directory_path() / ("qv-files-tmp-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TMPDIR", saved_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::permissions(tmp_ / own(), fs::perms::owner_all, ec);
    fs::remove_all(tmp_, ec);
  }
  static std::string own() { return "quorvex-" + std::to_string(::geteuid()); }
  // Whether a shared lock holds `path` (an exclusive one cannot be taken).
  static bool locked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return taken;
  }
  static void age(const fs::path& p) {
    const timespec old{std::time(nullptr) - 3600, 0};
    const timespec times[2] = {old, old};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }

  fs::path tmp_;
  std::string saved_;
  bool had_ = false;
};

}  // namespace

// Every temporary entry lies in one folder of this user, made 0700 whatever the creation mask, and
// is locked from the moment it is made until it is removed.
TEST_F(PrivateTemp, EntriesAreMadeLockedInAFolderOfTheirOwn) {
  const mode_t mask = ::umask(0);
  auto folder = TempFolder::Make("slicer");
  ::umask(mask);
  ASSERT_TRUE(folder.ok()) << folder.err.message();
  const fs::path base = tmp_ / own();
  EXPECT_EQ(fs::path(folder.value.Path()).parent_path(), base);
  struct stat st {};
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(locked(folder.value.Path()));

  auto file = qv::core::MakeTempFile("prepared");
  ASSERT_TRUE(file.ok()) << file.err.message();
  EXPECT_EQ(fs::path(file.value).parent_path(), base);
  EXPECT_TRUE(fs::is_regular_file(file.value));
  EXPECT_TRUE(locked(file.value));
  // Handed on, still locked, until removed.
  const std::string handed = folder.value.Release();
  EXPECT_TRUE(locked(handed));
  qv::core::RemoveTemp(handed);
  qv::core::RemoveTemp(file.value);
  EXPECT_FALSE(fs::exists(handed));
  EXPECT_FALSE(fs::exists(file.value));

  // A folder made open by someone else is closed again.
  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
  ASSERT_TRUE(qv::core::PrivateTempFolder().ok());
  ASSERT_EQ(::lstat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The private folder's name taken by anything but a folder of this user is not used.
TEST_F(PrivateTemp, ANameTakenByAnythingElseIsRefused) {
  const fs::path base = tmp_ / own();
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link to a folder",
       [&] {
         fs::create_directories(tmp_ / "elsewhere");
         fs::create_symlink(tmp_ / "elsewhere", base);
       }},
      {"a file", [&] { std::ofstream(base) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base);
    c.make();
    auto made = TempFolder::Make("slicer");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.err.message().find("cannot use the private temporary folder " + base.string()),
              std::string::npos)
        << made.err.message();
    EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
  }
  if (::geteuid() == 0) {
    fs::remove_all(base);
    fs::create_directory(base);
    ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
    auto made = TempFolder::Make("slicer");
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.err.message().find("belongs to another user"), std::string::npos) << made.err.message();
  }
}

// The clean-up at a program's start removes only what programs that have ended left in the private
// folder: never what a running program holds (a job in progress in another process), nothing newer
// than the start, no link, and nothing outside the private folder, whatever its name.
TEST_F(PrivateTemp, CleanUpRemovesOnlyWhatEndedProgramsLeft) {
  ASSERT_TRUE(qv::core::PrivateTempFolder().ok());
  const fs::path base = tmp_ / own();
  auto leftover = [&](const std::string& name, bool folder) {
    const fs::path p = base / name;
    if (folder) {
      fs::create_directories(p / "inner");
      std::ofstream(p / "inner" / "1.png") << "layer";
    } else {
      std::ofstream(p) << "archive";
    }
    age(p);
    return p;
  };
  const std::vector<fs::path> gone{leftover("slicerAb12Cd", true), leftover("maskQw56Er", true),
                                   leftover("preparedXy34Zw", false)};
  // What is not ours, beside the private folder: the names a user might give their own things.
  std::vector<fs::path> kept;
  for (const char* name : {"maskphotos", "slicerbackup", "slicerAb12Cd"}) {
    fs::create_directories(tmp_ / name);
    age(tmp_ / name);
    kept.push_back(tmp_ / name);
  }
  std::ofstream(tmp_ / "preparedreport") << "mine";
  age(tmp_ / "preparedreport");
  kept.push_back(tmp_ / "preparedreport");
  // A link in the private folder, and what it points at.
  fs::create_directories(tmp_ / "target");
  fs::create_symlink(tmp_ / "target", base / "slicerLnk123");
  kept.push_back(base / "slicerLnk123");
  kept.push_back(tmp_ / "target");
  // A job of another program that runs: it holds its folder (its own open description of it, locked).
  const fs::path running = leftover("slicerRun123", true);
  const int other = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_SH), 0);
  // And one of this program.
  auto mine = TempFolder::Make("slicer");
  ASSERT_TRUE(mine.ok());
  age(mine.value.Path());

  auto removed = qv::core::RemoveOrphanedTemporaries(std::chrono::system_clock::now());
  std::set<std::string> removedSet(removed.begin(), removed.end());
  for (const fs::path& p : gone) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_TRUE(removedSet.count(p.string())) << p;
  }
  EXPECT_EQ(removed.size(), gone.size());
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(mine.value.Path()));

  // Once that program has ended (its descriptors closed), what it left goes too; newer entries stay.
  ::close(other);
  const std::string fresh = leftover("slicerNew123", true).string();
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), nullptr, 0), 0);  // changed now
  removed = qv::core::RemoveOrphanedTemporaries(std::chrono::system_clock::now() - std::chrono::seconds(30));
  EXPECT_EQ(removed, std::vector<std::string>{running.string()});
  EXPECT_TRUE(fs::exists(fresh));
}

// A temporary file handed on keeps its content under a new kept name beside the others, is no longer
// locked (whoever took it removes it) and is made no other entry's; what was never a temporary file
// of this program cannot be handed on. The clean-up at a start leaves kept files alone for a day.
TEST_F(PrivateTemp, KeptFilesAreHandedOnAndLastADay) {
  const fs::path base = tmp_ / own();
  auto file = qv::core::MakeTempFile("prepared");
  ASSERT_TRUE(file.ok()) << file.err.message();
  std::ofstream(file.value) << "archive";
  auto kept = qv::core::KeepTemp(file.value, ".quorvex");
  ASSERT_TRUE(kept.ok()) << kept.err.message();
  const fs::path k = kept.value;
  EXPECT_EQ(k.parent_path(), base);
  EXPECT_EQ(k.filename().string().rfind("kept-", 0), 0u) << k;
  EXPECT_EQ(k.extension(), ".quorvex");
  EXPECT_EQ(k.filename().string().size(), std::string("kept-XXXXXX.quorvex").size()) << k;
  EXPECT_FALSE(fs::exists(file.value));
  EXPECT_FALSE(locked(k));
  std::ifstream in(k);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "archive");
  struct stat st {};
  ASSERT_EQ(::stat(k.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Removing what was handed on is the taker's; for this program it is gone already.
  qv::core::RemoveTemp(file.value);
  EXPECT_TRUE(fs::exists(k));

  auto folder = TempFolder::Make("slicer");
  ASSERT_TRUE(folder.ok());
  auto again = qv::core::MakeTempFile("prepared");
  ASSERT_TRUE(again.ok());
  std::ofstream(tmp_ / "elsewhere") << "mine";
  struct Bad {
    std::string path, suffix;
  } bad[] = {{folder.value.Path(), ".quorvex"},
             {(tmp_ / "elsewhere").string(), ".quorvex"},
             {k.string(), ".quorvex"},
             {again.value, "/../escape"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.path + " " + b.suffix);
    auto no = qv::core::KeepTemp(b.path, b.suffix);
    EXPECT_FALSE(no.ok());
    EXPECT_TRUE(fs::exists(b.path));
  }
  EXPECT_TRUE(locked(again.value));
  qv::core::RemoveTemp(again.value);

  // An hour old it stays, more than a day old it goes (an unlocked plate folder an hour old goes).
  age(k);
  auto second = qv::core::MakeTempFile("prepared");
  ASSERT_TRUE(second.ok());
  auto old = qv::core::KeepTemp(second.value, ".quorvex");
  ASSERT_TRUE(old.ok()) << old.err.message();
  const timespec dayOld{std::time(nullptr) - 25 * 3600, 0};
  const timespec times[2] = {dayOld, dayOld};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.value.c_str(), times, 0), 0);
  fs::create_directories(base / "slicerAb12Cd");
  age(base / "slicerAb12Cd");
  auto removed = qv::core::RemoveOrphanedTemporaries(std::chrono::system_clock::now());
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> want{(base / "slicerAb12Cd").string(), old.value};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(removed, want);
  EXPECT_TRUE(fs::exists(k));
  EXPECT_TRUE(fs::exists(folder.value.Path()));
}

// A small file is read whole; anything else is refused without waiting on it.
TEST_F(PrivateTemp, ReadRegularFileReadsOnlySmallRegularFiles) {
  const fs::path small = tmp_ / "network.json", big = tmp_ / "big.json", fifo = tmp_ / "fifo.json";
  std::ofstream(small) << "[\"127.0.0.1:8080\"]";
  std::ofstream(big) << std::string(2000, ' ');
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", tmp_ / "zero.json");
  fs::create_symlink(small, tmp_ / "link.json");
  struct Case {
    fs::path path;
    std::string text, error;
  } cases[] = {
      {small, "[\"127.0.0.1:8080\"]", ""},
      {tmp_ / "link.json", "[\"127.0.0.1:8080\"]", ""},
      {big, "", "larger than 1024 bytes"},
      {fifo, "", "not a regular file"},
      {tmp_ / "zero.json", "", "not a regular file"},
      {tmp_, "", "not a regular file"},
      {tmp_ / "missing.json", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = qv::core::ReadRegularFile(c.path.string(), 1024);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.err.message();
      EXPECT_EQ(r.value, c.text);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_NE(r.err.message().find(c.error), std::string::npos) << r.err.message();
      EXPECT_NE(r.err.message().find(c.path.string()), std::string::npos) << r.err.message();
    }
  }
}
