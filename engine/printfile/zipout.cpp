/*
 * Builds a ZIP archive front to back, without going back to patch a header. Prepare computes
 * checksum, size and data in memory; Add writes them behind a local header and notes the entry in
 * entries_, from which Commit writes the central directory. Prepare uses no shared state and can
 * run on many threads, but Add and Commit change file_ and entries_ without a lock, so their calls
 * must come one at a time, with Commit last.
 */
#include "printfile/zipout.h"

#include <libdeflate.h>

#include <limits>

namespace qv::printfile {

namespace {

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();
// One below 0xffff, which the format reserves in the count field to point to ZIP64.
constexpr size_t kMaxEntries = 0xfffe;

void le16(std::vector<uint8_t>& o, uint16_t v) {
  o.push_back(static_cast<uint8_t>(v));
  o.push_back(static_cast<uint8_t>(v >> 8));
}
void le32(std::vector<uint8_t>& o, uint32_t v) {
  for (int s = 0; s < 32; s += 8) o.push_back(static_cast<uint8_t>(v >> s));
}

// General purpose flags: bit 11 when the name is UTF-8 beyond ASCII.
uint16_t flagsFor(const std::string& name) {
  for (unsigned char c : name)
    if (c >= 0x80) return 0x0800;
  return 0;
}

}  // namespace

ZipOut::ZipOut(std::unique_ptr<OutFile> f, std::time_t modified) : file_(std::move(f)) {
  std::tm t{};
  localtime_r(&modified, &t);
  if (t.tm_year < 80) {  // DOS dates start in 1980
    t = std::tm{};
    t.tm_mday = 1;
    t.tm_year = 80;
  }
  // Seconds are kept in steps of two: 13:45:31 stores 15 and reads back as 13:45:30.
  dosTime_ = static_cast<uint16_t>(t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec / 2);
  dosDate_ = static_cast<uint16_t>((t.tm_year - 80) << 9 | (t.tm_mon + 1) << 5 | t.tm_mday);
}

Result<std::unique_ptr<ZipOut>> ZipOut::Create(const std::string& path, std::time_t modified) {
  auto f = OutFile::Create(path);
  if (!f.ok()) return f.err;
  return std::unique_ptr<ZipOut>(new ZipOut(std::move(f.value), modified));
}

Result<ZipOut::Prepared> ZipOut::Prepare(std::span<const uint8_t> bytes, bool deflate) {
  if (bytes.size() > kMax32) return Error("an archive entry of more than 4 GiB");
  Prepared p;
  p.crc = libdeflate_crc32(0, bytes.data(), bytes.size());
  p.size = static_cast<uint32_t>(bytes.size());
  if (deflate && !bytes.empty()) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(6);
    if (!c) return Error("cannot make a compressor");
    // With room for the worst case, compression cannot fail for lack of space.
    p.data.resize(libdeflate_deflate_compress_bound(c, bytes.size()));
    const size_t n = libdeflate_deflate_compress(c, bytes.data(), bytes.size(), p.data.data(), p.data.size());
    libdeflate_free_compressor(c);
    // Data that does not shrink is stored instead: the assignment below overwrites the buffer and
    // method stays 0.
    if (n > 0 && n < bytes.size()) {
      p.data.resize(n);
      p.method = 8;
      return p;
    }
  }
  p.data.assign(bytes.begin(), bytes.end());
  return p;
}

Error ZipOut::Add(const std::string& name, std::span<const uint8_t> bytes, bool deflate) {
  auto p = Prepare(bytes, deflate);
  if (!p.ok()) return p.err;
  return Add(name, p.value);
}

Error ZipOut::Add(const std::string& name, const Prepared& p) {
  if (name.empty() || name.size() > 0xffff || name.front() == '/')
    return Error("archive entry name \"" + name + "\" is not usable");
  if (entries_.size() >= kMaxEntries) return Error("an archive holds at most 65534 entries");
  // 30 bytes is the fixed part of the local header, before the name.
  if (file_->Size() + 30 + name.size() + p.data.size() > kMax32) return Error("the archive would pass 4 GiB");
  // The offset is taken before anything is appended, because the directory must point at the local
  // header.
  Entry e{name,    p.crc, static_cast<uint32_t>(p.data.size()), p.size, static_cast<uint32_t>(file_->Size()),
          p.method};
  std::vector<uint8_t> h;
  le32(h, 0x04034b50);
  le16(h, 20);  // version needed: 2.0
  le16(h, flagsFor(name));
  le16(h, e.method);
  le16(h, dosTime_);
  le16(h, dosDate_);
  le32(h, e.crc);
  le32(h, e.compressed);
  le32(h, e.size);
  le16(h, static_cast<uint16_t>(name.size()));
  le16(h, 0);
  h.insert(h.end(), name.begin(), name.end());
  if (Error err = file_->Append(h)) return err;
  if (Error err = file_->Append(p.data)) return err;
  // Noted only after both writes succeed, so the directory never lists an entry whose write
  // failed.
  entries_.push_back(std::move(e));
  return Ok();
}

Error ZipOut::Commit() {
  std::vector<uint8_t> d;
  const uint64_t start = file_->Size();
  for (const Entry& e : entries_) {
    le32(d, 0x02014b50);
    le16(d, 3 << 8 | 20);  // made by: Unix, 2.0
    le16(d, 20);
    le16(d, flagsFor(e.name));
    le16(d, e.method);
    le16(d, dosTime_);
    le16(d, dosDate_);
    le32(d, e.crc);
    le32(d, e.compressed);
    le32(d, e.size);
    le16(d, static_cast<uint16_t>(e.name.size()));
    le16(d, 0);               // extra field
    le16(d, 0);               // comment
    le16(d, 0);               // disk
    le16(d, 0);               // internal attributes
    // The mode sits in the upper 16 bits, which readers take as Unix permissions because of the
    // "made by" byte above.
    le32(d, 0100644u << 16);  // a regular file, rw-r--r--
    le32(d, e.offset);
    d.insert(d.end(), e.name.begin(), e.name.end());
  }
  if (start + d.size() + 22 > kMax32) return Error("the archive would pass 4 GiB");
  // Measured before the 22-byte end record joins the same buffer, as the size must not include it.
  const uint32_t directorySize = static_cast<uint32_t>(d.size());
  le32(d, 0x06054b50);
  le16(d, 0);
  le16(d, 0);
  // Entries on this disk, then in total: equal, as there is one disk.
  le16(d, static_cast<uint16_t>(entries_.size()));
  le16(d, static_cast<uint16_t>(entries_.size()));
  le32(d, directorySize);
  le32(d, static_cast<uint32_t>(start));
  le16(d, 0);
  if (Error e = file_->Append(d)) return e;
  return file_->Commit();
}

}  // namespace qv::printfile
