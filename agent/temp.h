// The agent's temporary files: the plate folders, archives and mask downloads it keeps in the
// system's temporary folder while a request runs, and what an agent that did not end cleanly (a
// crash, a kill) left there.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qv::agent {

// The name prefixes of the agent's temporary folders and files; each is followed by the six
// characters that make a temporary name unique.
inline constexpr const char* kTempPrefixes[] = {"slicer", "prepared", "mask"};

// Removes what an agent that did not end cleanly left in the system's temporary folder: folders and
// files (never links) named by one of kTempPrefixes and six letters or digits, owned by this user,
// last changed before `started` (the agent's own start), and not held by a running agent
// (TempHold). Returns the paths it removed.
std::vector<std::string> RemoveStaleTemporaries(std::chrono::system_clock::time_point started);

// Holds a shared lock on a temporary folder or file while it lives, so that an agent starting
// meanwhile leaves it alone however long it goes unchanged (a model's plate waiting for the others
// of an advanced plate).
class TempHold {
 public:
  TempHold() = default;
  explicit TempHold(const std::string& path);
  ~TempHold();
  TempHold(TempHold&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TempHold& operator=(TempHold&&) = delete;
  TempHold(const TempHold&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace qv::agent
