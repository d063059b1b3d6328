// PNG encoder. Two compressors sit behind the same chunk writer:
//  - best speed: a Deflate stream written here from the runs of equal pixels of each row. A run of n
//    pixels becomes one literal pixel (three literal bytes) followed by matches at distance 3 that
//    copy it n - 1 times. A stretch that repeats the two pixels before it (the checkerboard that
//    dimming draws into solid material) becomes matches at distance 6 once two single pixels have
//    been written. Symbols are gathered per block with their frequencies, and each block gets its own
//    Huffman code, so flat layers cost about two bits per 258 bytes while noise still comes out near
//    its raw size. The Adler-32 of the raw rows is advanced per run and per repeat in closed form, so
//    every pixel is read about once.
//  - the other levels: libdeflate over the filtered rows.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "renderer/png/huffman.h"
#include "renderer/png/png.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::renderer::png {

namespace {

constexpr size_t kChunkSize = 32768;      // most bytes in one IDAT chunk
constexpr size_t kBlockTokens = 1 << 16;  // tokens gathered before a Deflate block is written
constexpr uint32_t kAdlerMod = 65521;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

struct EncoderBuffer {
  Error err;  // first error met
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> comp;
  int compLevel = -1;               // libdeflate level `comp` was made for
  std::vector<uint8_t> rowA, rowB;  // RGBA rows converted from other pixel kinds
  std::vector<uint8_t> raw;         // filtered rows for libdeflate
  std::vector<uint8_t> zout;        // libdeflate output
  std::vector<uint64_t> tokens;     // runs of the current block (best speed)
  uint8_t scratch[1024];            // chunk headers and small chunks
  std::vector<uint8_t> chunk;       // compressed bytes not yet written as IDAT
};

void EncoderBufferDeleter::operator()(EncoderBuffer* b) const {
  delete b;
}

EncoderBufferPtr SimpleBufferPool::Get() {
  std::lock_guard lk(mu_);
  if (free_.empty()) return nullptr;
  EncoderBufferPtr b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void SimpleBufferPool::Put(EncoderBufferPtr b) {
  if (!b) return;
  std::lock_guard lk(mu_);
  free_.push_back(std::move(b));
}

Error FormatError(std::string_view detail) {
  return Error("png: invalid format: " + std::string(detail));
}
Error UnsupportedError(std::string_view detail) {
  return Error("png: unsupported feature: " + std::string(detail));
}

namespace {

inline void putBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Writes whole chunks (length, type, data, CRC-32 of type and data) and keeps the first error.
class ChunkWriter {
 public:
  ChunkWriter(const Writer& w, EncoderBuffer& b) : w_(w), b_(b) {}

  bool failed() const { return static_cast<bool>(b_.err); }

  void write(const uint8_t* p, size_t n) {
    if (b_.err || n == 0) return;
    Error e = w_(p, n);
    if (e) b_.err = e;
  }

  void chunk(const char* type, const uint8_t* data, size_t n) {
    uint8_t* h = b_.scratch;
    putBE32(h, static_cast<uint32_t>(n));
    std::memcpy(h + 4, type, 4);
    uint32_t crc = libdeflate_crc32(0, h + 4, 4);
    if (n > 0) crc = libdeflate_crc32(crc, data, n);  // a null buffer would reset the CRC
    write(h, 8);
    write(data, n);
    putBE32(h + 8, crc);
    write(h + 8, 4);
  }

  // Compressed data: collected into the chunk buffer, written as IDAT each time it is full.
  void idat(const uint8_t* p, size_t n) {
    auto& c = b_.chunk;
    while (n > 0 && !b_.err) {
      size_t take = std::min(n, kChunkSize - c.size());
      c.insert(c.end(), p, p + take);
      p += take;
      n -= take;
      if (c.size() == kChunkSize) flushIdat();
    }
  }

  void flushIdat() {
    if (!b_.chunk.empty()) chunk("IDAT", b_.chunk.data(), b_.chunk.size());
    b_.chunk.clear();
  }

 private:
  const Writer& w_;
  EncoderBuffer& b_;
};

// Gives a row of the image as RGBA bytes: the image's own row for RGBA and NRGBA, otherwise a
// converted copy through 16-bit colour (high bytes kept).
const uint8_t* rgbaRow(const image::Image& img, int64_t y, std::vector<uint8_t>& buf) {
  if (img.model == image::Model::RGBA || img.model == image::Model::NRGBA) return img.row(y);
  buf.resize(static_cast<size_t>(img.width) * 4);
  uint8_t* d = buf.data();
  for (int64_t x = 0; x < img.width; ++x, d += 4) {
    image::Color64 c = img.At(x, y);
    d[0] = uint8_t(c.R >> 8);
    d[1] = uint8_t(c.G >> 8);
    d[2] = uint8_t(c.B >> 8);
    d[3] = uint8_t(c.A >> 8);
  }
  return buf.data();
}

// Whether an image of a straight-alpha kind (NRGBA, NRGBA64, paletted) has a pixel that is not
// fully opaque. Premultiplied kinds are the layer canvases, whose alpha is never written.
bool hasStraightAlpha(const image::Image& img) {
  if (img.model == image::Model::NRGBA) {
    for (int64_t y = 0; y < img.height; ++y) {
      const uint8_t* p = img.row(y);
      for (int64_t x = 0; x < img.width; ++x) {
        if (p[x * 4 + 3] != 0xff) return true;
      }
    }
    return false;
  }
  if (img.model != image::Model::NRGBA64 && img.model != image::Model::Paletted) return false;
  for (int64_t y = 0; y < img.height; ++y) {
    for (int64_t x = 0; x < img.width; ++x) {
      if (img.At(x, y).A != 0xffff) return true;
    }
  }
  return false;
}

// Gives a row of the image as non-premultiplied RGBA bytes: the image's own row for NRGBA,
// otherwise a converted copy.
const uint8_t* nrgbaRow(const image::Image& img, int64_t y, std::vector<uint8_t>& buf) {
  if (img.model == image::Model::NRGBA) return img.row(y);
  buf.resize(static_cast<size_t>(img.width) * 4);
  uint8_t* d = buf.data();
  for (int64_t x = 0; x < img.width; ++x, d += 4) {
    const image::Color64 c = img.At(x, y);
    if (c.A == 0) {
      d[0] = d[1] = d[2] = d[3] = 0;
      continue;
    }
    d[0] = uint8_t(std::min<uint32_t>(c.R * 0xffff / c.A, 0xffff) >> 8);
    d[1] = uint8_t(std::min<uint32_t>(c.G * 0xffff / c.A, 0xffff) >> 8);
    d[2] = uint8_t(std::min<uint32_t>(c.B * 0xffff / c.A, 0xffff) >> 8);
    d[3] = uint8_t(c.A >> 8);
  }
  return buf.data();
}

// ---- best speed: Deflate from pixel runs ---------------------------------------------------

inline uint32_t loadPixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The red, green and blue bytes of a pixel loaded with loadPixel.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t kRGBMask = 0x00ffffffu;
#else
constexpr uint32_t kRGBMask = 0xffffff00u;
#endif

// First index at or after x whose red, green and blue differ from those of pixel `cur` (raw).
inline int64_t runEnd(const uint8_t* row, int64_t x, int64_t w, uint32_t cur) {
  const uint32_t want = cur & kRGBMask;
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi32(static_cast<int>(kRGBMask));
  const __m128i pat = _mm_set1_epi32(static_cast<int>(want));
  while (x + 4 <= w) {
    __m128i v = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 4)), mask);
    int m = _mm_movemask_epi8(_mm_cmpeq_epi32(v, pat));
    if (m != 0xffff) return x + __builtin_ctz(~static_cast<unsigned>(m)) / 4;
    x += 4;
  }
#endif
  while (x < w && (loadPixel(row + x * 4) & kRGBMask) == want) ++x;
  return x;
}

// First index at or after x whose byte differs from v.
inline int64_t byteRunEnd(const uint8_t* row, int64_t x, int64_t w, uint8_t v) {
#if defined(__SSE2__)
  const __m128i pat = _mm_set1_epi8(static_cast<char>(v));
  // Stretches of 64 bytes that only continue the run are passed over at once.
  while (x + 64 <= w) {
    const auto* q = reinterpret_cast<const __m128i*>(row + x);
    const __m128i same = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q), pat), _mm_cmpeq_epi8(_mm_loadu_si128(q + 1), pat)),
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), pat),
                      _mm_cmpeq_epi8(_mm_loadu_si128(q + 3), pat)));
    if (_mm_movemask_epi8(same) != 0xffff) break;
    x += 64;
  }
  while (x + 16 <= w) {
    int m =
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), pat));
    if (m != 0xffff) return x + __builtin_ctz(~static_cast<unsigned>(m));
    x += 16;
  }
#endif
  while (x < w && row[x] == v) ++x;
  return x;
}

// First index at or after x (x ≥ 2) whose red, green and blue differ from those of the pixel two
// before it.
inline int64_t pairEnd(const uint8_t* row, int64_t x, int64_t w) {
#if defined(__SSE2__)
  const __m128i mask = _mm_set1_epi32(static_cast<int>(kRGBMask));
  while (x + 4 <= w) {
    const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x * 4)), mask);
    const __m128i b =
        _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + (x - 2) * 4)), mask);
    int m = _mm_movemask_epi8(_mm_cmpeq_epi32(a, b));
    if (m != 0xffff) return x + __builtin_ctz(~static_cast<unsigned>(m)) / 4;
    x += 4;
  }
#endif
  while (x < w && ((loadPixel(row + x * 4) ^ loadPixel(row + (x - 2) * 4)) & kRGBMask) == 0) ++x;
  return x;
}

// First index at or after x (x ≥ 2) whose byte differs from the byte two before it.
inline int64_t bytePairEnd(const uint8_t* row, int64_t x, int64_t w) {
#if defined(__SSE2__)
  while (x + 16 <= w) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x - 2));
    int m = _mm_movemask_epi8(_mm_cmpeq_epi8(a, b));
    if (m != 0xffff) return x + __builtin_ctz(~static_cast<unsigned>(m));
    x += 16;
  }
#endif
  while (x < w && row[x] == row[x - 2]) ++x;
  return x;
}

// Deflate length symbol (257 … 285), extra bit count and extra value for a match length 3 … 258.
struct LenSym {
  uint16_t sym;
  uint8_t extraBits;
  uint16_t extra;
};

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

struct LenTable {
  LenSym s[259];
  LenTable() : s{} {
    for (int i = 0; i < 29; ++i) {
      int hi = i == 28 ? 258 : kLenBase[i + 1] - 1;
      if (i == 27) hi = 257;  // 258 has its own symbol
      for (int l = kLenBase[i]; l <= hi; ++l)
        s[l] = {static_cast<uint16_t>(257 + i), kLenExtra[i], static_cast<uint16_t>(l - kLenBase[i])};
    }
  }
};
const LenTable kLens;

constexpr int kLitCodes = 286;
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// LSB-first bit output into the chunk buffer. Bits gather in a 64-bit accumulator; after each put
// the whole bytes are stored at once (eight bytes written, the complete ones kept), so a put may
// carry up to 56 bits.
class BitOut {
 public:
  explicit BitOut(ChunkWriter& cw) : cw_(cw) {}

  inline void put(uint64_t bits, unsigned n) {
    acc_ |= bits << cnt_;
    cnt_ += n;
    uint64_t le = acc_;
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    le = __builtin_bswap64(le);
#endif
    std::memcpy(buf_ + pos_, &le, 8);
    const unsigned whole = cnt_ >> 3;
    pos_ += whole;
    acc_ = whole == 8 ? 0 : acc_ >> (whole * 8);
    cnt_ &= 7;
    if (pos_ >= sizeof buf_ - 16) drain();
  }

  // Pads to a byte boundary and hands every pending byte to the chunk writer.
  void finish() {
    if (cnt_ > 0) {
      buf_[pos_++] = uint8_t(acc_);
      acc_ = 0;
      cnt_ = 0;
    }
    drain();
  }

  void bytes(const uint8_t* p, size_t n) {  // only at a byte boundary
    drain();
    cw_.idat(p, n);
  }

 private:
  void drain() {
    cw_.idat(buf_, pos_);
    pos_ = 0;
  }
  ChunkWriter& cw_;
  uint64_t acc_ = 0;  // cnt_ < 8 pending bits between puts
  unsigned cnt_ = 0;
  size_t pos_ = 0;
  uint8_t buf_[8192];
};

// Tokens: 0 marks a row start (the filter byte). A run: bits 0-23 red, green, blue, bits 24-55 its
// length in pixels (a literal pixel and matches at distance 3). With kRepeat set, bits 24-55 count
// pixels that copy the two pixels before them (matches at distance 6); with kGoOn set, pixels that
// copy the one before them (matches at distance 3, no literal).
constexpr uint64_t kRepeat = uint64_t{1} << 56;
constexpr uint64_t kGoOn = uint64_t{1} << 57;
constexpr uint64_t kCountMask = 0xffffffffu;

// The fewest pixels written as a repeat: shorter stretches stay single-pixel runs (three literals
// each), so a repeat always takes fewer bits than what it replaces.
constexpr int64_t kMinRepeat = 4;

// The questions the tokeniser asks of a row, over RGBA pixels: the colour of a pixel (red, green,
// blue in bits 0-23), whether two pixels have the same colour, the first pixel at or after `from`
// whose colour differs from pixel x's, and the first pixel at or after `from` (≥ 2) whose colour
// differs from the one two before it.
struct PixelRow {
  const uint8_t* px;
  int64_t w;
  uint32_t colour(int64_t i) const {
    const uint8_t* p = px + i * 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }
  bool same(int64_t i, int64_t j) const {
    return ((loadPixel(px + i * 4) ^ loadPixel(px + j * 4)) & kRGBMask) == 0;
  }
  int64_t runEnd(int64_t from, int64_t x) const { return png::runEnd(px, from, w, loadPixel(px + x * 4)); }
  int64_t pairEnd(int64_t from) const { return png::pairEnd(px, from, w); }
};

// The same over runs. Questions come near one place of the row, so a cursor moves to the run asked
// about; a run's pixels are answered at once.
struct RunRow {
  const Run* r;
  size_t n;
  mutable size_t k = 0;

  size_t at(int64_t i) const {
    while (r[k].end <= i) ++k;
    while (k > 0 && r[k - 1].end > i) --k;
    return k;
  }
  int64_t startOf(size_t q) const { return q ? r[q - 1].end : 0; }
  uint32_t colour(int64_t i) const { return r[at(i)].rgb; }
  bool same(int64_t i, int64_t j) const { return colour(i) == colour(j); }
  int64_t runEnd(int64_t from, int64_t x) const {
    size_t q = at(x);
    const uint32_t c = r[q].rgb;
    while (q + 1 < n && r[q + 1].rgb == c) ++q;  // runs of one colour side by side count as one
    return std::max<int64_t>(from, r[q].end);
  }
  int64_t pairEnd(int64_t from) const {
    const int64_t w = r[n - 1].end;
    for (int64_t j = from; j < w;) {
      const size_t q = at(j);
      if (j - startOf(q) >= 2) {  // pixel j − 2 lies in the same run
        j = r[q].end;
        continue;
      }
      if (colour(j) != colour(j - 2)) return j;
      ++j;
    }
    return w;
  }
};

// Turns the pixels of each row into tokens and the tokens into Deflate blocks. Every kind of row
// (RGBA pixels, palette indices, a row of one colour) yields the same tokens for the same colours,
// scanning left to right from the first pixel:
//  - after a run of one pixel, when at least kMinRepeat pixels each equal the pixel two before them
//    (a checkerboard, or a stretch of it entered from a run), those pixels are a repeat;
//  - after a repeat, pixels equal to the one before them go on without a literal;
//  - otherwise the run of pixels equal to the first is a run.
class RunDeflater {
 public:
  RunDeflater(ChunkWriter& cw, std::vector<uint64_t>& tokens) : out_(cw), tokens_(tokens) {
    tokens_.clear();
    tokens_.reserve(kBlockTokens);
    std::fill(std::begin(freq_), std::end(freq_), 0);
  }

  void begin() {
    const uint8_t hdr[2] = {0x78, 0x01};  // Deflate, 32 KiB window, fastest
    out_.bytes(hdr, 2);
  }

  void row(const uint8_t* px, int64_t w) { tokens(PixelRow{px, w}, w); }

  // A row of runs covering columns 0 … w: the same tokens as row() gives for its pixels.
  void runRow(std::span<const Run> runs, int64_t w) { tokens(RunRow{runs.data(), runs.size()}, w); }

  // A row of w palette indices; colours[i] is the red, green and blue of index i (bits 0-23), and no
  // two indices share a colour, so equal indices are exactly equal colours. The indices outside
  // columns [lo, hi) are `outside` and are not read; px holds those of columns [lo, hi) (px[0] is
  // column lo), so a caller may hold just that part of the row.
  void indexRow(const uint8_t* px, int64_t w, const uint32_t* colours, int64_t lo, int64_t hi,
                uint8_t outside) {
    startRow();
    if (lo >= hi) lo = hi = w;  // nothing to read: every index is `outside`
    auto at = [&](int64_t i) { return i >= lo && i < hi ? px[i - lo] : outside; };
    // First index at or after i whose value differs from v.
    auto runTo = [&](int64_t i, uint8_t v) {
      if (i < lo) {
        if (v != outside) return i;
        i = lo;
      }
      if (i < hi) {
        i = lo + byteRunEnd(px, i - lo, hi - lo, v);
        if (i < hi) return i;
      }
      return v == outside ? w : i;
    };
    // First index at or after i (i ≥ 2) whose value differs from the one two before it. A repeat of
    // two different values cannot go on into the uniform columns beyond hi.
    auto repeatTo = [&](int64_t i) {
      while (i < w && i - 2 < lo && at(i) == at(i - 2)) ++i;
      if (i < hi && i - 2 >= lo) i = lo + bytePairEnd(px, i - lo, hi - lo);
      while (i < w && at(i) == at(i - 2)) ++i;
      return i;
    };
    bool single = false, repeated = false;
    int64_t x = 0;
    while (x < w) {
      const uint8_t v = at(x);
      if (single && x >= 2 && v == at(x - 2)) {
        const int64_t n = repeatTo(x + 1) - x;
        if (n >= kMinRepeat) {
          repeat(colours[at(x - 2)], colours[at(x - 1)], n);
          x += n;
          single = false, repeated = true;
          continue;
        }
      }
      const int64_t end = runTo(x + 1, v);
      const bool goesOn = repeated && v == at(x - 1);
      if (goesOn) {
        goOn(colours[v], static_cast<uint64_t>(end - x));
      } else {
        run(colours[v], static_cast<uint64_t>(end - x));
      }
      single = end - x == 1 && !goesOn;
      repeated = false;
      x = end;
    }
  }

  // A row of w pixels of one colour, written without reading it: the same tokens as row().
  void uniformRow(uint32_t rgb, int64_t w) {
    startRow();
    run(rgb, static_cast<uint64_t>(w));
  }

  void end() {
    block(true);
    out_.finish();
    uint8_t a[4];
    reduce();
    putBE32(a, static_cast<uint32_t>(s2_ << 16 | s1_));
    out_.bytes(a, 4);
  }

 private:
  static uint32_t colour(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  }

  template <class Row>
  void tokens(const Row& px, int64_t w) {
    startRow();
    bool single = false, repeated = false;  // what the last token of the row was
    int64_t x = 0;
    while (x < w) {
      if (single && x >= 2 && px.same(x, x - 2)) {
        const int64_t n = px.pairEnd(x + 1) - x;
        if (n >= kMinRepeat) {
          repeat(px.colour(x - 2), px.colour(x - 1), n);
          x += n;
          single = false, repeated = true;
          continue;
        }
      }
      const int64_t end = px.runEnd(x + 1, x);
      const bool goesOn = repeated && px.same(x, x - 1);
      if (goesOn) {
        goOn(px.colour(x), static_cast<uint64_t>(end - x));
      } else {
        run(px.colour(x), static_cast<uint64_t>(end - x));
      }
      single = end - x == 1 && !goesOn;
      repeated = false;
      x = end;
    }
  }

  void startRow() {
    token(0);
    reduce();
    s2_ = (s2_ + s1_) % kAdlerMod;  // the filter byte 0
  }

  void token(uint64_t t) {
    tokens_.push_back(t);
    if (t == 0) freq_[0]++;
    if (tokens_.size() >= kBlockTokens) block(false);
  }

  // The length symbols of `len` bytes of matches (258 at a time, then the rest: always 3 or more, as
  // lengths are whole pixels); returns the number of matches.
  uint64_t countMatches(uint64_t len) {
    freq_[285] += static_cast<uint32_t>(len / 258);
    const uint64_t rem = len % 258;
    if (rem) freq_[kLens.s[rem].sym]++;
    return len / 258 + (rem ? 1 : 0);
  }

  // Advances the Adler-32 sums over k copies of a unit of `len` bytes (len ≤ 6) whose bytes add up to
  // u1 and whose bytes weighted by len, len − 1, …, 1 add up to u2: s2 grows by k·len·s1 + k·u2 +
  // u1·len·k(k−1)/2, s1 by k·u1.
  void repeatSums(uint64_t u1, uint64_t u2, uint64_t len, uint64_t k) {
    reduce();
    const uint64_t km = k % kAdlerMod;
    const uint64_t tri = (k * (k - 1) / 2) % kAdlerMod;  // k < 2^32, so k(k−1) fits in 64 bits
    s2_ = (s2_ + (len * km % kAdlerMod) * s1_ + km * (u2 % kAdlerMod) + (u1 * len % kAdlerMod) * tri) %
          kAdlerMod;
    s1_ = (s1_ + km * (u1 % kAdlerMod)) % kAdlerMod;
  }

  void run(uint32_t rgb, uint64_t n) {
    const uint32_t r = rgb & 0xff, g = (rgb >> 8) & 0xff, b = (rgb >> 16) & 0xff;
    // Adler-32 over n copies of (r, g, b). Single pixels (noise, anti-aliased edges) skip the
    // divisions: the sums stay far below 2^64 for kLazyRuns steps before they are reduced.
    freq_[r]++;
    freq_[g]++;
    freq_[b]++;
    if (n == 1) {
      s2_ += 3 * s1_ + 3 * r + 2 * g + b;
      s1_ += r + g + b;
      if (++lazy_ == kLazyRuns) reduce();
    } else {
      repeatSums(r + g + b, 3 * r + 2 * g + b, 3, n);
      countMatches(3 * (n - 1));
    }
    token(static_cast<uint64_t>(rgb) | n << 24);
  }

  // n pixels of colour rgb after a pixel of that colour: matches only.
  void goOn(uint32_t rgb, uint64_t n) {
    const uint32_t r = rgb & 0xff, g = (rgb >> 8) & 0xff, b = (rgb >> 16) & 0xff;
    repeatSums(r + g + b, 3 * r + 2 * g + b, 3, n);
    countMatches(3 * n);
    token(kGoOn | n << 24);
  }

  // n pixels copying the two before them, a (two before the first) and b: a, b, a, b, …
  void repeat(uint32_t a, uint32_t b, uint64_t n) {
    const uint32_t a0 = a & 0xff, a1 = (a >> 8) & 0xff, a2 = (a >> 16) & 0xff;
    const uint32_t b0 = b & 0xff, b1 = (b >> 8) & 0xff, b2 = (b >> 16) & 0xff;
    repeatSums(a0 + a1 + a2 + b0 + b1 + b2, 6 * a0 + 5 * a1 + 4 * a2 + 3 * b0 + 2 * b1 + b2, 6, n / 2);
    if (n % 2) repeatSums(a0 + a1 + a2, 3 * a0 + 2 * a1 + a2, 3, 1);
    repeats_ += countMatches(3 * n);
    token(kRepeat | n << 24);
  }

  // The bit strings of a match of each length 3 … 258 at one distance, and as many 258-byte matches
  // as fit in 48 bits, written at once.
  struct Matches {
    uint32_t bits[259];
    uint8_t len[259];
    uint64_t batchBits;
    unsigned batch, batchLen;
  };
  static void matchCodes(const uint8_t* litLen, const uint16_t* litCode, uint32_t distBits, unsigned distN,
                         Matches& m) {
    for (int l = 3; l <= 258; ++l) {
      const LenSym& s = kLens.s[l];
      uint32_t bits = litCode[s.sym];
      unsigned n = litLen[s.sym];
      bits |= static_cast<uint32_t>(s.extra) << n;
      n += s.extraBits;
      bits |= distBits << n;
      n += distN;
      m.bits[l] = bits;
      m.len[l] = static_cast<uint8_t>(n);
    }
    m.batch = std::max(1u, 48u / m.len[258]);
    m.batchLen = m.batch * m.len[258];
    m.batchBits = 0;
    for (unsigned i = 0; i < m.batch; ++i)
      m.batchBits |= static_cast<uint64_t>(m.bits[258]) << (i * m.len[258]);
  }

  // Writes matches of `len` bytes in all: 258 at a time, then the rest.
  void matches(const Matches& m, uint64_t len) {
    uint64_t full = len / 258;
    for (; full >= m.batch; full -= m.batch) out_.put(m.batchBits, m.batchLen);
    for (; full > 0; --full) out_.put(m.bits[258], m.len[258]);
    if (const uint64_t rem = len % 258) out_.put(m.bits[rem], m.len[rem]);
  }

  void block(bool final) {
    freq_[256] = 1;
    uint8_t litLen[kLitCodes];
    detail::BuildLengths(freq_, kLitCodes, 15, litLen);
    uint16_t litCode[kLitCodes];
    detail::BuildCodes(litLen, kLitCodes, litCode);
    // Distances: 3 (code 2) for runs and, in a block with repeats, 6 (code 4, extra bit 1). Two codes
    // of one bit each make a complete code; without repeats code 0 stands in for the second.
    const bool withRepeats = repeats_ > 0;
    const uint8_t distLenRuns[3] = {1, 0, 1}, distLenRepeats[5] = {0, 0, 1, 0, 1};
    const uint8_t* distLen = withRepeats ? distLenRepeats : distLenRuns;
    const int hdist = withRepeats ? 5 : 3;
    uint16_t distCode[5];
    detail::BuildCodes(distLen, hdist, distCode);

    header(final, litLen, distLen, hdist);

    Matches three, six;
    matchCodes(litLen, litCode, distCode[2], distLen[2], three);
    if (withRepeats) matchCodes(litLen, litCode, distCode[4] | 1u << distLen[4], distLen[4] + 1u, six);

    // The three literals of a pixel, as one bit string (at most 45 bits).
    auto literals = [&](uint32_t r, uint32_t g, uint32_t b, unsigned& n) {
      uint64_t bits = litCode[r];
      n = litLen[r];
      bits |= static_cast<uint64_t>(litCode[g]) << n;
      n += litLen[g];
      bits |= static_cast<uint64_t>(litCode[b]) << n;
      n += litLen[b];
      return bits;
    };
    for (uint64_t t : tokens_) {
      if (t == 0) {
        out_.put(litCode[0], litLen[0]);
        continue;
      }
      const uint64_t pixels = (t >> 24) & kCountMask;
      if (t & kRepeat) {
        matches(six, 3 * pixels);
        continue;
      }
      if (t & kGoOn) {
        matches(three, 3 * pixels);
        continue;
      }
      unsigned n;
      const uint64_t lit = literals(t & 0xff, (t >> 8) & 0xff, (t >> 16) & 0xff, n);
      out_.put(lit, n);
      if (pixels > 1) matches(three, 3 * (pixels - 1));
    }
    out_.put(litCode[256], litLen[256]);
    tokens_.clear();
    std::fill(std::begin(freq_), std::end(freq_), 0);
    repeats_ = 0;
  }

  // Dynamic block header: the code lengths, run-length coded with symbols 16, 17 and 18.
  void header(bool final, const uint8_t* litLen, const uint8_t* distLen, int hdist) {
    int hlit = kLitCodes;
    while (hlit > 257 && litLen[hlit - 1] == 0) --hlit;
    uint8_t all[kLitCodes + 5];
    std::copy(litLen, litLen + hlit, all);
    std::copy(distLen, distLen + hdist, all + hlit);
    const int total = hlit + hdist;

    struct Sym {
      uint8_t s, extra;
    };
    Sym seq[kLitCodes + 5];
    int ns = 0;
    uint32_t clFreq[19] = {};
    auto emit = [&](uint8_t s, uint8_t extra) {
      seq[ns++] = {s, extra};
      clFreq[s]++;
    };
    for (int i = 0; i < total;) {
      const uint8_t v = all[i];
      int run = 1;
      while (i + run < total && all[i + run] == v) ++run;
      i += run;
      if (v == 0) {
        while (run >= 11) {
          int r = std::min(run, 138);
          emit(18, static_cast<uint8_t>(r - 11));
          run -= r;
        }
        if (run >= 3) {
          emit(17, static_cast<uint8_t>(run - 3));
          run = 0;
        }
      } else {
        emit(v, 0);
        --run;
        while (run >= 3) {
          int r = std::min(run, 6);
          emit(16, static_cast<uint8_t>(r - 3));
          run -= r;
        }
      }
      while (run-- > 0) emit(v, 0);
    }
    uint8_t clLen[19];
    detail::BuildLengths(clFreq, 19, 7, clLen);
    uint16_t clCode[19];
    detail::BuildCodes(clLen, 19, clCode);
    int hclen = 19;
    while (hclen > 4 && clLen[kCodeLenOrder[hclen - 1]] == 0) --hclen;

    out_.put(final ? 1 : 0, 1);
    out_.put(2, 2);  // dynamic Huffman codes
    out_.put(static_cast<uint32_t>(hlit - 257), 5);
    out_.put(static_cast<uint32_t>(hdist - 1), 5);
    out_.put(static_cast<uint32_t>(hclen - 4), 4);
    for (int i = 0; i < hclen; ++i) out_.put(clLen[kCodeLenOrder[i]], 3);
    for (int i = 0; i < ns; ++i) {
      out_.put(clCode[seq[i].s], clLen[seq[i].s]);
      if (seq[i].s == 16) out_.put(seq[i].extra, 2);
      if (seq[i].s == 17) out_.put(seq[i].extra, 3);
      if (seq[i].s == 18) out_.put(seq[i].extra, 7);
    }
  }

  BitOut out_;
  std::vector<uint64_t>& tokens_;
  uint32_t freq_[kLitCodes];
  uint64_t repeats_ = 0;  // matches at distance 6 in the current block
  void reduce() {
    s1_ %= kAdlerMod;
    s2_ %= kAdlerMod;
    lazy_ = 0;
  }

  static constexpr int kLazyRuns = 4096;
  uint64_t s1_ = 1, s2_ = 0;  // Adler-32 sums, reduced modulo 65521 at least every kLazyRuns runs
  int lazy_ = 0;
};

// The colours of a full 256-entry palette as written (red, green, blue in bits 0-23), when no two
// entries share one; otherwise false.
bool distinctColours(const image::Image& img, uint32_t* colours) {
  if (img.model != image::Model::Paletted || img.palette.size() != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const RGBA& p = img.palette[static_cast<size_t>(i)];
    // As At() gives it: premultiplied by alpha, high bytes kept.
    const uint32_t a = p.A;
    auto pre = [a](uint32_t c) { return ((c * 0x101 * a * 0x101 / 0xffff) >> 8) & 0xff; };
    colours[i] = pre(p.R) | pre(p.G) << 8 | pre(p.B) << 16;
  }
  uint32_t sorted[256];
  std::copy(colours, colours + 256, sorted);
  std::sort(sorted, sorted + 256);
  return std::adjacent_find(sorted, sorted + 256) == sorted + 256;
}

void encodeRuns(ChunkWriter& cw, EncoderBuffer& b, const image::Image& img, const UniformRows* u,
                const Window* win, const std::function<void(int64_t)>* rowRead, RowSource* rows) {
  RunDeflater d(cw, b.tokens);
  d.begin();
  const uint32_t rgb = u ? uint32_t(u->R) | uint32_t(u->G) << 8 | uint32_t(u->B) << 16 : 0;
  // The image written and where the given pixels lie in it: all of it, or a window (whose outside is
  // the uniform colour).
  const int64_t width = win ? win->Width : img.width, height = win ? win->Height : img.height;
  const int64_t wx = win ? win->X : 0, wy = win ? win->Y : 0;
  auto uniform = [&](int64_t y) {
    return (u && (y < u->From || y >= u->To)) || y < wy || y >= wy + img.height || img.width <= 0;
  };
  uint32_t colours[256];
  const bool indexed = distinctColours(img, colours);
  // With known columns, the pixels outside them are the uniform colour's index.
  int64_t lo = wx, hi = wx + img.width;
  uint8_t outside = 0;
  if (indexed && u && (u->Right > u->Left || win)) {
    const uint32_t* it = std::find(colours, colours + 256, rgb);
    if (it != colours + 256) {
      if (u->Right > u->Left) {
        lo = std::clamp<int64_t>(u->Left, wx, wx + img.width);
        hi = std::clamp<int64_t>(u->Right, lo, wx + img.width);
      }
      outside = static_cast<uint8_t>(it - colours);
    } else if (win) {
      b.err = Error("png: the window's background is not in the palette");
      return;
    }
  }
  // A window's RGBA rows are laid into a whole row of the uniform colour.
  if (win && !indexed) {
    const uint8_t px[4] = {u->R, u->G, u->B, 255};
    b.rowB.resize(static_cast<size_t>(width) * 4);
    for (size_t i = 0; i < b.rowB.size(); i += 4) std::memcpy(b.rowB.data() + i, px, 4);
  }
  // Row y − wy of the given pixels: the image's own, or the source's (RGBA or one byte per pixel).
  auto pixels = [&](int64_t y) -> const uint8_t* {
    if (rows) return rows->Row(y);
    return indexed ? img.row(y) : rgbaRow(img, y, b.rowA);
  };
  for (int64_t y = 0; y < height && !cw.failed(); ++y) {
    if (uniform(y)) {
      d.uniformRow(rgb, width);
      continue;
    }
    const uint8_t* row = pixels(y - wy);
    if (indexed) {
      d.indexRow(row + (lo - wx), width, colours, lo, hi, outside);
    } else if (win) {
      std::memcpy(b.rowB.data() + 4 * wx, row, static_cast<size_t>(img.width) * 4);
      d.row(b.rowB.data(), width);
    } else {
      d.row(row, width);
    }
    if (rowRead) (*rowRead)(y);
  }
  if (!cw.failed()) d.end();
}

// ---- other levels: libdeflate over the filtered rows ---------------------------------------

int libdeflateLevel(int code) {
  switch (code) {
    case NoCompression:
      return 0;
    case BestCompression:
      // libdeflate's 8 and 9 come out larger than 6 on layer images and 11, 12 take seconds per
      // layer; 10 is the smallest at about a second for a 3840 × 2400 layer.
      return 10;
    default:
      return 6;
  }
}

void encodeLibdeflate(ChunkWriter& cw, EncoderBuffer& b, const image::Image& img, int level, bool alpha) {
  const size_t rowBytes = static_cast<size_t>(img.width) * (alpha ? 4 : 3) + 1;
  b.raw.resize(rowBytes * static_cast<size_t>(img.height));
  uint8_t* d = b.raw.data();
  for (int64_t y = 0; y < img.height; ++y) {
    *d++ = 0;  // filter None
    if (alpha) {
      std::memcpy(d, nrgbaRow(img, y, b.rowA), static_cast<size_t>(img.width) * 4);
      d += img.width * 4;
      continue;
    }
    const uint8_t* s = rgbaRow(img, y, b.rowA);
    for (int64_t x = 0; x < img.width; ++x, s += 4, d += 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  if (!b.comp || b.compLevel != level) {
    b.comp.reset(libdeflate_alloc_compressor(level));
    b.compLevel = level;
    if (!b.comp) {
      b.compLevel = -1;
      b.err = Error("png: cannot create compressor");
      return;
    }
  }
  b.zout.resize(libdeflate_zlib_compress_bound(b.comp.get(), b.raw.size()));
  size_t n = libdeflate_zlib_compress(b.comp.get(), b.raw.data(), b.raw.size(), b.zout.data(), b.zout.size());
  if (n == 0) {
    b.err = Error("png: compression failed");
    return;
  }
  cw.idat(b.zout.data(), n);
}

// Signature, IHDR, the pixel data that `body` compresses into the chunk writer, IEND.
template <class Body>
void writeFile(const Writer& w, EncoderBuffer& b, int64_t width, int64_t height, bool alpha,
               const Body& body) {
  b.err = Error();
  b.chunk.clear();
  b.chunk.reserve(kChunkSize);
  ChunkWriter cw(w, b);
  cw.write(reinterpret_cast<const uint8_t*>(Signature.data()), Signature.size());

  uint8_t ihdr[13];
  putBE32(ihdr, static_cast<uint32_t>(width));
  putBE32(ihdr + 4, static_cast<uint32_t>(height));
  ihdr[8] = 8;              // bit depth
  ihdr[9] = alpha ? 6 : 2;  // truecolour with or without alpha
  ihdr[10] = 0;             // compression
  ihdr[11] = 0;             // filter method
  ihdr[12] = 0;             // no interlacing
  cw.chunk("IHDR", ihdr, sizeof ihdr);
  if (cw.failed()) return;

  body(cw);
  if (cw.failed()) return;
  cw.flushIdat();
  cw.chunk("IEND", nullptr, 0);
}

void encodeInto(const Writer& w, EncoderBuffer& b, const image::Image& img, int level, const UniformRows* u,
                const Window* win, const std::function<void(int64_t)>* rowRead, RowSource* rows) {
  // Layers (best speed) are always opaque truecolour; other straight-alpha images keep their
  // transparency.
  const bool alpha = level != BestSpeed && hasStraightAlpha(img);
  writeFile(w, b, win ? win->Width : img.width, win ? win->Height : img.height, alpha, [&](ChunkWriter& cw) {
    if (level == BestSpeed)
      encodeRuns(cw, b, img, u, win, rowRead, rows);
    else
      encodeLibdeflate(cw, b, img, libdeflateLevel(level), alpha);
  });
}

// Whether every row of `img` is runs from column 0 to its width, each ending after the one before.
bool wellFormed(const RunImage& img) {
  if (img.starts.size() != static_cast<size_t>(img.height) + 1 || img.starts.front() != 0 ||
      img.starts.back() != img.runs.size())
    return false;
  for (int64_t y = 0; y < img.height; ++y) {
    if (img.starts[static_cast<size_t>(y)] > img.starts[static_cast<size_t>(y) + 1]) return false;
    const auto row = img.row(y);
    if (row.empty() || row.back().end != img.width) return false;
    uint32_t at = 0;
    for (const Run& r : row) {
      if (r.end <= at) return false;
      at = r.end;
    }
  }
  return true;
}

// Runs one encoding with a buffer from the pool (or a new one) and gives the buffer back; returns the
// first error met, failures to allocate included.
template <class Fn>
Error withBuffer(EncoderBufferPool* pool, const Fn& fn) {
  EncoderBufferPtr buf;
  if (pool) buf = pool->Get();
  if (!buf) buf.reset(new EncoderBuffer());
  Error result;
  try {
    fn(*buf);
    result = buf->err;
  } catch (const std::bad_alloc&) {
    result = Error("png: out of memory");
  } catch (const std::exception& e) {
    result = Error(std::string("png: ") + e.what());
  }
  buf->err = Error();
  if (pool) pool->Put(std::move(buf));
  return result;
}

}  // namespace

Error Encoder::Encode(const Writer& w, const image::Image& img) const {
  const int64_t mw = Window ? Window->Width : img.width, mh = Window ? Window->Height : img.height;
  if (mw <= 0 || mh <= 0 || mw > 0xffffffffLL || mh > 0xffffffffLL)
    return Error("invalid image size: " + std::to_string(mw) + "x" + std::to_string(mh));
  if (Window) {
    // A window is written from its pixels and the uniform colour, at best speed only.
    if (CompressionLevel != BestSpeed || !Uniform)
      return Error("png: a window is written at best speed with its background");
    if (img.width < 0 || img.height < 0 || Window->X < 0 || Window->Y < 0 || Window->X > mw - img.width ||
        Window->Y > mh - img.height)
      return Error("png: window outside the image");
  }
  if (Rows && (CompressionLevel != BestSpeed ||
               (img.model != image::Model::RGBA && img.model != image::Model::Paletted) ||
               img.stride < img.width * image::BytesPerPixel(img.model)))
    return Error("png: rows given apart are written at best speed from RGBA or paletted pixels");
  const bool none = Rows || (Window && (img.width == 0 || img.height == 0));
  if (!none && (img.stride < img.width * image::BytesPerPixel(img.model) ||
                img.pix.size() < static_cast<size_t>(img.stride) * static_cast<size_t>(img.height - 1) +
                                     static_cast<size_t>(img.width * image::BytesPerPixel(img.model))))
    return Error("png: image buffer smaller than its size");

  return withBuffer(BufferPool, [&](EncoderBuffer& b) {
    encodeInto(w, b, img, CompressionLevel, Uniform, Window, RowRead, Rows);
  });
}

Error Encoder::EncodeRuns(const Writer& w, const RunImage& img) const {
  if (img.width <= 0 || img.height <= 0 || img.width > 0xffffffffLL || img.height > 0xffffffffLL)
    return Error("invalid image size: " + std::to_string(img.width) + "x" + std::to_string(img.height));
  if (!wellFormed(img)) return Error("png: runs do not cover the image");

  return withBuffer(BufferPool, [&](EncoderBuffer& b) {
    writeFile(w, b, img.width, img.height, false, [&](ChunkWriter& cw) {
      RunDeflater d(cw, b.tokens);
      d.begin();
      for (int64_t y = 0; y < img.height && !cw.failed(); ++y) d.runRow(img.row(y), img.width);
      if (!cw.failed()) d.end();
    });
  });
}

Error Encode(const Writer& w, const image::Image& img) {
  return Encoder{}.Encode(w, img);
}

}  // namespace qv::renderer::png
