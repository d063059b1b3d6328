// Layers as runs of equal pixels, and a decoder that inflates the layers our encoder writes straight
// into runs. The inflated bytes are never laid out: they are kept as segments, each a stretch of
// bytes that repeats a pattern of up to eight bytes (a black stretch is one segment, a dimmed
// checkerboard another). A match that continues the segment before it only lengthens that segment;
// other matches copy segments. The rows are then read from the segments, a run of equal pixels at a
// time. Anything this decoder does not take (other colour types, filters, chunks, invalid or
// unusual streams) goes to the whole-image decoder, which is the reference for every result.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "renderer/png/png.h"

namespace qv::renderer::png {

void RunImage::addRow(const Run* r, size_t n) {
  if (starts.empty()) starts.push_back(0);
  const size_t first = runs.size();
  for (size_t i = 0; i < n; ++i) {
    if (runs.size() > first && runs.back().rgb == r[i].rgb)
      runs.back().end = r[i].end;
    else
      runs.push_back(r[i]);
  }
  starts.push_back(static_cast<uint32_t>(runs.size()));
}

RunImage RunsOf(const image::Image& img) {
  RunImage out;
  out.width = img.width;
  out.height = img.height;
  out.starts.reserve(static_cast<size_t>(std::max<int64_t>(img.height, 0)) + 1);
  out.starts.push_back(0);
  const bool direct = img.model == image::Model::RGBA || img.model == image::Model::NRGBA;
  std::vector<uint32_t> colours(static_cast<size_t>(std::max<int64_t>(img.width, 0)));
  for (int64_t y = 0; y < img.height; ++y) {
    for (int64_t x = 0; x < img.width; ++x) {
      uint32_t c;
      if (direct) {
        const uint8_t* p = img.row(y) + x * 4;
        c = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
      } else {
        const image::Color64 k = img.At(x, y);
        c = (k.R >> 8) | (k.G >> 8) << 8 | (k.B >> 8) << 16;
      }
      colours[static_cast<size_t>(x)] = c;
    }
    for (int64_t x = 0; x < img.width;) {
      const uint32_t c = colours[static_cast<size_t>(x)];
      int64_t e = x + 1;
      while (e < img.width && colours[static_cast<size_t>(e)] == c) ++e;
      out.runs.push_back({static_cast<uint32_t>(e), c});
      x = e;
    }
    out.starts.push_back(static_cast<uint32_t>(out.runs.size()));
  }
  return out;
}

Error MergeRuns(RunImage& target, const RunImage& source) {
  if (target.width != source.width || target.height != source.height) {
    return Error("layer images of different sizes: " + std::to_string(target.width) + " x " +
                 std::to_string(target.height) + " and " + std::to_string(source.width) + " x " +
                 std::to_string(source.height));
  }
  RunImage out;
  out.width = target.width;
  out.height = target.height;
  out.runs.reserve(target.runs.size() + source.runs.size());
  out.starts.reserve(target.starts.size());
  out.starts.push_back(0);
  for (int64_t y = 0; y < target.height; ++y) {
    const auto a = target.row(y), b = source.row(y);
    const size_t first = out.runs.size();
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      const uint32_t end = std::min(a[i].end, b[j].end);
      const uint32_t c = (a[i].rgb & 0xff) < (b[j].rgb & 0xff) ? b[j].rgb : a[i].rgb;
      if (out.runs.size() > first && out.runs.back().rgb == c)
        out.runs.back().end = end;
      else
        out.runs.push_back({end, c});
      if (a[i].end == end) ++i;
      if (b[j].end == end) ++j;
    }
    out.starts.push_back(static_cast<uint32_t>(out.runs.size()));
  }
  target = std::move(out);
  return Error();
}

namespace {

inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

constexpr int kMaxPeriod = 8;  // longest pattern a segment repeats

// `len` bytes from byte `start` of the inflated stream: pat[0], pat[1], … pat[period − 1], pat[0], …
struct Segment {
  uint64_t start = 0, len = 0;
  uint8_t period = 1;
  uint8_t pat[kMaxPeriod] = {};
  uint8_t at(uint64_t p) const { return pat[(p - start) % period]; }
  uint64_t end() const { return start + len; }
};

// The inflated stream as segments. Every operation returns false when the stream is not one this
// decoder takes (the caller then decodes the whole image instead).
class Segments {
 public:
  Segments(uint64_t total, size_t limit) : total_(total), limit_(limit) {}

  uint64_t size() const { return pos_; }
  const std::vector<Segment>& list() const { return segs_; }

  bool literal(uint8_t b) { return add(1, &b, 1); }

  // A match: `len` bytes copied from `dist` bytes back.
  bool copy(uint64_t dist, uint64_t len) {
    if (dist == 0 || dist > pos_ || len > total_ - pos_) return false;
    Segment& last = segs_.back();
    if (pos_ - dist >= last.start && dist % last.period == 0) {  // it goes on with the last pattern
      last.len += len;
      pos_ += len;
      return true;
    }
    if (dist <= kMaxPeriod) {  // a pattern of the last `dist` bytes, repeated
      uint8_t pat[kMaxPeriod];
      size_t k = find(pos_ - dist);
      for (uint64_t i = 0; i < dist; ++i) {
        const uint64_t p = pos_ - dist + i;
        while (segs_[k].end() <= p) ++k;
        pat[i] = segs_[k].at(p);
      }
      return add(static_cast<int>(dist), pat, len);
    }
    while (len > 0) {  // whole copies of the `dist` bytes before, the last one cut short
      const uint64_t n = std::min(len, dist);
      if (!copyRange(pos_ - dist, n)) return false;
      len -= n;
    }
    return true;
  }

 private:
  // Index of the segment that holds byte p (< pos_): the last few are looked at first, as matches
  // mostly reach a short way back.
  size_t find(uint64_t p) const {
    size_t k = segs_.size() - 1;
    for (int i = 0; i < 8; ++i) {
      if (segs_[k].start <= p) return k;
      --k;
    }
    auto it = std::upper_bound(segs_.begin(), segs_.begin() + static_cast<std::ptrdiff_t>(k) + 1, p,
                               [](uint64_t v, const Segment& s) { return v < s.start; });
    return static_cast<size_t>(it - segs_.begin()) - 1;
  }

  // Appends the n bytes from byte src (src + n ≤ pos_).
  bool copyRange(uint64_t src, uint64_t n) {
    size_t k = find(src);
    while (n > 0) {
      const Segment s = segs_[k];  // by value: appending may move the list
      const uint64_t off = src - s.start;
      const uint64_t take = std::min(n, s.len - off);
      uint8_t pat[kMaxPeriod];
      for (int i = 0; i < s.period; ++i) pat[i] = s.pat[(off + static_cast<uint64_t>(i)) % s.period];
      if (!add(s.period, pat, take)) return false;
      src += take;
      n -= take;
      ++k;
    }
    return true;
  }

  // Appends `len` bytes repeating `pat` (period bytes), joined to the last segment when they go on
  // with its pattern.
  bool add(int period, const uint8_t* pat, uint64_t len) {
    if (len > total_ - pos_) return false;
    for (int q = 1; q < period; ++q) {  // the shortest period that describes the pattern
      if (period % q != 0) continue;
      bool same = true;
      for (int i = q; i < period && same; ++i) same = pat[i] == pat[i - q];
      if (same) {
        period = q;
        break;
      }
    }
    if (!segs_.empty()) {
      Segment& last = segs_.back();
      if (last.period == period) {
        bool goesOn = true;
        for (int i = 0; i < period && goesOn; ++i)
          goesOn = last.at(pos_ + static_cast<uint64_t>(i)) == pat[i];
        if (goesOn) {
          last.len += len;
          pos_ += len;
          return true;
        }
      }
    }
    if (segs_.size() >= limit_) return false;
    Segment s;
    s.start = pos_;
    s.len = len;
    s.period = static_cast<uint8_t>(period);
    std::memcpy(s.pat, pat, static_cast<size_t>(period));
    segs_.push_back(s);
    pos_ += len;
    return true;
  }

  uint64_t total_;
  size_t limit_;
  uint64_t pos_ = 0;
  std::vector<Segment> segs_;
};

// LSB-first bits of the Deflate stream.
class BitIn {
 public:
  BitIn(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  void refill() {
    while (cnt_ <= 56 && pos_ < n_) {
      buf_ |= uint64_t(p_[pos_++]) << cnt_;
      cnt_ += 8;
    }
  }
  // Takes n ≤ 32 bits; false at the end of the data.
  bool take(unsigned n, uint32_t& v) {
    if (cnt_ < n) refill();
    if (cnt_ < n) return false;
    v = static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1));
    buf_ >>= n;
    cnt_ -= n;
    return true;
  }
  uint64_t peek() {
    if (cnt_ < 32) refill();
    return buf_;
  }
  unsigned count() const { return cnt_; }
  void drop(unsigned n) {
    buf_ >>= n;
    cnt_ -= n;
  }
  void align() { drop(cnt_ % 8); }
  // Bytes of the data not taken yet (whole bytes still in the bit buffer included).
  size_t left() const { return n_ - pos_ + cnt_ / 8; }

 private:
  const uint8_t* p_;
  size_t n_, pos_ = 0;
  uint64_t buf_ = 0;
  unsigned cnt_ = 0;
};

// A canonical Huffman code as a table indexed by the next `bits` bits: symbol << 4 | length, 0 for
// a bit string that is no code.
struct Code {
  std::vector<uint16_t> table;
  unsigned bits = 1;

  // False for an over-subscribed code, and for an incomplete one unless `sparse` allows a code of
  // no symbol or of one symbol of one bit (as a distance code may be).
  bool build(const uint8_t* lens, int n, bool sparse) {
    int count[16] = {};
    for (int i = 0; i < n; ++i) count[lens[i]]++;
    count[0] = 0;
    int left = 1, used = 0;
    unsigned maxLen = 0;
    for (int l = 1; l < 16; ++l) {
      left = 2 * left - count[l];
      if (left < 0) return false;
      used += count[l];
      if (count[l]) maxLen = static_cast<unsigned>(l);
    }
    if (left > 0 && !(sparse && used <= 1 && maxLen <= 1)) return false;
    bits = std::max(1u, maxLen);
    table.assign(size_t{1} << bits, 0);
    int next[16] = {};
    for (int l = 1, code = 0; l < 16; ++l) {
      code = (code + count[l - 1]) << 1;
      next[l] = code;
    }
    for (int s = 0; s < n; ++s) {
      const unsigned l = lens[s];
      if (l == 0) continue;
      uint32_t c = static_cast<uint32_t>(next[l]++), r = 0;
      for (unsigned i = 0; i < l; ++i, c >>= 1) r = (r << 1) | (c & 1);
      for (size_t i = r; i < table.size(); i += size_t{1} << l) table[i] = static_cast<uint16_t>(s << 4 | l);
    }
    return true;
  }

  // The next symbol, or -1.
  int decode(BitIn& in) const {
    const uint64_t b = in.peek();
    const uint16_t e = table[b & (table.size() - 1)];
    const unsigned l = e & 15;
    if (l == 0 || l > in.count()) return -1;
    in.drop(l);
    return e >> 4;
  }
};

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t kDistBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The codes of a block with fixed Huffman codes.
struct FixedCodes {
  Code lit, dist;
  bool ok;
  FixedCodes() {
    uint8_t l[288];
    std::fill(l, l + 144, 8);
    std::fill(l + 144, l + 256, 9);
    std::fill(l + 256, l + 280, 7);
    std::fill(l + 280, l + 288, 8);
    uint8_t d[30];
    std::fill(d, d + 30, 5);
    ok = lit.build(l, 288, false) && dist.build(d, 30, true);
  }
};

// One Huffman-coded block into `out`.
bool inflateCodes(BitIn& in, const Code& lit, const Code& dist, uint64_t window, Segments& out) {
  for (;;) {
    const int s = lit.decode(in);
    if (s < 0) return false;
    if (s < 256) {
      if (!out.literal(static_cast<uint8_t>(s))) return false;
      continue;
    }
    if (s == 256) return true;
    if (s > 285) return false;
    uint32_t extra = 0;
    if (!in.take(kLenExtra[s - 257], extra)) return false;
    const uint64_t len = kLenBase[s - 257] + extra;
    const int d = dist.decode(in);
    if (d < 0 || d > 29) return false;
    if (!in.take(kDistExtra[d], extra)) return false;
    const uint64_t distance = kDistBase[d] + extra;
    if (distance > window || !out.copy(distance, len)) return false;
  }
}

bool dynamicCodes(BitIn& in, Code& lit, Code& dist) {
  uint32_t hlit, hdist, hclen;
  if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen)) return false;
  hlit += 257, hdist += 1, hclen += 4;
  if (hlit > 286 || hdist > 30) return false;
  uint8_t clLens[19] = {};
  for (uint32_t i = 0; i < hclen; ++i) {
    uint32_t v;
    if (!in.take(3, v)) return false;
    clLens[kCodeLenOrder[i]] = static_cast<uint8_t>(v);
  }
  Code cl;
  if (!cl.build(clLens, 19, false)) return false;
  uint8_t lens[286 + 30] = {};
  for (uint32_t i = 0; i < hlit + hdist;) {
    const int s = cl.decode(in);
    if (s < 0) return false;
    if (s < 16) {
      lens[i++] = static_cast<uint8_t>(s);
      continue;
    }
    uint32_t rep;
    uint8_t v = 0;
    if (s == 16) {
      if (i == 0 || !in.take(2, rep)) return false;
      v = lens[i - 1];
      rep += 3;
    } else if (s == 17) {
      if (!in.take(3, rep)) return false;
      rep += 3;
    } else {
      if (!in.take(7, rep)) return false;
      rep += 11;
    }
    if (i + rep > hlit + hdist) return false;
    while (rep--) lens[i++] = v;
  }
  if (lens[256] == 0) return false;  // a block must be able to end
  return lit.build(lens, static_cast<int>(hlit), false) &&
         dist.build(lens + hlit, static_cast<int>(hdist), true);
}

// The zlib stream into segments, its Adler-32 checked.
bool inflateSegments(const uint8_t* data, size_t n, Segments& out) {
  if (n < 6) return false;
  const uint8_t cmf = data[0], flg = data[1];
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) return false;
  const uint64_t window = uint64_t{1} << ((cmf >> 4) + 8);
  BitIn in(data + 2, n - 2);
  Code lit, dist;
  for (bool final = false; !final;) {
    uint32_t f, type;
    if (!in.take(1, f) || !in.take(2, type)) return false;
    final = f != 0;
    if (type == 0) {
      in.align();
      uint32_t len, nlen;
      if (!in.take(16, len) || !in.take(16, nlen) || (len ^ 0xffff) != nlen) return false;
      for (uint32_t i = 0; i < len; ++i) {
        uint32_t b;
        if (!in.take(8, b) || !out.literal(static_cast<uint8_t>(b))) return false;
      }
    } else if (type == 1) {
      static const FixedCodes fixed;
      if (!fixed.ok || !inflateCodes(in, fixed.lit, fixed.dist, window, out)) return false;
    } else if (type == 2) {
      if (!dynamicCodes(in, lit, dist) || !inflateCodes(in, lit, dist, window, out)) return false;
    } else {
      return false;
    }
  }
  in.align();
  uint32_t a = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t b;
    if (!in.take(8, b)) return false;
    a = a << 8 | b;
  }
  if (in.left() != 0) return false;  // data after the stream

  // Adler-32 of the segments: k copies of a unit of p bytes advance s2 by k·p·s1 + k·u2 + u1·p·k(k−1)/2
  // and s1 by k·u1 (u1 the unit's byte sum, u2 its bytes weighted p, p − 1, … 1).
  constexpr uint64_t mod = 65521;
  uint64_t s1 = 1, s2 = 0;
  for (const Segment& s : out.list()) {
    const uint64_t p = s.period, k = s.len / p;
    uint64_t u1 = 0, u2 = 0;
    for (uint64_t i = 0; i < p; ++i) {
      u1 += s.pat[i];
      u2 += s.pat[i] * (p - i);
    }
    const uint64_t km = k % mod, tri = (k * (k - 1) / 2) % mod;  // k < 2^30: k² fits in 64 bits
    s2 = (s2 + (p * km % mod) * s1 + km * (u2 % mod) + (u1 * p % mod) * tri) % mod;
    s1 = (s1 + km * (u1 % mod)) % mod;
    for (uint64_t i = 0; i < s.len % p; ++i) {
      s1 = (s1 + s.pat[i]) % mod;
      s2 = (s2 + s1) % mod;
    }
  }
  return (s2 << 16 | s1) == a;
}

// The rows of an 8-bit truecolour image (filter None on every row) from its segments.
bool rowsOf(const std::vector<Segment>& segs, int64_t w, int64_t h, RunImage& img) {
  const uint64_t stride = 3 * static_cast<uint64_t>(w) + 1;
  img.width = w;
  img.height = h;
  img.starts.reserve(static_cast<size_t>(h) + 1);
  img.starts.push_back(0);
  size_t k = 0;
  auto seek = [&](uint64_t p) {
    while (segs[k].end() <= p) ++k;
  };
  for (int64_t y = 0; y < h; ++y) {
    const uint64_t r0 = static_cast<uint64_t>(y) * stride;
    seek(r0);
    if (segs[k].at(r0) != 0) return false;  // a filter other than None
    const size_t first = img.runs.size();
    auto push = [&](uint32_t end, uint32_t c) {
      if (img.runs.size() > first && img.runs.back().rgb == c)
        img.runs.back().end = end;
      else
        img.runs.push_back({end, c});
    };
    for (int64_t x = 0; x < w;) {
      const uint64_t b = r0 + 1 + 3 * static_cast<uint64_t>(x);
      seek(b);
      const Segment& s = segs[k];
      if (3 % s.period == 0 && s.end() - b >= 3) {  // whole pixels of one colour
        const int64_t n = std::min<int64_t>(static_cast<int64_t>((s.end() - b) / 3), w - x);
        push(static_cast<uint32_t>(x + n),
             uint32_t(s.at(b)) | uint32_t(s.at(b + 1)) << 8 | uint32_t(s.at(b + 2)) << 16);
        x += n;
        continue;
      }
      uint32_t c = 0;
      size_t j = k;
      for (int i = 0; i < 3; ++i) {
        while (segs[j].end() <= b + static_cast<uint64_t>(i)) ++j;
        c |= uint32_t(segs[j].at(b + static_cast<uint64_t>(i))) << (8 * i);
      }
      push(static_cast<uint32_t>(x + 1), c);
      ++x;
    }
    img.starts.push_back(static_cast<uint32_t>(img.runs.size()));
  }
  return true;
}

// The fast way, for 8-bit truecolour files of IHDR, IDAT and IEND chunks alone; false for anything
// else (the whole-image decoder then decides).
bool decodeOwnLayer(std::span<const uint8_t> d, uint64_t maxPixels, RunImage& img) {
  if (d.size() < 8 + 25 || std::memcmp(d.data(), Signature.data(), 8) != 0) return false;
  size_t pos = 8;
  int64_t w = 0, h = 0;
  std::vector<uint8_t> z;
  bool header = false, idats = false;
  for (;;) {
    if (d.size() - pos < 12) return false;
    const uint32_t len = be32(d.data() + pos);
    if (len > d.size() - pos - 12) return false;
    const uint8_t* type = d.data() + pos + 4;
    const uint8_t* body = type + 4;
    if (libdeflate_crc32(0, type, size_t{len} + 4) != be32(body + len)) return false;
    pos += size_t{len} + 12;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (header || len != 13) return false;
      w = be32(body);
      h = be32(body + 4);
      // 8-bit truecolour, Deflate, standard filters, no interlacing.
      if (body[8] != 8 || body[9] != 2 || body[10] != 0 || body[11] != 0 || body[12] != 0) return false;
      if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) return false;
      if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > maxPixels) return false;
      header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (!header) return false;
      z.insert(z.end(), body, body + len);
      idats = true;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      if (!idats || len != 0) return false;
      break;
    } else {
      return false;  // any other chunk, or IDAT chunks apart
    }
  }
  const uint64_t total = static_cast<uint64_t>(h) * (3 * static_cast<uint64_t>(w) + 1);
  // A stream that needs more segments than this is noise, cheaper to lay out as pixels.
  const size_t limit = static_cast<size_t>(total / 64 + 4096);
  Segments segs(total, limit);
  if (!inflateSegments(z.data(), z.size(), segs) || segs.size() != total) return false;
  return rowsOf(segs.list(), w, h, img);
}

}  // namespace

Result<RunImage> DecodeRuns(std::span<const uint8_t> data, uint64_t maxPixels) {
  try {
    RunImage img;
    if (decodeOwnLayer(data, maxPixels, img)) return img;
    auto decoded = Decode(data, maxPixels);
    if (!decoded.ok()) return decoded.err;
    if (decoded.value.model != image::Model::RGBA) decoded.value = image::ToRGBA(decoded.value);
    return RunsOf(decoded.value);
  } catch (const std::bad_alloc&) {
    return Error("png: out of memory");
  } catch (const std::exception& e) {
    return Error(std::string("png: ") + e.what());
  }
}

}  // namespace qv::renderer::png
