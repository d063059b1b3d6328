// Files and folders: temporary folders and files in this user's private temporary folder, held by a
// lock while they are in use and removed again; reading a small regular file whole; removing a
// tree; the last element of a path.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::core {

// Removes `path` with everything in it; what cannot be removed stays, silently.
void RemoveAll(const std::string& path);

// The last element of a path, as the shell's basename gives it: trailing slashes are left out, an
// empty path gives ".", a path of slashes only gives "/".
std::string BaseName(const std::string& path);

// Reads the whole file at `path`, which must be a regular file (a symbolic link to one will do) of at
// most maxBytes bytes. Anything else (a folder, a FIFO, a device, a larger file) is refused without
// waiting on it or reading it, with a message naming the path.
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);

// Every temporary folder and file of this system lies in one private folder per user,
// "quorvex-<uid>" in the system's temporary folder (TMPDIR, else /tmp): made on first use with mode
// 0700, refused when that name is anything but a folder of this user (a link, another user's). Each
// entry in it is locked (a shared flock) from the moment it is made until it is removed or the
// program ends, so that a program starting meanwhile can tell it from what an ended program left.
Result<std::string> PrivateTempFolder();

// A new folder prefix + six random characters in the private temporary folder, locked, removed with
// everything in it when the value goes unless Release handed it on.
class TempFolder {
 public:
  // Makes the folder. The error names the folder it tried ("mkdir <path>: <reason>") or why there is
  // no private temporary folder ("... temporary folder ...").
  static Result<TempFolder> Make(const std::string& prefix);

  TempFolder() = default;
  ~TempFolder();
  TempFolder(TempFolder&& o) noexcept : path_(o.Release()) {}
  TempFolder& operator=(TempFolder&& o) noexcept;
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Hands the folder on: it is no longer removed here, and Path() is empty. It stays locked until
  // RemoveTemp removes it (or the program ends).
  std::string Release() {
    std::string p = std::move(path_);
    path_.clear();
    return p;
  }

 private:
  std::string path_;
};

// A new empty file prefix + six random characters in the private temporary folder, locked like a
// TempFolder; its owner removes it with RemoveTemp.
Result<std::string> MakeTempFile(const std::string& prefix);

// Removes a temporary folder or file made here with everything in it, then lets go of its lock.
// Any other path is only removed.
void RemoveTemp(const std::string& path);

// A temporary file handed on to another program (the agent's kept plate archive, which the desktop
// application opens and removes): it is named kKeptPrefix + six random characters + a suffix, is
// not locked, and the clean-up at a program's start leaves it alone until it is older than
// kKeptFor, so that whoever took it has the time to use it, and what a program that crashed never
// removed still goes in the end.
inline constexpr std::string_view kKeptPrefix = "kept-";
inline constexpr std::chrono::hours kKeptFor{24};

// Hands on a temporary file made here (MakeTempFile): moves it, in the private temporary folder, to
// a new name kKeptPrefix + six characters + `suffix` (no slash), marks it changed now and lets go of
// its lock. Returns the new path. The file stays where it was (and locked) on failure; anything
// that is not a temporary file of this program is refused.
Result<std::string> KeepTemp(const std::string& path, const std::string& suffix);

// Removes what programs that have ended left in the private temporary folder: folders and files
// (never links) owned by this user, last changed before `started` (a kept file: before `started`
// less kKeptFor), whose lock nobody holds. Never looks outside that folder. Returns the paths it
// removed.
std::vector<std::string> RemoveOrphanedTemporaries(std::chrono::system_clock::time_point started);

}  // namespace qv::core
