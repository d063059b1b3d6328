/*
 * Opens and reads files through one descriptor, so that the kind and size checks and the later
 * reads concern the same open file. Both readers open through OpenRegularFile, fill a buffer with
 * readUpTo and close the descriptor themselves. A failure puts text in *error; success leaves
 * *error as it was, so a caller that must tell an empty file from a failed read has to clear it
 * first.
 */
#include "studio/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <limits>

namespace qv::studio {

namespace {

QString shown(const QString& path) {
  return QFileInfo(path).fileName().isEmpty() ? path : QFileInfo(path).fileName();
}

// Reads up to n bytes; false when the file could not be read.
bool readUpTo(int fd, char* out, qint64 n, qint64* got) {
  *got = 0;
  while (*got < n) {
    const ssize_t r = ::read(fd, out + *got, size_t(n - *got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // End of file before n bytes counts as success; *got tells how much of the buffer is filled.
    if (r == 0) break;
    *got += r;
  }
  return true;
}

}  // namespace

int OpenRegularFile(const QString& path, qint64 maxBytes, QString* error, qint64* size) {
  const QByteArray name = QFile::encodeName(path);
  // Without O_NONBLOCK the open of a FIFO that has no writer would wait here, before fstat could
  // refuse it.
  const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = QStringLiteral("%1: %2").arg(shown(path), QString::fromLocal8Bit(std::strerror(errno)));
    return -1;
  }
  struct stat st = {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = QStringLiteral("%1 is not a regular file").arg(shown(path));
    return -1;
  }
  if (st.st_size > maxBytes) {
    ::close(fd);
    *error = QStringLiteral("%1 is larger than %2 MB").arg(shown(path)).arg(maxBytes / (1 << 20));
    return -1;
  }
  // Reads of a regular file never wait; blocking mode again for what follows.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (size) *size = st.st_size;
  return fd;
}

QByteArray ReadRegularFile(const QString& path, qint64 maxBytes, QString* error) {
  qint64 size = 0;
  const int fd = OpenRegularFile(path, maxBytes, error, &size);
  if (fd < 0) return {};
  // The size read back is what counts (the file may change meanwhile); one byte more shows growth.
  QByteArray bytes(int(size + 1), Qt::Uninitialized);
  qint64 got = 0;
  const bool ok = readUpTo(fd, bytes.data(), size + 1, &got);
  ::close(fd);
  if (!ok) {
    *error = QStringLiteral("%1 cannot be read").arg(shown(path));
    return {};
  }
  // For a file of 10 bytes, 11 are asked for: 11 read means it grew, while 10 or fewer are
  // accepted and the array is cut to that length.
  if (got > size) {
    *error = QStringLiteral("%1 changed while it was read").arg(shown(path));
    return {};
  }
  bytes.truncate(int(got));
  return bytes;
}

QByteArray ReadFileHead(const QString& path, qint64 n, QString* error) {
  // The file's length does not matter here, since at most n bytes are held.
  const int fd = OpenRegularFile(path, std::numeric_limits<qint64>::max(), error);
  if (fd < 0) return {};
  QByteArray bytes(int(n), Qt::Uninitialized);
  qint64 got = 0;
  const bool ok = readUpTo(fd, bytes.data(), n, &got);
  ::close(fd);
  if (!ok) {
    *error = QStringLiteral("%1 cannot be read").arg(shown(path));
    return {};
  }
  bytes.truncate(int(got));
  return bytes;
}

}  // namespace qv::studio
