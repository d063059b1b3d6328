// Test helper: what programs left in a temporary folder (the TMPDIR a test gives them). Their entries
// all lie in the user's private folder "quorvex-<uid>" there; the folder itself stays.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::testkit {

// The private folder of this user inside `tmp`.
inline std::filesystem::path PrivateFolderIn(const std::filesystem::path& tmp) {
  return tmp / ("quorvex-" + std::to_string(::geteuid()));
}

// Every entry of `tmp`, and of the private folder in it, except the private folder itself.
inline std::vector<std::string> TemporariesLeft(const std::filesystem::path& tmp) {
  std::vector<std::string> left;
  std::error_code ec;
  const std::filesystem::path own = PrivateFolderIn(tmp);
  for (const auto& e : std::filesystem::directory_iterator(tmp, ec)) {
    if (e.path() != own) left.push_back(e.path().string());
  }
  for (const auto& e : std::filesystem::directory_iterator(own, ec)) left.push_back(e.path().string());
  return left;
}

inline bool NothingTemporaryLeft(const std::filesystem::path& tmp) {
  return TemporariesLeft(tmp).empty();
}

}  // namespace qv::testkit
