/*
 * Makes, locks, hands on and removes entries in a private folder per user, and offers small
 * helpers for paths and whole-file reads. Making an entry takes a shared lock on the folder, locks
 * the new entry and records its descriptor in a map; removing the entry or handing it on takes the
 * descriptor out and closes it, which gives up the lock. The clean-up locks the folder exclusively
 * and takes an old enough entry as abandoned when it can lock that entry exclusively too.
 */
#include "core/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/fd.h"

namespace qv::core {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) {
  return std::strerror(e);
}

// The locks of the temporary entries this program made and has not removed: path → descriptor.
std::mutex heldMu;
std::map<std::string, int> held;  // guarded by heldMu

// Takes over the descriptor: it stays open, and the entry locked, until RemoveTemp or KeepTemp
// closes it.
void hold(const std::string& path, int fd) {
  std::lock_guard lk(heldMu);
  held[path] = fd;
}

int flockRetrying(int fd, int how) {
  int r;
  do {
    r = ::flock(fd, how);
  } while (r != 0 && errno == EINTR);
  return r;
}

bool changedBefore(const timespec& t, std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return std::chrono::system_clock::time_point(
             std::chrono::duration_cast<std::chrono::system_clock::duration>(since)) < when;
}

// The private folder, opened and locked: shared while an entry is made and locked (so that a
// clean-up never sees it unlocked), exclusive while a clean-up decides what to remove.
struct LockedBase {
  std::string path;
  // Closing it lets go of the folder's lock, so a caller must keep this value for as long as it
  // works in the folder.
  FileDescriptor fd{-1};
};

Result<LockedBase> lockBase(int how) {
  auto base = PrivateTempFolder();
  if (!base.ok()) return base.err;
  LockedBase b;
  b.path = base.value;
  b.fd = FileDescriptor(::open(b.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (b.fd.Get() < 0) return Error("open temporary folder " + b.path + ": " + errnoText(errno));
  if (flockRetrying(b.fd.Get(), how) != 0)
    return Error("lock temporary folder " + b.path + ": " + errnoText(errno));
  return b;
}

// A new locked entry prefix + six characters: a folder, or an empty file.
Result<std::string> makeEntry(const std::string& prefix, bool folder) {
  if (prefix.find('/') != std::string::npos) return Error("bad temporary name prefix \"" + prefix + "\"");
  auto base = lockBase(LOCK_SH);
  if (!base.ok()) return base.err;
  // mkdtemp and mkostemp overwrite the six X in place, so tmpl holds the real path afterwards.
  std::string tmpl = base.value.path + "/" + prefix + "XXXXXX";
  int fd = -1;
  if (folder) {
    if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdir " + tmpl + ": " + errnoText(errno));
    fd = ::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Error("open " + tmpl + ": " + errnoText(errno));
  }
  // Covers a failed open of the new folder too: the lock is not tried then, so errno still tells
  // of the open.
  if (fd < 0 || flockRetrying(fd, LOCK_SH) != 0) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    RemoveAll(tmpl);
    return Error("lock " + tmpl + ": " + errnoText(e));
  }
  // Still under the folder's shared lock, which ends when base goes at the return; by then the
  // entry has a lock of its own.
  hold(tmpl, fd);
  return tmpl;
}

}  // namespace

void RemoveAll(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

// For "a/b//", end is 2 (the last character that is not a slash) and the slash before it is at 1,
// so one character from position 2 is taken: "b".
std::string BaseName(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const size_t slash = path.find_last_of('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes) {
  // Non-blocking: opening a FIFO for reading must not wait for a writer.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.Get() < 0) return Error("open " + path + ": " + errnoText(errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Error("stat " + path + ": " + errnoText(errno));
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  const std::string tooLarge = "read " + path + ": larger than " + std::to_string(maxBytes) + " bytes";
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Error(tooLarge);
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    // The reported size is only a first guess, so a full buffer gets more room, up to one byte
    // past the limit. With maxBytes 100, a 100-byte file gets a buffer of 101; if that last byte
    // is filled too, the next round refuses the file. There is thus room at every read, and a
    // result of 0 means the end of the file.
    if (got == data.size()) {
      if (data.size() > maxBytes) return Error(tooLarge);  // it grew while it was read
      data.resize(std::min(maxBytes + 1, data.size() + 4096));
    }
    const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("read " + path + ": " + errnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  return data;
}

Result<std::string> PrivateTempFolder() {
  std::error_code ec;
  const fs::path system = fs::temp_directory_path(ec);
  if (ec) return Error("no temporary folder: " + ec.message());
  const uid_t me = ::geteuid();
  const std::string path = (system / ("quorvex-" + std::to_string(me))).string();
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Error("cannot make the private temporary folder " + path + ": " + errnoText(errno));
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the folder test below instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0)
    return Error("cannot use the private temporary folder " + path + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode))
    return Error("cannot use the private temporary folder " + path + ": it is not a folder");
  if (st.st_uid != me)
    return Error("cannot use the private temporary folder " + path + ": it belongs to another user");
  // The creation mask may have left other bits: nobody else may look in.
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    return Error("cannot use the private temporary folder " + path + ": chmod: " + errnoText(errno));
  return path;
}

Result<TempFolder> TempFolder::Make(const std::string& prefix) {
  auto made = makeEntry(prefix, true);
  if (!made.ok()) return made.err;
  TempFolder f;
  f.path_ = std::move(made.value);
  return f;
}

TempFolder::~TempFolder() {
  RemoveTemp(Release());
}

TempFolder& TempFolder::operator=(TempFolder&& o) noexcept {
  if (this != &o) {
    RemoveTemp(Release());
    path_ = o.Release();
  }
  return *this;
}

Result<std::string> MakeTempFile(const std::string& prefix) {
  return makeEntry(prefix, false);
}

void RemoveTemp(const std::string& path) {
  if (path.empty()) return;
  RemoveAll(path);  // before the lock goes: nobody sees it unlocked
  int fd = -1;
  {
    std::lock_guard lk(heldMu);
    if (auto it = held.find(path); it != held.end()) {
      fd = it->second;
      held.erase(it);
    }
  }
  if (fd >= 0) ::close(fd);
}

Result<std::string> KeepTemp(const std::string& path, const std::string& suffix) {
  if (suffix.find('/') != std::string::npos) return Error("bad kept file suffix \"" + suffix + "\"");
  auto base = lockBase(LOCK_SH);
  if (!base.ok()) return base.err;
  int fd = -1;
  {
    std::lock_guard lk(heldMu);
    // Only looked up here: the entry leaves the map after the rename, so a failure before that
    // leaves the file locked and RemoveTemp still able to unlock it.
    if (auto it = held.find(path); it != held.end()) fd = it->second;
  }
  struct stat st {};
  // The path must be held by this program and lie directly in the private folder; the regular file
  // test rules out a folder made by TempFolder.
  if (fd < 0 || fs::path(path).parent_path() != base.value.path || ::fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode))
    return Error("keep " + path + ": not a temporary file of this program");
  // The new name is taken by a file of its own first (mkostemps), which the rename then replaces:
  // no other entry can be overwritten. The folder's shared lock keeps a clean-up away meanwhile.
  std::string name = base.value.path + "/" + std::string(kKeptPrefix) + "XXXXXX" + suffix;
  FileDescriptor placeholder(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  if (placeholder.Get() < 0) return Error("keep " + path + ": open " + name + ": " + errnoText(errno));
  if (::rename(path.c_str(), name.c_str()) != 0) {
    const int e = errno;
    ::unlink(name.c_str());
    return Error("keep " + path + ": rename to " + name + ": " + errnoText(e));
  }
  ::futimens(fd, nullptr);  // its age counts from now
  {
    std::lock_guard lk(heldMu);
    held.erase(path);
  }
  ::close(fd);
  return name;
}

std::vector<std::string> RemoveOrphanedTemporaries(std::chrono::system_clock::time_point started) {
  std::vector<std::string> removed;
  // What nobody holds is taken (an exclusive lock) while the folder is locked, then removed.
  std::vector<std::pair<std::string, FileDescriptor>> orphans;
  {
    auto base = lockBase(LOCK_EX);
    if (!base.ok()) return removed;
    // closedir closes the descriptor it works on, so it gets a duplicate. Both share one lock,
    // which lasts until base goes as well.
    const int listFd = ::dup(base.value.fd.Get());
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (dir == nullptr) {
      if (listFd >= 0) ::close(listFd);
      return removed;
    }
    const uid_t me = ::geteuid();
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = base.value.path + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
      const bool kept = name.rfind(kKeptPrefix, 0) == 0;
      // With `started` at noon today, an ordinary entry must have changed before noon today, a
      // kept one before noon yesterday.
      if (st.st_uid != me || !changedBefore(st.st_mtim, kept ? started - kKeptFor : started)) continue;
      FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (fd.Get() < 0) continue;
      struct stat opened {};
      // The name may have come to stand for something else between lstat and open; equal device
      // and inode show that the entry checked above is the one now open.
      const bool same =
          ::fstat(fd.Get(), &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
      // Gives up at once when a running program holds its shared lock, this program included,
      // since each open has a lock of its own. The moved descriptor keeps the exclusive lock until
      // the removal is over.
      if (same && ::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) orphans.emplace_back(path, std::move(fd));
    }
    ::closedir(dir);
  }
  // The folder is unlocked by now, so removing a large tree keeps no other program waiting.
  for (auto& [path, fd] : orphans) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) removed.push_back(path);
  }
  return removed;
}

}  // namespace qv::core
