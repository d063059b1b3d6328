// A ZIP archive written entry by entry as its contents come (the SL1 printers' files are ZIP
// archives): each entry's bytes are in memory when it is added, so its local header carries its
// CRC-32 and sizes, and the central directory follows the last entry. Entries are stored (for PNG
// files, compressed already) or Deflate-compressed. Without ZIP64: at most 65534 entries and 4 GiB.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "printfile/outfile.h"

namespace qv::printfile {

class ZipOut {
 public:
  // The archive at `path`, written through an OutFile (complete or not at all).
  static Result<std::unique_ptr<ZipOut>> Create(const std::string& path, std::time_t modified);

  // An entry's contents made ready for the archive: its CRC-32 and size, and its data stored or
  // Deflate-compressed (when that is smaller). Made on any thread, so that large entries are
  // compressed where they are made.
  struct Prepared {
    uint32_t crc = 0, size = 0;
    uint16_t method = 0;  // 0 stored, 8 Deflate
    std::vector<uint8_t> data;
  };
  static Result<Prepared> Prepare(std::span<const uint8_t> bytes, bool deflate);

  // Adds an entry named `name` (a relative path with "/" between folders).
  Error Add(const std::string& name, std::span<const uint8_t> bytes, bool deflate);
  Error Add(const std::string& name, const Prepared& entry);
  // Writes the central directory and gives the archive its name.
  Error Commit();
  uint64_t Size() const { return file_->Size(); }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0, compressed = 0, size = 0, offset = 0;
    uint16_t method = 0;
  };
  ZipOut(std::unique_ptr<OutFile> f, std::time_t modified);

  std::unique_ptr<OutFile> file_;
  uint16_t dosTime_ = 0, dosDate_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace qv::printfile
