/*
 * Builds a greyscale PNG in memory without ever expanding runs to pixels. Row checks a row and
 * feeds its bytes to byteRun, which joins equal neighbours into one pending run; token closes that
 * run, updating the checksum and symbol counts; block turns the gathered tokens into one Deflate
 * block. Finish flushes what is left, appends the checksum and wraps the stream in chunks. A bad
 * size or row sets a flag that makes later rows do nothing and Finish fail, so errors surface
 * there. Call Finish once, after the last row.
 */
#include "printfile/greypng.h"

#include <libdeflate.h>

#include <algorithm>
#include <limits>
#include <string>

#include "renderer/png/huffman.h"

namespace qv::printfile::greypng {

namespace {

namespace hf = renderer::png::detail;

constexpr uint64_t kAdler = 65521;
constexpr size_t kBlockTokens = size_t{1} << 15;
constexpr size_t kChunk = size_t{1} << 16;  // bytes of image data per IDAT chunk
constexpr uint8_t kCodeLenOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

// The length symbol (257 + index) of a match length 3 … 258.
int lengthIndex(uint64_t len) {
  // Searching from the top gives 258 its own index 28 without extra bits, although index 27 could
  // reach it too (227 + 31). Length 20 stops at index 12 (base 19) and leaves 1 for the two extra
  // bits. Lengths below 3 would run off the table.
  int i = 28;
  while (kLenBase[i] > len) --i;
  return i;
}

// Calls fn with the match lengths (3 … 258 each) that copy `len` bytes; returns the bytes left
// over (0 … 2), which are written as literals.
template <class Fn>
uint64_t forEachMatch(uint64_t len, const Fn& fn) {
  while (len >= 3) {
    uint64_t m = std::min<uint64_t>(len, 258);
    // For 260 bytes this takes 257 and then 3, where 258 would leave two bytes to be written as
    // literals.
    if (len > 258 && len - 258 < 3) m = len - 3;  // leave a whole match for the rest
    fn(m);
    len -= m;
  }
  return len;
}

void putBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n) {
  putBE32(out, static_cast<uint32_t>(n));
  const size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + n);
  // The CRC covers the type and the data, n + 4 bytes from `at`, but not the length in front of
  // them.
  putBE32(out, libdeflate_crc32(0, out.data() + at, n + 4));
}

}  // namespace

Encoder::Encoder(int64_t width, int64_t height) : width_(width), height_(height) {
  constexpr int64_t maxSide = std::numeric_limits<int32_t>::max();
  bad_ = width < 1 || height < 1 || width > maxSide || height > maxSide;
  zlib_ = {0x78, 0x01};  // Deflate with a 32 KiB window, fastest
}

void Encoder::adler(uint8_t v, uint64_t n) {
  // s2 grows by n·s1 + v·n(n+1)/2, s1 by n·v (all modulo 65521).
  const uint64_t nm = n % kAdler;
  // Whichever of n and n + 1 is even is halved before the modulo, so the division is exact and the
  // product cannot overflow. For n = 5 this is 5 * 3 = 15, the sum of 1 to 5.
  const uint64_t tri = n % 2 == 0 ? (n / 2 % kAdler) * ((n + 1) % kAdler) % kAdler
                                  : (n % kAdler) * ((n + 1) / 2 % kAdler) % kAdler;
  // s2_ goes first because it needs s1_ as it stood before the run.
  s2_ = (s2_ + nm * s1_ + v * tri) % kAdler;
  s1_ = (s1_ + nm * v) % kAdler;
}

void Encoder::byteRun(uint8_t value, uint64_t n) {
  if (n == 0) return;
  if (pending_ > 0 && value == value_) {
    pending_ += n;
    return;
  }
  token();
  value_ = value;
  pending_ = n;
}

void Encoder::token() {
  if (pending_ == 0) return;
  adler(value_, pending_);
  // The run is split exactly as block splits it when writing; a symbol written there but not
  // counted here could be left without a code. A run of 300 counts one literal and matches of 258
  // and 41, a run of 3 just three literals.
  const uint64_t left = forEachMatch(pending_ - 1, [&](uint64_t m) { freq_[257 + lengthIndex(m)]++; });
  freq_[value_] += static_cast<uint32_t>(1 + left);
  tokens_.push_back({value_, pending_});
  pending_ = 0;
  if (tokens_.size() >= kBlockTokens) block(false);
}

void Encoder::Row(std::span<const GreyRun> runs) {
  if (bad_) return;
  if (rows_ >= height_ || runs.empty() || runs.back().End != width_) {
    bad_ = true;
    return;
  }
  byteRun(0, 1);  // the row's filter byte: None
  uint32_t at = 0;
  for (const GreyRun& r : runs) {
    // The ends must rise strictly, or the unsigned r.End - at would wrap to a huge count. With the
    // last end equal to the width, no run can then pass the row's edge.
    if (r.End <= at) {
      bad_ = true;
      return;
    }
    byteRun(r.Value, r.End - at);
    at = r.End;
  }
  ++rows_;
}

void Encoder::block(bool final) {
  // Bits fill each byte from the lowest up. Fewer than 8 stay in acc_ between calls and between
  // blocks, so a block may start in the middle of a byte.
  auto put = [this](uint64_t bits, unsigned n) {
    acc_ |= bits << bits_;
    bits_ += n;
    while (bits_ >= 8) {
      zlib_.push_back(static_cast<uint8_t>(acc_));
      acc_ >>= 8;
      bits_ -= 8;
    }
  };
  freq_[256] = 1;
  uint8_t litLen[286];
  uint16_t litCode[286];
  hf::BuildLengths(freq_, 286, 15, litLen);
  hf::BuildCodes(litLen, 286, litCode);
  // Every match has distance 1 (code 0); code 1 stands beside it so that the code is complete.
  const uint8_t distLen[2] = {1, 1};
  uint16_t distCode[2];
  hf::BuildCodes(distLen, 2, distCode);

  // The block header: the code lengths, run-length coded with symbols 16, 17 and 18.
  int hlit = 286;
  while (hlit > 257 && litLen[hlit - 1] == 0) --hlit;
  // Literal and distance lengths form one sequence, so a run of equal lengths may cross from one
  // to the other.
  std::vector<uint8_t> all(litLen, litLen + hlit);
  all.insert(all.end(), distLen, distLen + 2);
  struct Sym {
    uint8_t s, extra;
  };
  std::vector<Sym> seq;
  uint32_t clFreq[19] = {};
  auto emit = [&](uint8_t s, uint8_t extra) {
    seq.push_back({s, extra});
    clFreq[s]++;
  };
  for (size_t i = 0; i < all.size();) {
    const uint8_t v = all[i];
    size_t run = 1;
    while (i + run < all.size() && all[i + run] == v) ++run;
    i += run;
    if (v == 0) {
      // 140 zeros become one symbol 18 for 138 of them (extra 127), and the two left over are
      // written singly below.
      for (; run >= 11; run -= std::min<size_t>(run, 138))
        emit(18, static_cast<uint8_t>(std::min<size_t>(run, 138) - 11));
      if (run >= 3) emit(17, static_cast<uint8_t>(run - 3)), run = 0;
    } else {
      // Symbol 16 repeats the length before it, so the value itself must come first. Nine equal
      // lengths become the value, a repeat of six and two single values.
      emit(v, 0);
      for (--run; run >= 3; run -= std::min<size_t>(run, 6))
        emit(16, static_cast<uint8_t>(std::min<size_t>(run, 6) - 3));
    }
    for (; run > 0; --run) emit(v, 0);
  }
  uint8_t clLen[19];
  uint16_t clCode[19];
  hf::BuildLengths(clFreq, 19, 7, clLen);
  hf::BuildCodes(clLen, 19, clCode);
  int hclen = 19;
  while (hclen > 4 && clLen[kCodeLenOrder[hclen - 1]] == 0) --hclen;
  put(final ? 1 : 0, 1);
  put(2, 2);  // dynamic Huffman codes
  put(static_cast<uint32_t>(hlit - 257), 5);
  put(1, 5);  // two distance codes
  put(static_cast<uint32_t>(hclen - 4), 4);
  for (int i = 0; i < hclen; ++i) put(clLen[kCodeLenOrder[i]], 3);
  for (const Sym& s : seq) {
    put(clCode[s.s], clLen[s.s]);
    if (s.s == 16) put(s.extra, 2);
    if (s.s == 17) put(s.extra, 3);
    if (s.s == 18) put(s.extra, 7);
  }

  // The tokens: a literal, then the matches and literals of the rest of its bytes.
  uint64_t matchBits[259];
  unsigned matchLen[259];
  for (int l = 3; l <= 258; ++l) {
    const int i = lengthIndex(static_cast<uint64_t>(l));
    const int sym = 257 + i;
    // Code, extra bits and distance code are packed once per length, first bits lowest, so a match
    // needs a single put. Lengths whose symbol the block does not use get meaningless entries,
    // which no token reads.
    matchBits[l] = litCode[sym] | uint64_t(l - kLenBase[i]) << litLen[sym] |
                   uint64_t(distCode[0]) << (litLen[sym] + kLenExtra[i]);
    matchLen[l] = litLen[sym] + kLenExtra[i] + distLen[0];
  }
  for (const Token& t : tokens_) {
    put(litCode[t.value], litLen[t.value]);
    const uint64_t left = forEachMatch(t.count - 1, [&](uint64_t m) { put(matchBits[m], matchLen[m]); });
    for (uint64_t k = 0; k < left; ++k) put(litCode[t.value], litLen[t.value]);
  }
  put(litCode[256], litLen[256]);
  tokens_.clear();
  // Counts start afresh for the next block, while the checksum and the unfinished byte carry on
  // through the whole stream.
  std::fill(std::begin(freq_), std::end(freq_), 0);
}

Result<std::vector<uint8_t>> Encoder::Finish() {
  if (bad_ || rows_ != height_)
    return Error("greyscale PNG: the rows given do not make a " + std::to_string(width_) + " x " +
                 std::to_string(height_) + " image");
  // The pending run has to become a token before the last block is written. If it fills a block,
  // that block goes out as not final and the final one holds only the end symbol.
  token();
  block(true);
  // Zero bits pad the last byte, since the checksum has to start on a byte boundary.
  if (bits_ > 0) zlib_.push_back(static_cast<uint8_t>(acc_));
  acc_ = 0, bits_ = 0;
  putBE32(zlib_, static_cast<uint32_t>(s2_ << 16 | s1_));

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Each chunk adds 12 bytes for length, type and CRC. The 64 cover the signature (8), IHDR (25),
  // IEND (12) and a last, partly filled IDAT (12), 57 in sum.
  png.reserve(zlib_.size() + 64 + zlib_.size() / kChunk * 12);
  std::vector<uint8_t> ihdr;
  putBE32(ihdr, static_cast<uint32_t>(width_));
  putBE32(ihdr, static_cast<uint32_t>(height_));
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8 bits, greyscale, Deflate, filter method 0, no interlace
  chunk(png, "IHDR", ihdr.data(), ihdr.size());
  for (size_t at = 0; at < zlib_.size(); at += kChunk)
    chunk(png, "IDAT", zlib_.data() + at, std::min(kChunk, zlib_.size() - at));
  chunk(png, "IEND", nullptr, 0);
  zlib_.clear();
  return png;
}

Result<std::vector<uint8_t>> EncodeLayer(const LayerPixels& layer) {
  Encoder enc(layer.Width, layer.Height);
  if (Error e = ForEachGreyRow(layer, [&enc](int64_t, std::span<const GreyRun> runs) { enc.Row(runs); }))
    return e;
  return enc.Finish();
}

}  // namespace qv::printfile::greypng
