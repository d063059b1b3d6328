// Files and folders: temporary folders that remove themselves, removing a tree, the last element of
// a path.
#pragma once

#include <string>

#include "core/error.h"

namespace qv::core {

// Removes `path` with everything in it; what cannot be removed stays, silently.
void RemoveAll(const std::string& path);

// The last element of a path, as the shell's basename gives it: trailing slashes are left out, an
// empty path gives ".", a path of slashes only gives "/".
std::string BaseName(const std::string& path);

// A new folder prefix + six random characters in the system's temporary folder, removed with
// everything in it when the value goes unless Release handed it on.
class TempFolder {
 public:
  // Makes the folder. The error names the folder it tried ("mkdir <path>: <reason>").
  static Result<TempFolder> Make(const std::string& prefix);

  TempFolder() = default;
  ~TempFolder() { RemoveAll(Release()); }
  TempFolder(TempFolder&& o) noexcept : path_(o.Release()) {}
  TempFolder& operator=(TempFolder&& o) noexcept {
    if (this != &o) {
      RemoveAll(Release());
      path_ = o.Release();
    }
    return *this;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Hands the folder on: it is no longer removed here, and Path() is empty.
  std::string Release() {
    std::string p = std::move(path_);
    path_.clear();
    return p;
  }

 private:
  std::string path_;
};

}  // namespace qv::core
