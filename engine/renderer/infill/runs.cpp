#include "renderer/infill/runs.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

namespace qv::renderer::infill {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Least-significant-bit-first reader over the Deflate stream. Reading past the end yields zero bits
// and counts them, so a truncated stream is found at the end instead of read out of bounds.
struct Bits {
  const uint8_t* p;
  const uint8_t* end;
  uint64_t buf = 0;
  int n = 0;
  int64_t pad = 0;  // zero bytes fed beyond the end

  void refill() {
    if (end - p >= 8) {  // whole bytes up to 56 bits at once
      uint64_t v;
      std::memcpy(&v, p, 8);
      buf |= v << n;
      p += (63 - n) >> 3;
      n |= 56;
      return;
    }
    while (n <= 56) {
      uint64_t b = 0;
      if (p < end)
        b = *p++;
      else
        ++pad;
      buf |= b << n;
      n += 8;
    }
  }
  uint32_t peek(int k) {
    if (n < k) refill();
    return static_cast<uint32_t>(buf & ((uint64_t{1} << k) - 1));
  }
  void drop(int k) {
    buf >>= k;
    n -= k;
  }
  uint32_t get(int k) {
    if (k == 0) return 0;
    const uint32_t v = peek(k);
    drop(k);
    return v;
  }
  // Whether more bits were taken than the stream holds.
  bool overrun() const { return pad * 8 > n; }
};

// A canonical Huffman code as one lookup table indexed by the next maxLen bits: symbol << 4 | length.
struct Huffman {
  std::vector<uint16_t> table;
  int maxLen = 0;

  bool build(const uint8_t* lengths, int count) {
    int blCount[16] = {};
    maxLen = 0;
    for (int i = 0; i < count; ++i) {
      if (lengths[i] > 15) return false;
      blCount[lengths[i]]++;
      maxLen = std::max<int>(maxLen, lengths[i]);
    }
    if (maxLen == 0) return false;
    blCount[0] = 0;
    int next[16] = {};
    int code = 0;
    for (int len = 1; len <= 15; ++len) {
      code = (code + blCount[len - 1]) << 1;
      next[len] = code;
      if (blCount[len] > (1 << len) - code) return false;  // over-subscribed
    }
    table.assign(size_t{1} << maxLen, 0);
    for (int sym = 0; sym < count; ++sym) {
      const int len = lengths[sym];
      if (len == 0) continue;
      uint32_t c = static_cast<uint32_t>(next[len]++), rev = 0;
      for (int i = 0; i < len; ++i) rev |= ((c >> i) & 1) << (len - 1 - i);
      for (uint32_t i = rev; i < table.size(); i += uint32_t{1} << len)
        table[i] = static_cast<uint16_t>(sym << 4 | len);
    }
    return true;
  }
  // The next symbol, or -1 for a code that is not in the table.
  int decode(Bits& bits) const {
    const uint16_t e = table[bits.peek(maxLen)];
    if ((e & 15) == 0) return -1;
    bits.drop(e & 15);
    return e >> 4;
  }
};

constexpr uint16_t lengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// Turns the inflated byte stream into runs, without keeping the bytes: a match at distance 3 repeats
// the last three bytes, so those are all the history it needs.
struct Sink {
  LayerRuns& out;
  int64_t width, height, rowBytes;
  int64_t y = 0, col = 0, x = 0;  // row, byte in the row (0: the filter byte), pixel in the row
  int phase = 0;                  // position of the next byte, modulo 3
  uint8_t hist[3] = {};           // hist[i]: the last byte at a position ≡ i (mod 3)
  uint64_t pos = 0;               // bytes so far
  uint8_t px[3] = {};
  int have = 0;  // bytes of the pixel being read

  void pixel(uint8_t r, uint8_t g, uint8_t b, int64_t n) {
    if (x > 0) {  // the row has a run already
      Run& last = out.runs.back();
      if (last.r == r && last.g == g && last.b == b) {
        last.x1 = static_cast<int32_t>(x + n);
        x += n;
        return;
      }
    }
    out.runs.push_back({static_cast<int32_t>(x), static_cast<int32_t>(x + n), r, g, b});
    x += n;
  }
  void endRowIfDone() {
    if (col == rowBytes) {
      ++y;
      col = 0;
    }
  }
  bool byte(uint8_t v) {
    if (y >= height) return false;  // more data than rows
    hist[phase] = v;
    phase = phase == 2 ? 0 : phase + 1;
    ++pos;
    if (col == 0) {
      if (v != 0) return false;  // a filter other than None
      out.rowStart[static_cast<size_t>(y)] = static_cast<uint32_t>(out.runs.size());
      x = 0;
      col = 1;
      endRowIfDone();
      return true;
    }
    px[have++] = v;
    ++col;
    if (have == 3) {
      pixel(px[0], px[1], px[2], 1);
      have = 0;
    }
    endRowIfDone();
    return true;
  }
  // A match of `len` bytes (at most 258) at distance 3.
  bool repeat(int64_t len) {
    if (pos < 3) return false;
    if (have == 0 && x > 0) {
      // The usual case: whole pixels of the colour of the row's last pixel, within the row.
      const int64_t n = len * 0xAAAB >> 17;  // len / 3 for len < 2^16
      if (3 * n == len && col + len <= rowBytes) {
        Run& last = out.runs.back();
        last.x1 = static_cast<int32_t>(x + n);
        x += n;
        pos += static_cast<uint64_t>(len);
        col += len;
        endRowIfDone();
        return true;
      }
    }
    while (len > 0) {
      if (y >= height) return false;
      if (col == 0 || have != 0 || len < 3) {
        if (!byte(hist[phase])) return false;
        --len;
        continue;
      }
      // At a pixel boundary: whole pixels of the colour three bytes back, up to the row's end.
      const int64_t n = std::min<int64_t>(len * 0xAAAB >> 17, width - x);  // len / 3 for len < 2^16
      static constexpr int next[5] = {0, 1, 2, 0, 1};
      pixel(hist[phase], hist[next[phase + 1]], hist[next[phase + 2]], n);
      pos += static_cast<uint64_t>(3 * n);
      col += 3 * n;
      len -= 3 * n;
      endRowIfDone();
    }
    return true;
  }
};

bool fixedCodes(Huffman& lit, Huffman& dist) {
  uint8_t l[288], d[30];
  std::fill(l, l + 144, 8);
  std::fill(l + 144, l + 256, 9);
  std::fill(l + 256, l + 280, 7);
  std::fill(l + 280, l + 288, 8);
  std::fill(d, d + 30, 5);
  return lit.build(l, 288) && dist.build(d, 30);
}

bool dynamicCodes(Bits& bits, Huffman& lit, Huffman& dist) {
  const int hlit = static_cast<int>(bits.get(5)) + 257, hdist = static_cast<int>(bits.get(5)) + 1;
  const int hclen = static_cast<int>(bits.get(4)) + 4;
  if (hlit > 286 || hdist > 30) return false;
  static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint8_t clen[19] = {};
  for (int i = 0; i < hclen; ++i) clen[order[i]] = static_cast<uint8_t>(bits.get(3));
  Huffman cl;
  if (!cl.build(clen, 19)) return false;
  uint8_t lengths[286 + 30] = {};
  for (int i = 0; i < hlit + hdist;) {
    const int sym = cl.decode(bits);
    if (sym < 0 || bits.overrun()) return false;
    if (sym < 16) {
      lengths[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    int repeat = 0;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(bits.get(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(bits.get(3));
    } else {
      repeat = 11 + static_cast<int>(bits.get(7));
    }
    if (i + repeat > hlit + hdist) return false;
    std::fill(lengths + i, lengths + i + repeat, value);
    i += repeat;
  }
  if (lengths[256] == 0) return false;
  return lit.build(lengths, hlit) && dist.build(lengths + hlit, hdist);
}

bool inflateRuns(std::span<const uint8_t> z, Sink& sink) {
  if (z.size() < 2) return false;
  const uint8_t cmf = z[0], flg = z[1];
  if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 32)) return false;
  Bits bits{z.data() + 2, z.data() + z.size()};
  Huffman lit, dist;
  for (bool final = false; !final;) {
    final = bits.get(1) != 0;
    const uint32_t type = bits.get(2);
    if (type == 0) {
      bits.drop(bits.n % 8);
      const uint32_t len = bits.get(16), nlen = bits.get(16);
      if ((len ^ 0xffff) != nlen) return false;
      for (uint32_t i = 0; i < len; ++i) {
        if (!sink.byte(static_cast<uint8_t>(bits.get(8))) || bits.overrun()) return false;
      }
      continue;
    }
    if (type == 1) {
      if (!fixedCodes(lit, dist)) return false;
    } else if (type == 2) {
      if (!dynamicCodes(bits, lit, dist)) return false;
    } else {
      return false;
    }
    for (;;) {
      const int sym = lit.decode(bits);
      if (sym < 0 || bits.overrun()) return false;
      if (sym < 256) {
        if (!sink.byte(static_cast<uint8_t>(sym))) return false;
        continue;
      }
      if (sym == 256) break;
      if (sym > 285) return false;
      const int len = lengthBase[sym - 257] + static_cast<int>(bits.get(lengthExtra[sym - 257]));  // ≤ 258
      if (dist.decode(bits) != 2) return false;  // only distance 3 is read here
      if (!sink.repeat(len)) return false;
    }
  }
  return !bits.overrun() && sink.y == sink.height && sink.col == 0;
}

}  // namespace

bool ReadRuns(std::span<const uint8_t> png, LayerRuns& out) {
  static constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) return false;
  std::vector<uint8_t> idat;
  int64_t width = 0, height = 0;
  bool header = false, end = false;
  for (size_t at = 8; !end;) {
    if (png.size() - at < 12) return false;
    const uint32_t len = be32(png.data() + at);
    if (len > png.size() - at - 12) return false;
    const uint8_t* type = png.data() + at + 4;
    const uint8_t* data = type + 4;
    if (libdeflate_crc32(0, type, size_t{len} + 4) != be32(data + len)) return false;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      // 8-bit truecolour, no interlacing, the standard compression and filter methods.
      if (header || len != 13 || data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 ||
          data[12] != 0)
        return false;
      width = be32(data);
      height = be32(data + 4);
      if (width < 1 || height < 1 || width * height > (int64_t{1} << 28)) return false;
      header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (!header) return false;
      idat.insert(idat.end(), data, data + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      end = true;
    } else if (!(type[0] & 32)) {
      return false;  // an unknown critical chunk (PLTE has no place in truecolour here either)
    }
    at += size_t{len} + 12;
  }
  if (!header) return false;
  out.width = width;
  out.height = height;
  out.runs.clear();
  out.rowStart.assign(static_cast<size_t>(height) + 1, 0);
  Sink sink{out, width, height, 1 + 3 * width};
  if (!inflateRuns(idat, sink)) return false;
  out.rowStart[static_cast<size_t>(height)] = static_cast<uint32_t>(out.runs.size());
  return true;
}

void PaintRows(const LayerRuns& l, int64_t y0, int64_t y1, std::span<uint8_t> pix) {
  const int64_t top = std::max<int64_t>(y0, 0);
  if (top >= y1) return;
  PaintWindow(l, 0, top, l.width, y1, pix.subspan(static_cast<size_t>(4 * top * l.width)));
}

void PaintWindow(const LayerRuns& l, int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::span<uint8_t> pix) {
  const int64_t w = x1 - x0;
  for (int64_t y = std::max<int64_t>(y0, 0); y < y1 && y < l.height; ++y) {
    uint8_t* row = pix.data() + static_cast<size_t>(4 * (y - y0) * w);
    for (const Run& r : l.row(y)) {
      const int64_t a = std::max<int64_t>(r.x0, x0), b = std::min<int64_t>(r.x1, x1);
      const uint8_t v[4] = {r.r, r.g, r.b, 255};
      for (int64_t x = a; x < b; ++x) std::memcpy(row + 4 * (x - x0), v, 4);
    }
  }
}

}  // namespace qv::renderer::infill
