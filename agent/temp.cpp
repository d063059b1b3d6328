/*
 * Agents share the temporary folder through advisory locks: TempHold keeps a shared lock on a
 * path, and RemoveStaleTemporaries deletes an entry only after getting the exclusive lock, which
 * is refused while another open file holds a shared one. Before that, entries are filtered by
 * name, type, owner and age, and one that fails a check is skipped.
 */
#include "agent/temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace qv::agent {

namespace {

namespace fs = std::filesystem;

// Whether a name is one of the prefixes followed by six letters or digits.
bool temporaryName(std::string_view name) {
  // With the prefix "mask" a name must have 4 + 6 = 10 characters: "maskA1b2C3" passes,
  // "mask-1b2C3" does not.
  for (std::string_view prefix : kTempPrefixes) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool unique = true;
    for (char c : name.substr(prefix.size())) unique = unique && std::isalnum(static_cast<unsigned char>(c));
    if (unique) return true;
  }
  return false;
}

bool before(const timespec& t, std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  return std::chrono::system_clock::time_point(
             std::chrono::duration_cast<std::chrono::system_clock::duration>(since)) < when;
}

}  // namespace

TempHold::TempHold(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd_ >= 0) ::flock(fd_, LOCK_SH | LOCK_NB);
}

TempHold::~TempHold() {
  // Closing the descriptor also gives up the lock.
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> RemoveStaleTemporaries(std::chrono::system_clock::time_point started) {
  std::vector<std::string> removed;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return removed;
  DIR* dir = ::opendir(base.c_str());
  if (!dir) return removed;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    if (!temporaryName(e->d_name)) continue;
    const std::string path = (base / e->d_name).string();
    struct stat st {};
    // lstat describes a link itself, not its target, so the type check below skips links.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    if (st.st_uid != me || !before(st.st_mtim, started)) continue;
    // A running agent holds a shared lock on what it still uses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat opened {};
    // The name may have come to mean another file since lstat; equal device and inode show that
    // the checks above apply to what was opened.
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    if (same && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The descriptor stays open during the removal, so the exclusive lock is held until it is
      // done.
      fs::remove_all(path, ec);
      if (!ec) removed.push_back(path);
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace qv::agent
