#include "format/stl/stl.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "format/layers.h"
#include "format/numeric.h"
#include "format/text.h"
#include "mlog/mlog.h"
#include "pool/pool.h"

namespace qv::format::stl {

namespace {

constexpr const char* module = "STL";
constexpr size_t headerRest = 75;  // header bytes after the 5 that isBinary consumed
constexpr size_t recordSize = 50;
constexpr size_t recordsPerBlock = 1 << 15;  // 1.6 MB of records decoded per buffer refill

uint32_t loadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

float loadF32(const char* p) {
  return std::bit_cast<float>(loadU32(p));
}

tri::Vertex loadVertex(const char* p) {
  return {loadF32(p), loadF32(p + 4), loadF32(p + 8)};
}

// Skips the rest of the 80-byte header; false when the file ends first.
bool skipToData(Reader& r) {
  char scratch[headerRest];
  return r.Read(scratch, headerRest) == headerRest;
}

// The triangle count after the header, or nothing when the file ends first.
std::optional<uint32_t> binaryTriCount(Reader& r) {
  char b[4];
  if (r.Read(b, 4) != 4) return std::nullopt;
  return loadU32(b);
}

bool finite(const tri::Tri& t) {
  return !t.V0.IsDegenerate() && !t.V1.IsDegenerate() && !t.V2.IsDegenerate();
}

// Calls fn(block, n, done) for up to `count` 50-byte records from the read position, a block of n
// records (the first being record `done`) at a time, until the file ends or fn returns how many of
// the block's records it took when that is fewer than n. Returns how many records were taken.
template <class Fn>
uint64_t forBlocks(Reader& r, uint64_t count, Fn&& fn) {
  uint64_t done = 0;
  while (done < count) {
    const uint64_t want = std::min<uint64_t>(count - done, recordsPerBlock);
    std::string_view block = r.Peek(want * recordSize);
    const uint64_t n = block.size() / recordSize;
    if (n == 0) break;
    const uint64_t taken = fn(block.data(), n, done);
    if (taken < n) return done + taken;
    r.Skip(n * recordSize);
    done += n;
  }
  return done;
}

// Calls fn(index, record) for each record as forBlocks reads them, until fn returns false.
template <class Fn>
uint64_t forRecords(Reader& r, uint64_t count, Fn&& fn) {
  return forBlocks(r, count, [&](const char* p, uint64_t n, uint64_t done) -> uint64_t {
    for (uint64_t i = 0; i < n; ++i, p += recordSize)
      if (!fn(done + i, p)) return i;
    return n;
  });
}

// The triangle of a record: 12 bytes of facet normal (ignored), three vertices, 2 attribute bytes
// (ignored).
tri::Tri recordTri(const char* p) {
  return tri::LowestFirst(loadVertex(p + 12), loadVertex(p + 24), loadVertex(p + 36));
}

// Reads up to count 50-byte records into tris (which arrives empty). Returns how many were complete,
// or an error naming the first triangle whose coordinates are not finite numbers.
Result<uint64_t> readData(Reader& r, uint32_t count, tri::Tris& tris) {
  uint64_t bad = 0;
  const uint64_t done = forRecords(r, count, [&](uint64_t i, const char* p) {
    const tri::Tri t = recordTri(p);
    if (!finite(t)) {
      bad = i + 1;
      return false;
    }
    tris.push_back(t);
    return true;
  });
  if (bad > 0) {
    return Error("triangle " + std::to_string(bad) +
                 " holds coordinates that are not finite numbers (the file is damaged)");
  }
  return done;
}

// Reads facets line by line. A line without a final line feed is not used. Keywords are read without
// regard to case: some exporters write them in capitals ("OUTER LOOP", "VERTEX"). With `bounds`,
// every "vertex x y z" line widens them by its numbers read in 64-bit precision (as Info measures).
Error readASCIIData(Reader& r, tri::Tris& tris, base::Boundries* bounds = nullptr) {
  std::string_view line;
  bool terminated = false;
  uint64_t lineNo = 0;
  int vertexCount = 0;
  tri::Vertex p0, p1;
  while (r.ReadLine(line, terminated) && terminated) {
    ++lineNo;
    Fields fields(line);
    std::string_view first = fields.Next();
    if (EqualFold(first, "outer")) {
      if (tris.size() >= tri::maxTris) {
        return Error("STL file has more than 4294967295 facets (line " + std::to_string(lineNo) + ")");
      }
      tris.emplace_back();
      vertexCount = 0;
    } else if (EqualFold(first, "vertex")) {
      std::string_view x = fields.Next(), y = fields.Next(), z = fields.Next();
      if (z.empty() || !fields.Next().empty()) continue;  // only lines of exactly four fields
      if (bounds) WidenByText(*bounds, x, y, z);
      tri::Vertex v{ParseFloat32(x).value_or(0.0f), ParseFloat32(y).value_or(0.0f),
                    ParseFloat32(z).value_or(0.0f)};
      if (v.IsDegenerate()) {
        std::string_view bad = !std::isfinite(v.X) ? x : !std::isfinite(v.Y) ? y : z;
        return Error("STL line " + std::to_string(lineNo) + ": the vertex coordinate \"" + std::string(bad) +
                     "\" is not finite");
      }
      if (tris.empty()) {
        return Error("STL line " + std::to_string(lineNo) +
                     ": vertex outside any facet (no \"outer loop\" before it)");
      }
      if (vertexCount == 0) {
        p0 = v;
      } else if (vertexCount == 1) {
        p1 = v;
      } else {
        tris.back() = tri::LowestFirst(p0, p1, v);
      }
      ++vertexCount;
    }
  }
  return r.Err();
}

// Widens b by the three vertices of a record.
void widenRecord(base::Boundries& b, const char* p) {
  for (int k = 0; k < 3; ++k) {
    const tri::Vertex v = loadVertex(p + 12 + 12 * k);
    b.Widen(v.X, v.Y, v.Z);
  }
}

// Widens b by every record of a binary file whose size matches its count.
void binaryInfo(Reader& r, int64_t size, base::Boundries& b) {
  if (!skipToData(r)) {
    mlog::Add(module, mlog::Level::Error, "File is not binary STL file");
    return;
  }
  auto count = binaryTriCount(r);
  if (!count || static_cast<int64_t>(*count) * 50 + 84 != size) {
    mlog::Add(module, mlog::Level::Error, "File is not binary STL file");
    return;
  }
  forRecords(r, *count, [&](uint64_t, const char* p) {
    widenRecord(b, p);
    return true;
  });
}

// Widens b by every "vertex x y z" line, the numbers read with 64-bit precision.
void asciiInfo(Reader& r, base::Boundries& b) {
  std::string_view line;
  bool terminated = false;
  while (r.ReadLine(line, terminated) && terminated) {
    Fields fields(line);
    if (!EqualFold(fields.Next(), "vertex")) continue;
    std::string_view fx = fields.Next(), fy = fields.Next(), fz = fields.Next();
    if (fz.empty() || !fields.Next().empty()) continue;  // only lines of exactly four fields
    WidenByText(b, fx, fy, fz);
  }
}

}  // namespace

namespace {

// Whether the file's size is exactly that of the binary records its header announces.
bool sizeMatchesCount(Reader& r) {
  const int64_t size = r.Size();
  std::string_view head = r.Peek(84);
  if (size < 84 || head.size() < 84) return false;
  return 84 + static_cast<int64_t>(recordSize) * loadU32(head.data() + 80) == size;
}

// Whether the text starts with "solid" in any case, after an optional UTF-8 byte-order mark and white
// space (as editors and some exporters write ASCII files).
bool startsWithSolid(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  if (s.size() < 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != "solid"[i]) return false;
  }
  return true;
}

}  // namespace

bool isBinary(Reader& r) {
  // A binary file whose header happens to start with "solid" is known by its size.
  const bool binarySize = sizeMatchesCount(r);
  const bool solid = !binarySize && startsWithSolid(r.Peek(4096));
  char head[5];
  if (r.Read(head, 5) != 5 || !solid) return true;
  std::string_view sample = r.Peek(4096);
  if (sample.size() > 1000) sample.remove_prefix(1000);
  for (char c : sample) {
    if (static_cast<unsigned char>(c) > 0x7F) return true;
  }
  return false;
}

namespace {

// What one stretch of records gave: the bounds of its vertices, how many of its triangles are not
// finite and the number (from 1) of the first of them.
struct Decoded {
  base::Boundries bounds;
  uint64_t bad = 0, first = 0;
};

// Decodes records [from, to) of a block (record 0 at p, triangle number base + 1) into tris.
Decoded decodeStretch(const char* p, uint64_t from, uint64_t to, uint64_t base, tri::Tri* tris) {
  Decoded d;
  for (uint64_t i = from; i < to; ++i) {
    const char* rec = p + i * recordSize;
    const tri::Tri t = recordTri(rec);
    if (!finite(t) && d.bad++ == 0) d.first = base + i + 1;
    widenRecord(d.bounds, rec);
    tris[i] = t;
  }
  return d;
}

// Takes a later stretch's result into an earlier one's, as decoding both in file order would: a
// bound moves only for a value strictly beyond it (so of two equal zeros the first stays).
void merge(Decoded& into, const Decoded& later) {
  base::Boundries& b = into.bounds;
  const base::Boundries& l = later.bounds;
  if (l.Xmin < b.Xmin) b.Xmin = l.Xmin;
  if (l.Xmax > b.Xmax) b.Xmax = l.Xmax;
  if (l.Ymin < b.Ymin) b.Ymin = l.Ymin;
  if (l.Ymax > b.Ymax) b.Ymax = l.Ymax;
  if (l.Zmin < b.Zmin) b.Zmin = l.Zmin;
  if (l.Zmax > b.Zmax) b.Zmax = l.Zmax;
  if (later.bad > 0 && into.bad == 0) into.first = later.first;
  into.bad += later.bad;
}

// Decodes the records of a binary file from the read position into m (sized for them all), a block
// at a time, each block's records in stretches on the pool's threads: the triangles, bounds and
// first bad triangle are those of decoding them one after the other. Returns how many records the
// file held.
uint64_t decodeRecords(Reader& r, tri::Model& m, uint64_t& bad, uint64_t& first) {
  constexpr uint64_t minStretch = 4096;  // records: below this a task costs more than it saves
  const uint64_t count = m.Triangles.size();
  const uint64_t stretches = std::max<uint64_t>(1, std::min<uint64_t>(pool::Processors(), 16));
  Decoded all;
  const uint64_t taken = forBlocks(r, count, [&](const char* block, uint64_t n, uint64_t done) {
    const uint64_t k = std::clamp<uint64_t>(n / minStretch, 1, stretches);
    tri::Tri* out = m.Triangles.data() + done;
    std::vector<pool::Future<Decoded>> later;
    later.reserve(k - 1);
    for (uint64_t j = 1; j < k; ++j)
      later.push_back(pool::Async([block, j, k, n, done, out] {
        return decodeStretch(block, n * j / k, n * (j + 1) / k, done, out);
      }));
    merge(all, decodeStretch(block, 0, n / k, done, out));
    for (pool::Future<Decoded>& f : later) merge(all, f.get());
    return n;
  });
  m.Bounds = all.bounds;
  bad = all.bad;
  first = all.first;
  return taken;
}

// The binary half of Read: the file must hold exactly the records its header announces, each with
// finite coordinates (a triangle whose coordinates are not numbers would cut holes into layers).
Result<tri::Model> readBinary(Reader& r, const std::string& file) {
  const int64_t size = r.Size();
  if (size < 84) {
    return Error("the binary STL file " + file + " is truncated: " + std::to_string(size) +
                 " bytes, shorter than its 84-byte header");
  }
  if (!skipToData(r)) return r.Err() ? r.Err() : Error("the binary STL file " + file + " is truncated");
  const auto count = binaryTriCount(r);
  if (!count) return r.Err() ? r.Err() : Error("the binary STL file " + file + " is truncated");
  const int64_t want = 84 + static_cast<int64_t>(recordSize) * static_cast<int64_t>(*count);
  if (size != want) {
    return Error("the binary STL file " + file + (size < want ? " is truncated" : " is damaged") +
                 ": its header announces " + std::to_string(*count) + " triangles (" + std::to_string(want) +
                 " bytes) but the file has " + std::to_string(size) + " bytes");
  }
  mlog::Add(module, mlog::Level::Notice, "Start Reading Binary STL File");
  tri::Model m;
  m.Triangles.resize(*count);  // the size has been checked: the file holds them all
  AdviseHugePages(m.Triangles.data(), *count * sizeof(tri::Tri));
  uint64_t bad = 0, first = 0;
  const uint64_t done = decodeRecords(r, m, bad, first);
  m.Triangles.resize(done);
  if (r.Err()) return r.Err();
  if (done < *count) {
    return Error("the binary STL file " + file + " is truncated: it ended after " + std::to_string(done) +
                 " of its " + std::to_string(*count) + " triangles while it was read");
  }
  if (bad > 0) {
    return Error("the binary STL file " + file + " is damaged: triangle " + std::to_string(first) +
                 " holds coordinates that are not numbers (" + std::to_string(bad) +
                 " such triangles in all)");
  }
  return m;
}

}  // namespace

Result<tri::Model> Read(Reader& r, const std::string& file) {
  if (isBinary(r)) return readBinary(r, file);
  mlog::Add(module, mlog::Level::Notice, "Start Reading ASCII STL File");
  tri::Model m;
  if (Error e = readASCIIData(r, m.Triangles, &m.Bounds)) return Error(e.message() + " (" + file + ")");
  return m;
}

Error STL::Load(const std::string& path, double xRes, double yRes) {
  Results.XPixelSize = 0.001 * xRes;
  Results.YPixelSize = 0.001 * yRes;
  return r.Open(path);
}

Error STL::Parse(float /*startLevel*/, float /*endLevel*/) {
  Tris.clear();
  triCount = 0;
  if (!r.IsOpen()) return Error("STL: no file loaded to parse");
  if (isBinary(r)) {
    if (!skipToData(r)) {
      mlog::Add(module, mlog::Level::Error, "STL file is truncated: it ends inside the 80-byte header",
                Options.File);
      return r.Err();
    }
    mlog::Add(module, mlog::Level::Notice, "Start Preparing Memory Structure");
    auto count = binaryTriCount(r);
    if (!count) {
      mlog::Add(module, mlog::Level::Error, "STL file is truncated: it ends before its triangle count",
                Options.File);
      return r.Err();
    }
    // Never trust the header's count for memory: reserve no more records than the file can hold.
    uint64_t reserve = *count;
    int64_t size = r.Size();
    if (size >= 84) {
      uint64_t fits = static_cast<uint64_t>(size - 84) / recordSize;
      if (fits < reserve) reserve = fits;
    } else if (reserve > recordsPerBlock) {
      reserve = recordsPerBlock;  // size unknown (not a regular file): grow as records arrive
    }
    Tris.reserve(reserve);
    AdviseHugePages(Tris.data(), reserve * sizeof(tri::Tri));
    mlog::Add(module, mlog::Level::Notice, "Start Reading Binary STL File");
    auto read = readData(r, *count, Tris);
    if (!read.ok()) {
      Tris.clear();
      return Error("binary STL file " + Options.File + ": " + read.err.message());
    }
    if (r.Err()) return r.Err();
    if (read.value < *count) {
      mlog::Add(module, mlog::Level::Error, "STL file is truncated:", read.value, "of", *count,
                "triangles are complete; the rest of the model is missing", Options.File);
    }
  } else {
    mlog::Add(module, mlog::Level::Notice, "Start Reading ASCII STL File");
    if (Error e = readASCIIData(r, Tris)) {
      Tris.clear();
      return Error(e.message() + " (" + Options.File + ")");
    }
  }
  mlog::Add(module, mlog::Level::Notice, "Finish Reading STL File");
  triCount = static_cast<uint32_t>(Tris.size());
  return Error();
}

std::shared_ptr<base::Boundries> STL::Info() {
  return MeasureFile(Options, Results, module, [](Reader& file, base::Boundries& b) {
    const int64_t size = file.Size();
    if (isBinary(file)) {
      binaryInfo(file, size, b);
    } else {
      asciiInfo(file, b);
    }
  });
}

}  // namespace qv::format::stl
