/*
 * Writes a file under a temporary name and renames it once complete. Create opens it, Append and
 * WriteAt share one write loop, and Commit closes before renaming. Until Commit succeeds, the
 * destructor removes the temporary file, also after a failed close or rename.
 */
#include "printfile/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv::printfile {

namespace {

std::string partialOf(const std::string& path) {
  return path + ".partial";
}

}  // namespace

Result<std::unique_ptr<OutFile>> OutFile::Create(const std::string& path) {
  const std::string partial = partialOf(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Error("cannot write " + path + ": it exists and is not a regular file");
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Error("cannot create " + partial + ": " + std::strerror(errno));
  return std::unique_ptr<OutFile>(new OutFile(path, fd));
}

OutFile::~OutFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(partialOf(path_).c_str());
}

Error OutFile::failed(const std::string& what, int err) {
  return Error("cannot write " + path_ + ": " + what + ": " + std::strerror(err));
}

Error OutFile::Append(std::span<const uint8_t> bytes) {
  if (Error e = WriteAt(size_, bytes)) return e;
  return Ok();
}

Error OutFile::WriteAt(uint64_t offset, std::span<const uint8_t> bytes) {
  if (fd_ < 0) return Error("cannot write " + path_ + ": the file is closed");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and is reported as EIO, since retrying it could loop for
    // ever.
    if (n <= 0) return failed("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Filling in a header at offset 0 must not pull the end back, as Append writes at size_.
  size_ = std::max(size_, offset + bytes.size());
  return Ok();
}

Error OutFile::Commit() {
  if (fd_ < 0) return Error("cannot write " + path_ + ": the file is closed");
  const int fd = fd_;
  // Cleared before the close, so that even when close fails the destructor does not close the same
  // descriptor number again.
  fd_ = -1;
  if (::close(fd) != 0) return failed("close", errno);
  if (std::rename(partialOf(path_).c_str(), path_.c_str()) != 0) return failed("rename", errno);
  committed_ = true;
  return Ok();
}

}  // namespace qv::printfile
