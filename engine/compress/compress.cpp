#include "compress/compress.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fd.h"
#include "core/files.h"
#include "core/trace.h"
#include "pool/pool.h"

namespace qv::compress {

namespace {

// libdeflate's level 2: on the PNG layers of a 1,000-layer 3840 x 2400 plate it takes about 0.7 of
// the time of zlib's level 1 for 1.3 % more bytes (its level 1 is faster still but 6 % larger).
constexpr int deflateLevel = 2;

// Files are read and compressed by a few threads ahead of the archive writer, which copies the
// finished Deflate data in walk order; at most this many files are held compressed at once.
constexpr size_t aheadLimit = 16;

// MS-DOS attribute bits of the external attributes.
constexpr uint32_t msdosReadOnly = 0x01;
constexpr uint32_t msdosDir = 0x10;

// The extra field "UT" (extended timestamp) with the modification time in Unix seconds; unlike the
// DOS time of the entry header it does not depend on the time zone and has one-second resolution.
constexpr uint16_t extTimeID = 0x5455;

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error sysError(const std::string& op, const std::string& path, int e) {
  return Error(op + " " + path + ": " + errnoText(e));
}

bool neverPacked(const std::string& path) {
  const std::string base = core::BaseName(path);
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = base.substr(dot);
  return ext == ".zip" || ext == ".quorvex";
}

// The smallest valid ZIP file: an end-of-central-directory record and nothing else.
Error writeEmptyArchive(const std::string& target) {
  static const unsigned char eocd[22] = {'P', 'K', 5, 6};
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("open", target, errno);
  ssize_t n = ::write(fd, eocd, sizeof eocd);
  int e = errno;
  if (::close(fd) != 0 && n == static_cast<ssize_t>(sizeof eocd)) return sysError("close", target, errno);
  if (n != static_cast<ssize_t>(sizeof eocd)) return sysError("write", target, n < 0 ? e : EIO);
  return Ok();
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The files of one archive, read and Deflate-compressed by worker threads in walk order while
// libzip writes the archive. libzip takes each file's data through a source that reports it as
// already compressed (method, sizes and CRC known), so it copies the bytes instead of compressing
// them again on its single thread. The workers stay at most aheadLimit files ahead of the writer.
class Compressed {
 public:
  struct File {
    std::string path;
    dev_t dev = 0;  // the file that was walked, to find its spooled stream
    ino_t ino = 0;
    std::optional<Spool::Held> held;  // a file the spool holds in place of one on disk
    Compressed* owner = nullptr;
    size_t index = 0;
    // Set by a worker under the lock; `ready` last.
    std::vector<uint8_t> data;  // the raw Deflate stream, dropped once the writer has copied it
    uint64_t size = 0;          // uncompressed bytes
    uint32_t crc = 0;
    int errnum = 0;  // a read failure (errno), 0 when fine
    bool ready = false;
    // The writer's read position.
    size_t pos = 0;
    zip_error_t zerr;
  };

  explicit Compressed(Spool* spool) : spool_(spool) {}
  Compressed(const Compressed&) = delete;
  Compressed& operator=(const Compressed&) = delete;
  ~Compressed() { stop(); }

  // Registers a file to be compressed; the returned record lives as long as this object.
  File& add(const std::string& path, const struct stat& st, std::optional<Spool::Held> held = {}) {
    File& f = files_.emplace_back();
    f.path = path;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.held = std::move(held);
    f.owner = this;
    f.index = files_.size() - 1;
    zip_error_init(&f.zerr);
    return f;
  }

  // Starts the workers once every file is registered.
  void start() {
    if (files_.empty()) return;
    const size_t n = std::clamp<size_t>(pool::Processors(), 1, 4);
    for (size_t i = 0; i < std::min(n, files_.size()); ++i)
      workers_.push_back(pool::Async([this] { work(); }));
  }

  // libzip's source callback for one file.
  static zip_int64_t source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    File& f = *static_cast<File*>(user);
    Compressed& c = *f.owner;
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_STAT: {
        if (!c.wait(f)) {
          zip_error_set(&f.zerr, ZIP_ER_READ, f.errnum);
          return -1;
        }
        if (cmd == ZIP_SOURCE_OPEN) {
          f.pos = 0;
          return 0;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
        st->size = f.size;
        st->comp_size = f.data.size();
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = f.crc;
        return sizeof(*st);
      }
      case ZIP_SOURCE_READ: {
        const size_t n = std::min<size_t>(len, f.data.size() - f.pos);
        std::memcpy(data, f.data.data() + f.pos, n);
        f.pos += n;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        c.done(f);
        return 0;
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&f.zerr, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&f.zerr);
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default:
        zip_error_set(&f.zerr, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  // Waits until the file is compressed; false when it could not be read.
  bool wait(File& f) {
    core::trace::Span waiting("wait packed file", static_cast<int64_t>(f.index));
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return f.ready; });
    return f.errnum == 0;
  }

  // The writer has copied the file: its data goes and a worker may take another file.
  void done(File& f) {
    std::vector<uint8_t> drop;
    {
      std::lock_guard lk(mu_);
      drop.swap(f.data);
      ++copied_;
    }
    changed_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : workers_) t.get();
    workers_.clear();
  }

  void work() {
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> comp(libdeflate_alloc_compressor(deflateLevel));
    std::vector<uint8_t> raw;
    for (;;) {
      File* f = nullptr;
      {
        std::unique_lock lk(mu_);
        // Files are taken in order; one is started only when the writer is close enough behind.
        changed_.wait(lk,
                      [&] { return stopping_ || next_ >= files_.size() || next_ < copied_ + aheadLimit; });
        if (stopping_ || next_ >= files_.size()) return;
        f = &files_[next_++];
      }
      core::trace::Span packing("pack file", static_cast<int64_t>(f->index));
      std::vector<uint8_t> out;
      uint64_t size = 0;
      uint32_t crc = 0;
      if (f->held) {
        // Held by the spool: its stream is the file.
        const int errnum = spool_->ReadHeld(*f->held, out) ? 0 : EIO;
        finish(*f, std::move(out), f->held->stream.size, f->held->stream.crc, errnum);
        continue;
      }
      int errnum = comp ? readAll(f->path, raw) : ENOMEM;
      if (errnum == 0) {
        size = raw.size();
        crc = static_cast<uint32_t>(libdeflate_crc32(0, raw.data(), raw.size()));
      }
      if (errnum == 0 && !(spool_ && spool_->Take(f->dev, f->ino, size, crc, out))) {
        out.resize(libdeflate_deflate_compress_bound(comp.get(), raw.size()));
        out.resize(libdeflate_deflate_compress(comp.get(), raw.data(), raw.size(), out.data(), out.size()));
        if (out.empty() && !raw.empty()) errnum = EIO;
      }
      finish(*f, std::move(out), size, crc, errnum);
    }
  }

  // A worker has the file's stream (or its failure) ready for the writer.
  void finish(File& f, std::vector<uint8_t> out, uint64_t size, uint32_t crc, int errnum) {
    {
      std::lock_guard lk(mu_);
      f.data = std::move(out);
      f.size = size;
      f.crc = crc;
      f.errnum = errnum;
      f.ready = true;
    }
    changed_.notify_all();
  }

  // Reads a whole regular file; returns 0 or the errno of the failure.
  static int readAll(const std::string& path, std::vector<uint8_t>& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
    uint8_t buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return 0;
  }

  Spool* spool_ = nullptr;
  std::deque<File> files_;  // stable addresses: libzip's sources point at them
  std::vector<pool::Future<void>> workers_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t next_ = 0;    // the next file a worker takes
  size_t copied_ = 0;  // files the writer has finished with
  bool stopping_ = false;
};

// The archive file as libzip's output: libzip writes its own files 4 KiB at a time, thousands of
// system calls for a plate, so its output is gathered here and written a MiB at a time. The file is
// the target itself, truncated when writing begins and again when libzip gives up.
class ArchiveOut {
 public:
  explicit ArchiveOut(int fd) : fd_(fd) { zip_error_init(&err_); }
  ~ArchiveOut() { zip_error_fini(&err_); }
  ArchiveOut(const ArchiveOut&) = delete;
  ArchiveOut& operator=(const ArchiveOut&) = delete;

  static zip_int64_t source(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& o = *static_cast<ArchiveOut*>(user);
    switch (cmd) {
      // Reading: the target was truncated, an empty file (ZIP_TRUNCATE never reads it).
      case ZIP_SOURCE_OPEN:
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_READ:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &o.err_);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = 0;
        return sizeof(*st);
      }
      case ZIP_SOURCE_SEEK:
        return zip_source_seek_compute_offset(0, 0, data, len, &o.err_) < 0 ? -1 : 0;
      case ZIP_SOURCE_TELL:
        return 0;
      case ZIP_SOURCE_BEGIN_WRITE:
        o.buf_.clear();
        o.buf_.reserve(kBuffer);
        o.bufStart_ = o.pos_ = o.end_ = 0;
        return o.truncate(0);
      case ZIP_SOURCE_WRITE:
        return o.write(static_cast<const uint8_t*>(data), len);
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(o.pos_);
      case ZIP_SOURCE_SEEK_WRITE: {
        const zip_int64_t at = zip_source_seek_compute_offset(o.pos_, o.end_, data, len, &o.err_);
        if (at < 0) return -1;
        o.pos_ = static_cast<uint64_t>(at);
        return 0;
      }
      case ZIP_SOURCE_COMMIT_WRITE:
        if (o.flush() < 0) return -1;
        return o.truncate(o.end_);
      case ZIP_SOURCE_ROLLBACK_WRITE:
        o.buf_.clear();
        return o.truncate(0);
      case ZIP_SOURCE_REMOVE:
        return o.truncate(0);
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&o.err_, data, len);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:
        zip_error_set(&o.err_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  static constexpr size_t kBuffer = size_t{1} << 20;

  zip_int64_t write(const uint8_t* p, zip_uint64_t n) {
    // The buffer holds the file's bytes from bufStart_ on. libzip goes back to each entry's local
    // header once the entry is written: such a rewrite inside the buffer stays there.
    if (pos_ < bufStart_ || pos_ > bufStart_ + buf_.size() || pos_ - bufStart_ + n > kBuffer) {
      if (flush() < 0) return -1;
      bufStart_ = pos_;
      if (n >= kBuffer) {
        if (put(p, n, pos_) < 0) return -1;
        advance(n);
        bufStart_ = pos_;
        return static_cast<zip_int64_t>(n);
      }
    }
    const size_t off = pos_ - bufStart_;
    if (off + n > buf_.size()) buf_.resize(off + n);
    std::memcpy(buf_.data() + off, p, n);
    advance(n);
    return static_cast<zip_int64_t>(n);
  }

  void advance(uint64_t n) {
    pos_ += n;
    end_ = std::max(end_, pos_);
  }

  int flush() {
    if (buf_.empty()) return 0;
    const int rc = put(buf_.data(), buf_.size(), bufStart_);
    bufStart_ += buf_.size();
    buf_.clear();
    return rc;
  }

  int put(const uint8_t* p, size_t n, uint64_t at) {
    core::trace::Span writing("archive write");
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        zip_error_set(&err_, ZIP_ER_WRITE, w < 0 ? errno : EIO);
        return -1;
      }
      done += static_cast<size_t>(w);
    }
    return 0;
  }

  int truncate(uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      zip_error_set(&err_, ZIP_ER_WRITE, errno);
      return -1;
    }
    return 0;
  }

  int fd_;
  zip_error_t err_;
  std::vector<uint8_t> buf_;
  uint64_t bufStart_ = 0, pos_ = 0, end_ = 0;
};

struct Packer {
  zip_t* za = nullptr;
  Compressed* compressed = nullptr;
  Spool* spool = nullptr;
  bool several = false;
  size_t entries = 0;
  dev_t targetDev = 0;  // the archive itself is never packed into itself
  ino_t targetIno = 0;
  std::map<std::string, std::string> packed;  // entry name → the file stored under it

  Error zipError(const std::string& what) const { return Error(what + ": " + zip_strerror(za)); }

  Error header(zip_int64_t idx, const std::string& name, const struct stat& st) {
    uint32_t mode = st.st_mode & (S_IFMT | 07777);
    uint32_t attrs = mode << 16;
    if (S_ISDIR(st.st_mode)) attrs |= msdosDir;
    if ((st.st_mode & S_IWUSR) == 0) attrs |= msdosReadOnly;
    const auto i = static_cast<zip_uint64_t>(idx);
    if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, attrs) != 0 ||
        zip_file_set_mtime(za, i, st.st_mtime, 0) != 0) {
      return zipError("header " + name);
    }
    if (st.st_mtime >= 0 && st.st_mtime <= 0xFFFFFFFFLL) {
      const auto t = static_cast<uint32_t>(st.st_mtime);
      const zip_uint8_t ut[5] = {1, static_cast<zip_uint8_t>(t), static_cast<zip_uint8_t>(t >> 8),
                                 static_cast<zip_uint8_t>(t >> 16), static_cast<zip_uint8_t>(t >> 24)};
      if (zip_file_extra_field_set(za, i, extTimeID, ZIP_EXTRA_FIELD_NEW, ut, sizeof ut,
                                   ZIP_FL_LOCAL | ZIP_FL_CENTRAL) != 0) {
        return zipError("header " + name);
      }
    }
    return Ok();
  }

  Error addDir(const std::string& name, const struct stat& st) {
    zip_int64_t idx = zip_dir_add(za, (name + "/").c_str(), 0);
    if (idx < 0) return zipError("add " + name + "/");
    ++entries;
    return header(idx, name + "/", st);
  }

  Error addFile(const std::string& path, const std::string& name) {
    // Opened here so that an unreadable file stops packing at its place in the walk; the bytes
    // themselves are read and compressed when the archive is written.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return sysError("open", path, errno);
    struct stat st;
    int rc = ::fstat(fd, &st);
    int e = errno;
    ::close(fd);
    if (rc != 0) return sysError("stat", path, e);
    if (S_ISDIR(st.st_mode)) return sysError("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
    if (st.st_dev == targetDev && st.st_ino == targetIno) return Ok();

    // A flat archive stores files of different sub-folders under their base names: two with the
    // same name cannot both go in, and dropping one silently would lose part of the plate.
    auto [at, added] = packed.emplace(name, path);
    if (!added) {
      return Error("two files would be stored as " + name + " in the archive: " + at->second + " and " +
                   path);
    }
    return addEntry(path, name, st, {});
  }

  // A file the spool holds for its folder, packed as that folder's regular file.
  Error addHeld(const std::string& path, const std::string& name, const Spool::Held& held) {
    struct stat st {};
    st.st_mode = S_IFREG | held.mode;
    st.st_mtime = held.modified;
    st.st_size = static_cast<off_t>(held.stream.size);
    auto [at, added] = packed.emplace(name, path);
    if (!added) {
      return Error("two files would be stored as " + name + " in the archive: " + at->second + " and " +
                   path);
    }
    return addEntry(path, name, st, held);
  }

  Error addEntry(const std::string& path, const std::string& name, const struct stat& st,
                 std::optional<Spool::Held> held) {
    zip_source_t* src =
        zip_source_function(za, &Compressed::source, &compressed->add(path, st, std::move(held)));
    if (src == nullptr) return zipError("read " + path);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
    if (idx < 0) {
      zip_source_free(src);
      return zipError("add " + name);
    }
    ++entries;
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE,
                                 static_cast<zip_uint32_t>(deflateLevel)) != 0) {
      return zipError("compress " + name);
    }
    return header(idx, name, st);
  }

  // Depth first, names in byte order; `name` is the entry name of `path` when several sources
  // are packed.
  Error walk(const std::string& path, const std::string& name, const struct stat& st) {
    const bool skip = neverPacked(path);
    if (!S_ISDIR(st.st_mode)) {
      if (skip) return Ok();
      return addFile(path, several ? name : core::BaseName(path));
    }
    if (several && !skip) {
      if (Error e = addDir(name, st)) return e;
    }
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return sysError("open", path, errno);
    std::vector<std::string> children;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string child = d->d_name;
      if (child != "." && child != "..") children.push_back(std::move(child));
      errno = 0;
    }
    int e = errno;
    ::closedir(dir);
    if (e != 0) return sysError("readdirent", path, e);
    // Files the spool holds for this folder take their places in the walk as if they lay here.
    const std::map<std::string, Spool::Held> held =
        spool ? spool->HeldIn(st.st_dev, st.st_ino) : std::map<std::string, Spool::Held>{};
    for (const auto& h : held) children.push_back(h.first);
    std::sort(children.begin(), children.end());
    children.erase(std::unique(children.begin(), children.end()), children.end());
    for (const auto& child : children) {
      const std::string childPath = path.back() == '/' ? path + child : path + "/" + child;
      if (auto h = held.find(child); h != held.end()) {
        if (neverPacked(childPath)) continue;
        if (Error err = addHeld(childPath, several ? name + "/" + child : child, h->second)) return err;
        continue;
      }
      struct stat cst;
      if (::lstat(childPath.c_str(), &cst) != 0) return sysError("lstat", childPath, errno);
      if (Error err = walk(childPath, name + "/" + child, cst)) return err;
    }
    return Ok();
  }
};

// The process's file creation mask, read without changing it (umask() would, for a moment, for
// every thread). 022 where the system does not tell.
mode_t creationMask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 022;
  char line[256];
  unsigned mask = 022;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(f);
  return static_cast<mode_t>(mask & 0777);
}

// An unlinked temporary file for a spool in the private temporary folder, or -1 (errno set).
int openSpoolFile() {
  auto base = core::PrivateTempFolder();
  if (!base.ok()) {
    errno = EACCES;
    return -1;
  }
  const std::string& dir = base.value;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string path = dir + "/spoolXXXXXX";
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
  for (libdeflate_compressor* c : idle_) libdeflate_free_compressor(c);
}

Result<Spool::Stream> Spool::store(std::span<const uint8_t> bytes) {
  // The spool file is opened first: without one the compression would be wasted. Compressors are
  // kept between files (writers may be short-lived threads).
  libdeflate_compressor* comp = nullptr;
  std::vector<uint8_t> out;  // kept between files as well: a file's stream is as large as the last
  {
    std::lock_guard lk(mu_);
    if (fd_ < 0 && !broken_) {
      fd_ = openSpoolFile();
      broken_ = fd_ < 0;
    }
    if (broken_) return Error("spool: no temporary file");
    if (!idle_.empty()) {
      comp = idle_.back();
      idle_.pop_back();
    }
    if (!outs_.empty()) {
      out = std::move(outs_.back());
      outs_.pop_back();
    }
  }
  if (comp == nullptr) comp = libdeflate_alloc_compressor(deflateLevel);
  if (comp == nullptr) return Error("spool: out of memory");
  // Hands the compressor and the buffer back on every way out.
  struct Back {
    Spool& s;
    libdeflate_compressor* comp;
    std::vector<uint8_t>& out;
    ~Back() {
      std::lock_guard lk(s.mu_);
      s.idle_.push_back(comp);
      s.outs_.push_back(std::move(out));
    }
  } back{*this, comp, out};
  core::trace::Span spooling("spool");
  // Layer files shrink to well under three quarters: the stream is made in a buffer of that size, and
  // only a file that does not shrink so is compressed again into one of the worst case's size.
  out.resize(bytes.size() / 4 * 3 + 4096);
  size_t n = libdeflate_deflate_compress(comp, bytes.data(), bytes.size(), out.data(), out.size());
  if (n == 0) {
    out.resize(libdeflate_deflate_compress_bound(comp, bytes.size()));
    n = libdeflate_deflate_compress(comp, bytes.data(), bytes.size(), out.data(), out.size());
  }
  if (n == 0) return Error("spool: compression failed");
  Stream s{0, n, bytes.size(), static_cast<uint32_t>(libdeflate_crc32(0, bytes.data(), bytes.size()))};
  int spool = -1;
  {
    std::lock_guard lk(mu_);
    s.offset = end_;
    end_ += n;
    spool = fd_;
  }
  for (size_t done = 0; done < n;) {
    const ssize_t w = ::pwrite(spool, out.data() + done, n - done, static_cast<off_t>(s.offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int e = w < 0 ? errno : EIO;
      std::lock_guard lk(mu_);
      broken_ = true;  // a full disk stays full: later files are packed the usual way
      return Error("spool: write: " + errnoText(e));
    }
    done += static_cast<size_t>(w);
  }
  return s;
}

Error Spool::Put(int fd, std::span<const uint8_t> bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Error("spool: stat: " + errnoText(errno));
  if (static_cast<uint64_t>(st.st_size) != bytes.size())
    return Error("spool: the file is not the bytes given");
  auto s = store(bytes);
  if (!s.ok()) return s.err;
  std::lock_guard lk(mu_);
  streams_[Key{st.st_dev, st.st_ino}] = s.value;
  return Ok();
}

Error Spool::Hold(const std::string& folder, const std::string& name, std::span<const uint8_t> bytes) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return Error("spool: not a file name: " + name);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return Error("spool: " + folder + ": " + errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error("spool: not a folder: " + folder);
  auto s = store(bytes);
  if (!s.ok()) return s.err;
  std::lock_guard lk(mu_);
  if (heldMode_ == 0) heldMode_ = 0666 & ~creationMask();
  held_[Key{st.st_dev, st.st_ino}][name] = Held{s.value, std::time(nullptr), heldMode_};
  return Ok();
}

bool Spool::Holds(const std::string& folder, const std::string& name) const {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return false;
  std::lock_guard lk(mu_);
  auto it = held_.find(Key{st.st_dev, st.st_ino});
  return it != held_.end() && it->second.count(name) > 0;
}

std::set<std::string> Spool::HeldNames(const std::string& folder) const {
  std::set<std::string> names;
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return names;
  std::lock_guard lk(mu_);
  auto it = held_.find(Key{st.st_dev, st.st_ino});
  if (it == held_.end()) return names;
  for (const auto& h : it->second) names.insert(names.end(), h.first);
  return names;
}

std::map<std::string, Spool::Held> Spool::HeldIn(dev_t dev, ino_t ino) const {
  std::lock_guard lk(mu_);
  auto it = held_.find(Key{dev, ino});
  return it == held_.end() ? std::map<std::string, Held>{} : it->second;
}

bool Spool::ReadHeld(const Held& held, std::vector<uint8_t>& out) {
  if (!read(held.stream, out)) return false;
  std::lock_guard lk(mu_);
  ++taken_;
  return true;
}

bool Spool::read(const Stream& s, std::vector<uint8_t>& out) {
  int spool = -1;
  {
    std::lock_guard lk(mu_);
    spool = fd_;
  }
  out.resize(s.compressed);
  for (size_t done = 0; done < out.size();) {
    const ssize_t r =
        ::pread(spool, out.data() + done, out.size() - done, static_cast<off_t>(s.offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool Spool::Take(dev_t dev, ino_t ino, uint64_t size, uint32_t crc, std::vector<uint8_t>& out) {
  Stream s;
  {
    std::lock_guard lk(mu_);
    auto it = streams_.find(Key{dev, ino});
    if (it == streams_.end() || it->second.size != size || it->second.crc != crc) return false;
    s = it->second;
  }
  if (!read(s, out)) return false;
  std::lock_guard lk(mu_);
  ++taken_;
  return true;
}

size_t Spool::Taken() const {
  std::lock_guard lk(mu_);
  return taken_;
}

Error ZipFolders(const std::vector<std::string>& sources, const std::string& target, Spool* spool) {
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("open", target, errno);
  core::FileDescriptor file(fd);
  struct stat tst;
  if (::fstat(fd, &tst) != 0) return sysError("stat", target, errno);

  ArchiveOut out(fd);
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* dst = zip_source_function_create(&ArchiveOut::source, &out, &ze);
  zip_t* za = dst ? zip_open_from_source(dst, ZIP_CREATE | ZIP_TRUNCATE, &ze) : nullptr;
  if (za == nullptr) {
    if (dst) zip_source_free(dst);
    Error e("open " + target + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  zip_error_fini(&ze);
  Compressed compressed(spool);  // outlives za: its sources point into it
  Packer p;
  p.za = za;
  p.compressed = &compressed;
  p.spool = spool;
  p.several = sources.size() > 1;
  p.targetDev = tst.st_dev;
  p.targetIno = tst.st_ino;

  for (const auto& source : sources) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) continue;  // missing sources are skipped
    core::trace::Span walking("pack walk");
    if (Error e = p.walk(source, core::BaseName(source), st)) {
      zip_discard(za);
      return e;
    }
  }
  if (p.entries == 0) {
    // A printer expects a valid (empty) archive where libzip would write nothing.
    zip_discard(za);
    return writeEmptyArchive(target);
  }
  compressed.start();
  core::trace::Span writing("pack write");
  if (zip_close(za) != 0) {
    Error e("write " + target + ": " + zip_strerror(za));
    zip_discard(za);
    return e;
  }
  if (file.Close() != 0) return sysError("close", target, errno);
  return Ok();
}

Result<std::string> Folder(const std::string& source, Spool* spool) {
  auto made = core::MakeTempFile("prepared");
  if (!made.ok()) return made.err;
  if (Error e = ZipFolders({source}, made.value, spool)) {
    core::RemoveTemp(made.value);
    return e;
  }
  return made.value;
}

}  // namespace qv::compress
