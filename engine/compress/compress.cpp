#include "compress/compress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

namespace qv::compress {

namespace {

// Plate layers are PNG files, already compressed: level 1 packs a 1,000-layer plate about twice as
// fast as level 6 for 0.2 % more bytes (measured on a 3840 x 2400 plate).
constexpr uint32_t deflateLevel = 1;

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

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return ".";
  if (path == "/") return path;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool neverPacked(const std::string& path) {
  const std::string base = baseName(path);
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

struct Packer {
  zip_t* za = nullptr;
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
    zip_source_t* src = zip_source_file(za, path.c_str(), 0, 0);
    if (src == nullptr) return zipError("read " + path);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, 0);
    if (idx < 0) {
      zip_source_free(src);
      return zipError("add " + name);
    }
    ++entries;
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, deflateLevel) != 0) {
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
      return addFile(path, several ? name : baseName(path));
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
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
      const std::string childPath = path.back() == '/' ? path + child : path + "/" + child;
      struct stat cst;
      if (::lstat(childPath.c_str(), &cst) != 0) return sysError("lstat", childPath, errno);
      if (Error err = walk(childPath, name + "/" + child, cst)) return err;
    }
    return Ok();
  }
};

}  // namespace

Error ZipFolders(const std::vector<std::string>& sources, const std::string& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return sysError("open", target, errno);
  struct stat tst;
  int rc = ::fstat(fd, &tst);
  ::close(fd);
  if (rc != 0) return sysError("stat", target, errno);

  int zerr = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error e("open " + target + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  Packer p;
  p.za = za;
  p.several = sources.size() > 1;
  p.targetDev = tst.st_dev;
  p.targetIno = tst.st_ino;

  for (const auto& source : sources) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) continue;  // missing sources are skipped
    if (Error e = p.walk(source, baseName(source), st)) {
      zip_discard(za);
      return e;
    }
  }
  if (p.entries == 0) {
    // libzip removes an archive without entries; a printer expects a valid (empty) one.
    zip_discard(za);
    return writeEmptyArchive(target);
  }
  if (zip_close(za) != 0) {
    Error e("write " + target + ": " + zip_strerror(za));
    zip_discard(za);
    return e;
  }
  return Ok();
}

Result<std::string> Folder(const std::string& source) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "preparedXXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return sysError("open", path, errno);
  ::close(fd);
  if (Error e = ZipFolders({source}, path)) {
    ::unlink(path.c_str());
    return e;
  }
  return path;
}

}  // namespace qv::compress
