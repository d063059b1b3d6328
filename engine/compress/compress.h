// Packing folders into ZIP archives: a plate folder becomes the ".quorvex" archive that is
// uploaded to a printer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"

struct libdeflate_compressor;

namespace qv::compress {

// Deflate streams of files compressed ahead of packing by the threads that write them, so that
// packing only copies them into the archive. The streams are kept in an unlinked temporary file
// (memory holds only an index). Files are known by device and inode; the packer takes a stream only
// when the file still has the size and CRC-32 it had when it was spooled, and compresses the file
// itself otherwise (a file rewritten later, a spool that could not be written).
class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Compresses `bytes`, the whole content just written to the open file `fd`, and keeps the stream
  // for that file. Safe from any thread.
  Error Put(int fd, std::span<const uint8_t> bytes);

  struct Stream {
    uint64_t offset = 0, compressed = 0;  // where the Deflate stream lies in the spool file
    uint64_t size = 0;                    // bytes of the file
    uint32_t crc = 0;                     // CRC-32 of the file
  };
  // Reads the stream spooled for a file into `out`, given the file's current size and CRC-32; false
  // when none is spooled for these contents. Safe from any thread.
  bool Take(dev_t dev, ino_t ino, uint64_t size, uint32_t crc, std::vector<uint8_t>& out);
  // How many streams Take (and ReadHeld) have handed out.
  size_t Taken() const;

  // Keeps `bytes` as the file `name` of the existing folder `folder`, a folder that is only packed:
  // nothing is written there, the spool holds the file's Deflate stream, and ZipFolders packs it as
  // a regular file of that folder (permission bits 0666 less the creation mask, modified when it was
  // held), in place of a file of the same name that lies there. Holding a name again replaces the
  // earlier bytes. On failure nothing is held, and the caller writes the file itself. Safe from any
  // thread.
  Error Hold(const std::string& folder, const std::string& name, std::span<const uint8_t> bytes);
  // Whether the file `name` of `folder` is held.
  bool Holds(const std::string& folder, const std::string& name) const;
  // The names of the files held for `folder`.
  std::set<std::string> HeldNames(const std::string& folder) const;

  struct Held {
    Stream stream;
    time_t modified = 0;
    mode_t mode = 0;  // permission bits
  };
  // The files held for the folder (device and inode), by name.
  std::map<std::string, Held> HeldIn(dev_t dev, ino_t ino) const;
  // Reads a held file's Deflate stream into `out`; false when the spool file cannot be read.
  bool ReadHeld(const Held& held, std::vector<uint8_t>& out);

 private:
  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<uint64_t>()(k.ino * 31 + k.dev); }
  };
  // Compresses `bytes` into the spool file; the stream's place and the bytes' size and CRC-32.
  Result<Stream> store(std::span<const uint8_t> bytes);
  bool read(const Stream& s, std::vector<uint8_t>& out);

  mutable std::mutex mu_;
  int fd_ = -1;  // the unlinked spool file, opened by the first Put or Hold
  bool broken_ = false;
  uint64_t end_ = 0;
  size_t taken_ = 0;
  std::vector<libdeflate_compressor*> idle_;  // compressors between files
  std::vector<std::vector<uint8_t>> outs_;    // their output buffers between files
  std::unordered_map<Key, Stream, KeyHash> streams_;
  std::unordered_map<Key, std::map<std::string, Held>, KeyHash> held_;  // by folder, then name
  mode_t heldMode_ = 0;  // 0666 less the creation mask, read at the first Hold
};

// Packs `source` (a folder or a file) into a new temporary file "prepared…" in the private temporary
// folder (core::MakeTempFile: locked while it is in use) and returns its path; the caller removes it
// with core::RemoveTemp. On failure nothing is left behind.
Result<std::string> Folder(const std::string& source, Spool* spool = nullptr);

// Packs the sources, in order, into a new archive at `target` (created or truncated, permission
// bits 0666 before the creation mask). Files are Deflate entries carrying their modification time
// and permission bits; files ending in ".zip" or ".quorvex" are never packed, at any depth.
//  - One source: every file is stored flat under its base name, without directory entries; two
//    files of the same base name (in different sub-folders) fail the packing.
//  - Several sources: a folder's entries are its base name followed by the path below it, with a
//    directory entry ("name/") for each folder; a single file is stored under its base name.
// Sources that do not exist are skipped (no source at all gives a valid empty archive). The first
// failure (an unreadable folder or file, writing the archive) is returned and packing stops there;
// the target is then left empty.
// Entries whose files `spool` holds (see Spool) are copied from it instead of compressed again.
Error ZipFolders(const std::vector<std::string>& sources, const std::string& target, Spool* spool = nullptr);

}  // namespace qv::compress
