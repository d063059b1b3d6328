// A printer file written complete or not at all: it grows under a temporary name beside its final
// path ("<path>.partial") and takes its name only when it is whole, replacing an older file of that
// name; a file never committed is removed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"

namespace qv::printfile {

class OutFile {
 public:
  // Creates "<path>.partial" (truncating one a crashed run left). The folder must exist.
  static Result<std::unique_ptr<OutFile>> Create(const std::string& path);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  // Appends bytes at the end.
  Error Append(std::span<const uint8_t> bytes);
  // Writes bytes at `offset` (below the end written so far), as a header filled in last.
  Error WriteAt(uint64_t offset, std::span<const uint8_t> bytes);
  uint64_t Size() const { return size_; }
  // Closes the file and gives it its name.
  Error Commit();
  const std::string& Path() const { return path_; }

 private:
  OutFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Error failed(const std::string& what, int err);

  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  bool committed_ = false;
};

}  // namespace qv::printfile
