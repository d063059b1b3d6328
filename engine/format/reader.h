// A buffered file reader for the mesh readers: large block reads, zero-copy lines and look-ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::format {

class Reader {
 public:
  static constexpr size_t defaultBuffer = 1 << 20;

  Reader() = default;
  ~Reader() { Close(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&& o) noexcept { *this = std::move(o); }
  Reader& operator=(Reader&& o) noexcept;

  // Opens the regular file at path read-only, never waiting (a FIFO, a device or a folder is refused
  // with "not a regular file"). The error names the path and the system's reason.
  Error Open(const std::string& path, size_t bufferSize = defaultBuffer);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Size of the open file in bytes, or -1 when it is not a regular file or cannot be measured.
  int64_t Size() const;

  // Up to n bytes ahead of the read position, without consuming them; fewer only at the end of the
  // file or after a read error. The view is valid until the next call on the reader.
  std::string_view Peek(size_t n);
  // Consumes n bytes, which must have been returned by Peek.
  void Skip(size_t n) { pos_ += n; }
  // Reads up to n bytes into dst; returns how many were read (fewer only at the end or on error).
  size_t Read(void* dst, size_t n);

  // The next line including its line feed. At the end of the file a last line without a line feed is
  // returned with terminated = false. Returns false when nothing is left. Lines of any length are
  // returned whole. The view is valid until the next call on the reader.
  bool ReadLine(std::string_view& line, bool& terminated);

  // The first read error met, if any.
  const Error& Err() const { return err_; }

 private:
  // Makes at least want bytes available after pos_ (growing the buffer if needed) unless the file ends.
  size_t fill(size_t want);

  int fd_ = -1;
  std::string path_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  Error err_;
};

}  // namespace qv::format
