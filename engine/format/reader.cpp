#include "format/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qv::format {

Reader& Reader::operator=(Reader&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    buf_ = std::move(o.buf_);
    pos_ = std::exchange(o.pos_, 0);
    end_ = std::exchange(o.end_, 0);
    eof_ = std::exchange(o.eof_, false);
    err_ = std::move(o.err_);
  }
  return *this;
}

Error Reader::Open(const std::string& path, size_t bufferSize) {
  // Only regular files are read. Opening a FIFO would wait for a writer (for ever, if none comes)
  // and a device may never end: the path is checked first, and opened without waiting in case it
  // was replaced meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("open " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + path + ": not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Close();
  fd_ = fd;
  path_ = path;
  // A file smaller than the buffer gets a buffer of its size: opening a small model (or only
  // peeking at a header) need not clear a whole MiB.
  if (static_cast<uint64_t>(st.st_size) < bufferSize) bufferSize = static_cast<size_t>(st.st_size) + 1;
  buf_.assign(bufferSize < 4096 ? 4096 : bufferSize, 0);
  pos_ = end_ = 0;
  eof_ = false;
  err_ = Error();
  return Error();
}

void Reader::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pos_ = end_ = 0;
  eof_ = true;
}

int64_t Reader::Size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

size_t Reader::fill(size_t want) {
  if (end_ - pos_ >= want || eof_ || fd_ < 0) return end_ - pos_;
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (want > buf_.size()) buf_.resize(want > 2 * buf_.size() ? want : 2 * buf_.size());
  while (end_ < want && !eof_) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
    } else if (n == 0) {
      eof_ = true;
    } else if (errno != EINTR) {
      err_ = Error("read " + path_ + ": " + std::strerror(errno));
      eof_ = true;
    }
  }
  return end_ - pos_;
}

std::string_view Reader::Peek(size_t n) {
  size_t have = fill(n);
  return std::string_view(buf_.data() + pos_, have < n ? have : n);
}

size_t Reader::Read(void* dst, size_t n) {
  size_t done = 0;
  char* out = static_cast<char*>(dst);
  while (done < n) {
    size_t have = fill(1);
    if (have == 0) break;
    size_t take = have < n - done ? have : n - done;
    std::memcpy(out + done, buf_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

bool Reader::ReadLine(std::string_view& line, bool& terminated) {
  size_t scanned = 0;
  for (;;) {
    const char* start = buf_.data() + pos_;
    size_t have = end_ - pos_;
    if (have > scanned) {
      const void* lf = std::memchr(start + scanned, '\n', have - scanned);
      if (lf) {
        size_t len = static_cast<const char*>(lf) - start + 1;
        line = std::string_view(start, len);
        pos_ += len;
        terminated = true;
        return true;
      }
      scanned = have;
    }
    if (eof_ || fd_ < 0) break;
    // No line feed yet: read more (fill grows the buffer when the line fills it).
    if (fill(have + 1) == have) break;
  }
  size_t have = end_ - pos_;
  if (have == 0) return false;
  line = std::string_view(buf_.data() + pos_, have);
  pos_ = end_;
  terminated = false;
  return true;
}

}  // namespace qv::format
