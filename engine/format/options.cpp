#include "format/options.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

namespace qv::format {

namespace {
constexpr auto pollInterval = std::chrono::milliseconds(200);
}

// A kill ends the wait as well: Kill waits for the slicing task to leave SliceRender, so a paused
// job that ignored the kill would block both sides for ever.
void Control::PauseEnforce() const {
  while (PauseKey.load() == 1 && !KillKey.load()) std::this_thread::sleep_for(pollInterval);
}

void Control::Kill() {
  KillKey = true;
  while (Running.load()) std::this_thread::sleep_for(pollInterval);
}

int64_t FileSize(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return 0;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  return static_cast<int64_t>(size);
}

}  // namespace qv::format
