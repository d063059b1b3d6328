/*
 * Filesystem helpers built on error codes and errno; a folder created by Make is later deleted
 * through RemoveAll.
 */
#include "core/files.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qv::core {

void RemoveAll(const std::string& path) {
  // A released or moved-from TempFolder has an empty path, so its destructor stops here.
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string BaseName(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  // For "/a/b//" end is 3 and slash is 2, which gives "b".
  const size_t slash = path.find_last_of('/', end);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

Result<TempFolder> TempFolder::Make(const std::string& prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error("no temporary folder: " + ec.message());
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdir " + tmpl + ": " + std::strerror(errno));
  TempFolder f;
  f.path_ = std::move(tmpl);
  return f;
}

}  // namespace qv::core
