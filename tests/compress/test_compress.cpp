#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "compress/compress.h"
#include "core/files.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

constexpr time_t stamp = 1700000000;  // 2023-11-14 22:13:20 UTC

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& s, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
  struct timespec ts[2] = {{stamp, 0}, {stamp, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Lists an archive with Python's zipfile, an independent reader: per entry its name, method,
// sizes, CRC, Unix mode, DOS date and whether the extended-timestamp field holds `stamp`, and
// whether every entry's data checks out.
nlohmann::json inspect(const std::string& archive) {
  const std::string script = R"PY(
import json, struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = [{"name": i.filename, "method": i.compress_type, "size": i.file_size,
                "crc": i.CRC, "mode": i.external_attr >> 16, "dos": i.external_attr & 0xFFFF,
                "date": list(i.date_time),
                "ut": b"UT\x05\x00\x01" + struct.pack("<I", int(sys.argv[2])) in i.extra}
               for i in z.infolist()]
print(json.dumps({"bad": bad, "entries": entries}))
)PY";
  const fs::path py = fs::temp_directory_path() / ("qv-inspect-" + std::to_string(::getpid()) + ".py");
  std::ofstream(py) << script;
  std::string cmd =
      "/usr/bin/python3 " + py.string() + " '" + archive + "' " + std::to_string(stamp) + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  fs::remove(py);
  auto j = nlohmann::json::parse(out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << out;
  return j;
}

std::vector<std::string> names(const nlohmann::json& listing) {
  std::vector<std::string> v;
  for (const auto& e : listing["entries"]) v.push_back(e["name"]);
  return v;
}

class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    // DOS times in the archive are local times; pin the zone so that they are predictable.
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    dir_ = fs::temp_directory_path() / ("qv-compress-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A plate folder as the slicer leaves it, with an earlier archive and a sub-folder.
  fs::path makePlate(const std::string& name) {
    fs::path p = dir_ / name;
    writeFile(p / "1.png", std::string(3000, '\x01') + "layer one");
    writeFile(p / "2.png", "layer two", 0755);
    writeFile(p / "plate.json", "{\n\t\"PlateID\": 0\n}");
    writeFile(p / "info.json", "[]", 0600);
    writeFile(p / "sub" / "x.png", "nested");
    writeFile(p / "plate.quorvex", "an older archive");
    writeFile(p / "old.zip", "an older zip");
    writeFile(p / "kept.zip.txt", "not an archive");
    writeFile(p / "bundle.zip" / "inner.png", "inside a folder named like an archive");
    return p;
  }

  fs::path dir_;
};

}  // namespace

TEST_F(Archives, OnePlateFolderBecomesAFlatDeflateArchive) {
  fs::path plate = makePlate("plate");
  const std::string target = (dir_ / "out.quorvex").string();
  Error e = compress::ZipFolders({plate.string()}, target);
  ASSERT_TRUE(e.ok()) << e.message();

  auto listing = inspect(target);
  EXPECT_TRUE(listing["bad"].is_null());
  // Walk order: depth first, names in byte order; no directory entries, archives left out.
  EXPECT_EQ(names(listing), (std::vector<std::string>{"1.png", "2.png", "inner.png", "info.json",
                                                      "kept.zip.txt", "plate.json", "x.png"}));
  const std::map<std::string, fs::path> sources = {{"1.png", plate / "1.png"},
                                                   {"2.png", plate / "2.png"},
                                                   {"inner.png", plate / "bundle.zip" / "inner.png"},
                                                   {"info.json", plate / "info.json"},
                                                   {"kept.zip.txt", plate / "kept.zip.txt"},
                                                   {"plate.json", plate / "plate.json"},
                                                   {"x.png", plate / "sub" / "x.png"}};
  for (const auto& entry : listing["entries"]) {
    const std::string name = entry["name"];
    const std::string content = readFile(sources.at(name));
    EXPECT_EQ(entry["method"], 8) << name;  // Deflate
    EXPECT_EQ(entry["size"], content.size()) << name;
    EXPECT_EQ(entry["crc"], crcOf(content)) << name;
    EXPECT_EQ(entry["date"], (std::vector<int>{2023, 11, 14, 22, 13, 20})) << name;
    EXPECT_TRUE(entry["ut"].get<bool>()) << name;
    const int mode = entry["mode"];
    EXPECT_EQ(mode, name == "2.png" ? 0100755 : name == "info.json" ? 0100600 : 0100644) << name;
  }
}

TEST_F(Archives, SeveralSourcesKeepTheirFolderNames) {
  fs::path a = dir_ / "a", b = dir_ / "b";
  writeFile(a / "1.png", "a1");
  writeFile(b / "1.png", "b1");
  writeFile(b / "deep" / "2.png", "b2");
  writeFile(b / "skip.quorvex", "x");
  writeFile(dir_ / "loose.json", "{}");
  ::chmod(a.c_str(), 0755);
  const std::string target = (dir_ / "out.zip").string();
  Error e = compress::ZipFolders(
      {a.string(), (dir_ / "missing").string(), b.string() + "/", (dir_ / "loose.json").string()}, target);
  ASSERT_TRUE(e.ok()) << e.message();

  auto listing = inspect(target);
  EXPECT_TRUE(listing["bad"].is_null());
  EXPECT_EQ(names(listing), (std::vector<std::string>{"a/", "a/1.png", "b/", "b/1.png", "b/deep/",
                                                      "b/deep/2.png", "loose.json"}));
  for (const auto& entry : listing["entries"]) {
    const std::string name = entry["name"];
    if (name.back() == '/') {
      EXPECT_EQ(entry["method"], 0) << name;  // stored
      EXPECT_EQ(entry["size"], 0) << name;
      EXPECT_EQ(entry["mode"].get<int>() & 0170000, 0040000) << name;
      EXPECT_EQ(entry["dos"].get<int>() & 0x10, 0x10) << name;
    } else {
      EXPECT_EQ(entry["method"], 8) << name;
    }
  }
  EXPECT_EQ(listing["entries"][0]["mode"], 040755);
}

TEST_F(Archives, NothingToPackGivesAValidEmptyArchive) {
  const std::string target = (dir_ / "empty.zip").string();
  ::umask(022);
  ASSERT_TRUE(compress::ZipFolders({(dir_ / "missing").string()}, target).ok());
  EXPECT_EQ(fs::file_size(target), 22u);
  auto listing = inspect(target);
  EXPECT_TRUE(listing["entries"].empty());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A folder holding only earlier archives, and a truncated earlier target, give the same.
  writeFile(dir_ / "only" / "a.quorvex", "x");
  ASSERT_TRUE(compress::ZipFolders({(dir_ / "only").string()}, target).ok());
  EXPECT_EQ(fs::file_size(target), 22u);
}

TEST_F(Archives, PermissionBitsOfTheTarget) {
  ::umask(022);
  writeFile(dir_ / "p" / "1.png", "x");
  const std::string target = (dir_ / "out.zip").string();
  ASSERT_TRUE(compress::ZipFolders({(dir_ / "p").string()}, target).ok());
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Archives, FailuresAreReturned) {
  writeFile(dir_ / "p" / "1.png", "x");
  Error e = compress::ZipFolders({(dir_ / "p").string()}, (dir_ / "no" / "such" / "out.zip").string());
  EXPECT_FALSE(e.ok());

  // A file that cannot be opened stops packing with its path in the message.
  fs::create_symlink(dir_ / "gone.png", dir_ / "p" / "2.png");
  e = compress::ZipFolders({(dir_ / "p").string()}, (dir_ / "out.zip").string());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("2.png"), std::string::npos) << e.message();
}

// A flat archive cannot hold two files of the same name from different sub-folders: packing fails
// and names both instead of keeping only one of them.
TEST_F(Archives, SameNameInTwoSubFoldersFails) {
  fs::path plate = dir_ / "p";
  writeFile(plate / "1.png", "top");
  writeFile(plate / "a" / "x.png", "first");
  writeFile(plate / "b" / "x.png", "second");
  Error e = compress::ZipFolders({plate.string()}, (dir_ / "out.quorvex").string());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find((plate / "a" / "x.png").string()), std::string::npos) << e.message();
  EXPECT_NE(e.message().find((plate / "b" / "x.png").string()), std::string::npos) << e.message();
  // With several sources the names keep their folders and do not meet.
  EXPECT_TRUE(
      compress::ZipFolders({(plate / "a").string(), (plate / "b").string()}, (dir_ / "two.zip").string())
          .ok());
}

TEST_F(Archives, FolderPacksIntoATemporaryArchive) {
  fs::path plate = makePlate("plate");
  auto archive = compress::Folder(plate.string());
  ASSERT_TRUE(archive.ok()) << archive.err.message();
  fs::path path = archive.value;
  EXPECT_EQ(path.parent_path(), core::PrivateTempFolder().value);
  EXPECT_EQ(path.filename().string().rfind("prepared", 0), 0u);
  EXPECT_EQ(names(inspect(path)).size(), 7u);
  core::RemoveTemp(path);

  auto empty = compress::Folder((dir_ / "missing").string());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(inspect(empty.value)["entries"].empty());
  core::RemoveTemp(empty.value);
}

// Files are compressed by several threads a bounded distance ahead of the archive writer: with many
// more files than that distance, of every kind of content, the archive still lists them in walk
// order and each entry inflates to its file's exact bytes.
TEST_F(Archives, ManyFilesKeepTheirOrderAndBytes) {
  fs::path p = dir_ / "many";
  std::map<std::string, std::string> contents;
  uint32_t seed = 12345;
  for (int i = 1; i <= 70; ++i) {
    std::string s;
    switch (i % 5) {
      case 0:
        break;  // empty
      case 1:
        s = std::string(static_cast<size_t>(i) * 5000, 'z');
        break;   // long runs
      case 2: {  // incompressible; one entry larger than the writer's 1 MiB buffer and a few that
                 // make the buffer fill up between an entry's header and its end
        const int n = i == 2 ? (3 << 19) : i % 10 == 7 ? 400000 : 20000 + i;
        for (int k = 0; k < n; ++k) s += static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
        break;
      }
      default:
        s = "layer " + std::to_string(i);
    }
    const std::string name = std::to_string(i) + ".png";
    writeFile(p / name, s);
    contents[name] = s;
  }
  const std::string target = (dir_ / "many.quorvex").string();
  ASSERT_TRUE(compress::ZipFolders({p.string()}, target).ok());
  auto listing = inspect(target);
  EXPECT_TRUE(listing["bad"].is_null());
  std::vector<std::string> want;
  for (const auto& [name, s] : contents) want.push_back(name);  // std::map: byte order, as walked
  EXPECT_EQ(names(listing), want);
  for (const auto& entry : listing["entries"]) {
    const std::string name = entry["name"];
    EXPECT_EQ(entry["method"], 8) << name;
    EXPECT_EQ(entry["size"], contents[name].size()) << name;
    EXPECT_EQ(entry["crc"], crcOf(contents[name])) << name;
  }
}

// A write that fails (here the file size limit) fails the packing, and the target is not left
// looking like a finished archive.
TEST_F(Archives, AFailedWriteIsReportedAndLeavesNoArchive) {
  fs::path p = dir_ / "big";
  uint32_t seed = 99;
  std::string s;
  for (int k = 0; k < 3000000; ++k) s += static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  writeFile(p / "1.png", s);
  const std::string target = (dir_ / "big.quorvex").string();
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error e = compress::ZipFolders({p.string()}, target);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find(target), std::string::npos) << e.message();
  EXPECT_EQ(fs::file_size(target), 0u);
}

// Files compressed by their writers into a spool are copied from it; a file changed after it was
// spooled (same size or not, in place or replaced) is compressed again from its current bytes. The
// archive is the same, byte for byte, as one packed without a spool.
TEST_F(Archives, SpooledStreamsAreCopiedOnlyForUnchangedFiles) {
  struct Case {
    std::string name, spooled, now;  // the bytes given to the spool and the file's bytes at packing
    bool replaced;                   // written anew under the name (another inode) after spooling
    bool taken;
  };
  const std::string runs = std::string(40000, '\x07') + "end";
  const std::vector<Case> cases = {
      {"1.png", runs, runs, false, true},
      {"2.png", "", "", false, true},
      {"3.png", "layer three", "layer THREE", false, false},  // same size, other bytes
      {"4.png", "layer four", "layer four, longer", false, false},
      {"5.png", runs, runs, true, false},  // same bytes, but a new file the spool never saw
      {"6.png", "-", "never spooled", false, false},
  };
  fs::path p = dir_ / "plate";
  compress::Spool spool;
  for (const Case& c : cases) {
    writeFile(p / c.name, c.spooled);
    if (c.name != "6.png") {
      int fd = ::open((p / c.name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      Error e = spool.Put(fd, {reinterpret_cast<const uint8_t*>(c.spooled.data()), c.spooled.size()});
      ::close(fd);
      ASSERT_TRUE(e.ok()) << e.message();
    }
    if (c.replaced) {
      fs::path other = p / (c.name + ".new");
      writeFile(other, c.now);
      fs::rename(other, p / c.name);
    } else if (c.now != c.spooled) {
      writeFile(p / c.name, c.now);
    }
  }
  const std::string spooled = (dir_ / "spooled.quorvex").string(), plain = (dir_ / "plain.quorvex").string();
  ASSERT_TRUE(compress::ZipFolders({p.string()}, spooled, &spool).ok());
  ASSERT_TRUE(compress::ZipFolders({p.string()}, plain).ok());
  size_t taken = 0;
  for (const Case& c : cases) taken += c.taken;
  EXPECT_EQ(spool.Taken(), taken);
  auto listing = inspect(spooled);
  EXPECT_TRUE(listing["bad"].is_null());  // every entry inflates to its CRC
  ASSERT_EQ(listing["entries"].size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& entry = listing["entries"][i];
    EXPECT_EQ(entry["name"], cases[i].name);
    EXPECT_EQ(entry["method"], 8) << cases[i].name;
    EXPECT_EQ(entry["size"], cases[i].now.size()) << cases[i].name;
    EXPECT_EQ(entry["crc"], crcOf(cases[i].now)) << cases[i].name;
  }
  EXPECT_EQ(readFile(spooled), readFile(plain));
}

// Files a spool holds for a folder that is only packed are packed as if they lay there: the archive
// is the same, byte for byte, as one packed from the same files written into the folder (with the
// held files' times and permission bits), in the same walk order among the files that do lie there.
// A held file takes the place of a file of the same name; a held file of a never-packed kind is left
// out; a name in another folder, a second folder of the same name elsewhere and holding a name twice
// are told apart.
TEST_F(Archives, HeldFilesArePackedAsIfTheyLayInTheFolder) {
  const std::string runs = std::string(30000, '\x05') + "tail";
  struct Case {
    std::string name, bytes;
    bool held;
  };
  const std::vector<Case> cases = {
      {"1.png", runs, true},         {"10.png", "ten", false},     {"100.png", runs + "c", true},
      {"2.png", "two (held)", true}, {"3d.png", "preview", false}, {"info.json", "[]", false},
      {"plate.json", "{}", false},   {"20.png", "twenty", true},   {"old.quorvex", "never", true},
  };
  const fs::path heldDir = dir_ / "held" / "plate", diskDir = dir_ / "disk" / "plate";
  fs::create_directories(heldDir);
  compress::Spool spool;
  for (const Case& c : cases) {
    if (!c.held) {
      writeFile(heldDir / c.name, c.bytes);
      continue;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    ASSERT_TRUE(spool.Hold(heldDir.string(), c.name, {data, c.bytes.size()}).ok()) << c.name;
  }
  // Held again with other bytes: the last bytes count. A file lying in the folder under a held name
  // is not packed.
  const std::string again = "two, held again";
  ASSERT_TRUE(
      spool.Hold(heldDir.string(), "2.png", {reinterpret_cast<const uint8_t*>(again.data()), again.size()})
          .ok());
  writeFile(heldDir / "20.png", "lies there, but is held");
  // Names that are not a file of the folder are refused.
  for (const std::string bad : {"", "a/b.png", ".", ".."})
    EXPECT_FALSE(spool.Hold(heldDir.string(), bad, {}).ok()) << bad;
  EXPECT_FALSE(spool.Hold((dir_ / "missing").string(), "1.png", {}).ok());
  EXPECT_TRUE(spool.Holds(heldDir.string(), "1.png"));
  EXPECT_TRUE(spool.Holds(heldDir.string() + "/", "1.png"));  // the folder, however it is named
  EXPECT_FALSE(spool.Holds(heldDir.string(), "10.png"));
  EXPECT_FALSE(spool.Holds(diskDir.string(), "1.png"));

  // The same plate as files, with the held files' times and permission bits.
  struct stat hs;
  ASSERT_EQ(::stat(heldDir.c_str(), &hs), 0);
  const auto held = spool.HeldIn(hs.st_dev, hs.st_ino);
  ASSERT_EQ(held.size(), 5u);
  for (const Case& c : cases) {
    if (c.held) {
      const auto& h = held.at(c.name);
      const std::string bytes = c.name == "2.png" ? again : c.bytes;
      writeFile(diskDir / c.name, bytes, h.mode);
      struct timespec ts[2] = {{h.modified, 0}, {h.modified, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (diskDir / c.name).c_str(), ts, 0), 0);
    } else {
      writeFile(diskDir / c.name, c.bytes);
    }
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(held.at("1.png").mode, 0666 & ~mask);

  const std::string fromHeld = (dir_ / "held.quorvex").string(), fromDisk = (dir_ / "disk.quorvex").string();
  ASSERT_TRUE(compress::ZipFolders({heldDir.string()}, fromHeld, &spool).ok());
  ASSERT_TRUE(compress::ZipFolders({diskDir.string()}, fromDisk).ok());
  EXPECT_EQ(spool.Taken(), 4u);  // 1, 100, 2 and 20: the never-packed one is not read
  auto listing = inspect(fromHeld);
  EXPECT_TRUE(listing["bad"].is_null());
  EXPECT_EQ(names(listing), (std::vector<std::string>{"1.png", "10.png", "100.png", "2.png", "20.png",
                                                      "3d.png", "info.json", "plate.json"}));
  EXPECT_EQ(readFile(fromHeld), readFile(fromDisk));

  // Several sources: the held files keep their folder's name in front.
  const std::string several = (dir_ / "several.quorvex").string();
  ASSERT_TRUE(compress::ZipFolders({heldDir.string(), (dir_ / "disk").string()}, several, &spool).ok());
  auto both = names(inspect(several));
  EXPECT_NE(std::find(both.begin(), both.end(), "plate/1.png"), both.end());
  EXPECT_NE(std::find(both.begin(), both.end(), "plate/2.png"), both.end());
}
