// PNG decoder: every colour type and bit depth, palettes with transparency, Adam7, the five
// filters, CRC and Adler-32 checks and the chunk order rules. The file is held in memory: the IDAT
// data is gathered first and inflated, after checking that it could possibly hold the image; large
// images are inflated into a buffer that grows with the data, so a small file that claims a huge
// image fails before the decoder allocates its size.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "renderer/png/png.h"

namespace qv::renderer::png {

namespace {

using image::Image;
using image::Model;

// Colour types.
enum : uint8_t { ctGray = 0, ctTrue = 2, ctPaletted = 3, ctGrayAlpha = 4, ctTrueAlpha = 6 };

// Deflate cannot expand data by more than 1032:1 (258 bytes from 2 bits).
constexpr uint64_t kMaxInflateRatio = 1032;
// Pixel data up to this size is inflated in one go into a buffer of its full size; larger data
// grows its buffer as it inflates.
constexpr uint64_t kOneGoBytes = uint64_t{64} << 20;

// PNG stores its integers most significant byte first; assembling them by shifts works on any host
// byte order and at unaligned addresses. Bytes 0, 0, 1, 2 give 258.
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

Error chunkOrder() {
  return FormatError("chunk out of order");
}

// The enumerators follow the order chunks take in a file: chunk() compares them with <, and the
// stage only moves forward, so reordering them would break the order checks.
enum class Stage { Start, SeenIHDR, SeenPLTE, SeentRNS, SeenIDAT, SeenIEND };

// Filled by parseIHDR once the depth and colour type have been checked as a pair, which is why the
// default branches of the switches over colorType can stand for the remaining legal types.
struct Header {
  int64_t width = 0, height = 0;
  uint8_t depth = 0, colorType = 0, interlace = 0;

  int channels() const {
    switch (colorType) {
      case ctGray:
      case ctPaletted:
        return 1;
      case ctGrayAlpha:
        return 2;
      case ctTrue:
        return 3;
      default:
        return 4;
    }
  }
  int bitsPerPixel() const { return channels() * depth; }
  // Bytes per complete pixel for the filters (at least 1).
  int filterBpp() const { return std::max(1, bitsPerPixel() / 8); }
  // Rounds up to whole bytes, as each row starts on a byte boundary: 10 pixels of 1 bit take (10 +
  // 7) / 8 = 2 bytes. The filter byte in front of the row is not counted.
  uint64_t rowBytes(uint64_t w) const { return (w * static_cast<uint64_t>(bitsPerPixel()) + 7) / 8; }
};

// Holds the state of one decode. parse() must succeed before image() or config() is called: it
// checks the chunks and gathers header, palette, colour key and IDAT bytes, from which image()
// builds the pixels. The file's bytes are viewed, not copied, so they must outlive the decoder.
class Decoder {
 public:
  Decoder(std::span<const uint8_t> data, uint64_t maxPixels) : d_(data), maxPixels_(maxPixels) {}

  // Reads chunks up to IEND, or, with configOnly, up to the header chunks the colour model needs.
  Error parse(bool configOnly) {
    if (d_.size() < 8 || std::memcmp(d_.data(), Signature.data(), 8) != 0)
      return FormatError("not a PNG file");
    pos_ = 8;
    while (stage_ != Stage::SeenIEND) {
      // pos_ never passes the end of the data, because the length check below precedes each
      // advance, so this unsigned subtraction cannot wrap.
      if (d_.size() - pos_ < 8) return FormatError("unexpected end of file");
      const uint32_t len = be32(d_.data() + pos_);
      const uint8_t* type = d_.data() + pos_ + 4;
      if (len > 0x7fffffffu) return FormatError("bad chunk length");
      // What remains after the length and type must hold the body and its 4-byte CRC; the reads of
      // body and of body + len below rely on this.
      if (d_.size() - pos_ - 8 < static_cast<uint64_t>(len) + 4) return FormatError("unexpected end of file");
      for (int i = 0; i < 4; ++i) {
        // Clearing bit 0x20 folds lower case onto upper case, so 'b' (0x62) becomes 'B' (0x42) and
        // one range test covers both cases.
        const uint8_t c = type[i] & 0xdf;  // ASCII letters only
        if (c < 'A' || c > 'Z') return FormatError("bad chunk type");
      }
      const uint8_t* body = type + 4;
      // The CRC covers the type and the body but not the length field, hence the start at type and
      // the 4 extra bytes.
      const uint32_t crc = libdeflate_crc32(0, type, static_cast<size_t>(len) + 4);
      if (crc != be32(body + len)) return FormatError("invalid checksum");
      // 12 is the length, type and CRC fields of 4 bytes each.
      pos_ += 12 + static_cast<size_t>(len);

      if (Error e = chunk(type, body, len)) return e;
      if (configOnly) {
        // A paletted image is read on to its PLTE, so a missing or bad palette still fails here;
        // for the other colour types nothing behind IHDR is looked at.
        const bool paletted = hdr_.colorType == ctPaletted;
        if (stage_ == Stage::SeenIHDR && !paletted) break;
        if (stage_ == Stage::SeenPLTE && paletted) break;
      }
    }
    return Ok();
  }

  // Turns the gathered IDAT bytes into pixels: inflate everything, then take each pass row by row,
  // undoing the filter in place and spreading the row over the image.
  Result<Image> image() {
    const Header& h = hdr_;
    // Size of the inflated data: the filtered rows of every (non-empty) pass.
    uint64_t expected = 0;
    for (int p = 0; p < passCount(); ++p) {
      auto [pw, ph] = passSize(p);
      // Each row is preceded by one filter byte: 10 × 2 pixels of 8-bit truecolour take 2 × (1 +
      // 30) = 62 bytes. A pass without pixels has no bytes in the stream, not even filter bytes,
      // so it must be left out here and in the loop below.
      if (pw && ph) expected += ph * (1 + h.rowBytes(pw));
    }
    if (expected > idat_.size() * kMaxInflateRatio + 64) return FormatError("not enough pixel data");
    // The caller's limit is applied before inflating, so an oversized image costs no pixel
    // buffers. Both sides are below 2^31, so the product fits 64 bits.
    if (static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height) > maxPixels_) {
      return UnsupportedError("image of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                              " pixels, more than " + std::to_string(maxPixels_));
    }

    std::vector<uint8_t> raw;
    // Either way raw holds exactly `expected` bytes on success, which keeps the walk with `off`
    // below within the buffer.
    if (Error e = expected <= kOneGoBytes ? inflate(raw, expected) : inflateGrowing(raw, expected)) return e;

    Image img = image::New(outputModel(), h.width, h.height);
    if (h.colorType == ctPaletted) img.palette = palette_;
    size_t off = 0;
    std::vector<uint8_t> zero;
    for (int p = 0; p < passCount(); ++p) {
      auto [pw, ph] = passSize(p);
      if (!pw || !ph) continue;
      const size_t rb = static_cast<size_t>(h.rowBytes(pw));
      // The filters take the row above the first row of a pass as zeros; every pass starts afresh,
      // since its rows have a width of their own.
      zero.assign(rb, 0);
      const uint8_t* prev = zero.data();
      for (uint64_t y = 0; y < ph; ++y) {
        uint8_t* row = raw.data() + off;
        // Unfiltering overwrites the row in raw, and the next row is predicted from these restored
        // bytes, so rows must be handled from top to bottom.
        if (Error e = unfilter(row[0], row + 1, prev, rb)) return e;
        storeRow(img, row + 1, p, y, pw);
        prev = row + 1;
        off += rb + 1;
      }
    }
    // maxIndex_ is complete only after the last row is stored. With 3 palette entries and a 2-bit
    // index of 3 in the data, the palette grows to 4 entries, so every stored index has a colour.
    if (h.colorType == ctPaletted && maxIndex_ >= static_cast<int>(img.palette.size()))
      img.palette.resize(static_cast<size_t>(maxIndex_) + 1,
                         RGBA{0, 0, 0, 255});  // out-of-range: opaque black
    return img;
  }

  Config config() const { return {configModel(), hdr_.width, hdr_.height}; }

 private:
  // Dispatches one chunk whose bounds and CRC parse() has already checked, and moves the stage
  // forward.
  Error chunk(const uint8_t* type, const uint8_t* body, uint32_t len) {
    auto is = [&](const char* t) { return std::memcmp(type, t, 4) == 0; };
    const bool inIdat = stage_ == Stage::SeenIDAT;
    // IDAT chunks must follow one another directly: any other chunk after the first one closes the
    // run, and a later IDAT is then out of order.
    if (inIdat && !is("IDAT")) idatEnded_ = true;
    if (is("IHDR")) return parseIHDR(body, len);
    if (stage_ == Stage::Start) return chunkOrder();  // IHDR must come first
    if (is("PLTE")) return parsePLTE(body, len);
    if (is("tRNS")) return parsetRNS(body, len);
    if (is("IDAT")) {
      if (stage_ < Stage::SeenIHDR || (hdr_.colorType == ctPaletted && stage_ < Stage::SeenPLTE) ||
          idatEnded_)
        return chunkOrder();
      // The IDAT chunks are pieces of a single zlib stream, cut at arbitrary places, so they are
      // joined before inflating.
      idat_.insert(idat_.end(), body, body + len);
      stage_ = Stage::SeenIDAT;
      return Ok();
    }
    if (is("IEND")) {
      // Skipped ancillary chunks leave the stage alone, so this holds exactly when at least one
      // IDAT was read.
      if (stage_ != Stage::SeenIDAT) return chunkOrder();
      if (len != 0) return FormatError("bad IEND length");
      stage_ = Stage::SeenIEND;
      return Ok();
    }
    // A lower-case first letter (bit 0x20 set) marks a chunk that a decoder may ignore, as in
    // tEXt; an unknown chunk with an upper-case one could change the meaning of the image, so
    // decoding stops.
    if (!(type[0] & 0x20)) return UnsupportedError("unknown critical chunk " + std::string(type, type + 4));
    return Ok();  // ancillary chunk: skipped
  }

  Error parseIHDR(const uint8_t* b, uint32_t len) {
    if (stage_ != Stage::Start) return chunkOrder();
    if (len != 13) return FormatError("bad IHDR length");
    if (b[10] != 0) return UnsupportedError("compression method");
    if (b[11] != 0) return UnsupportedError("filter method");
    if (b[12] > 1) return FormatError("invalid interlace method");
    const uint32_t w = be32(b), h = be32(b + 4);
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu) return FormatError("non-positive dimension");
    // This limit holds for DecodeConfig too, whereas the caller's maxPixels is applied in image().
    if (static_cast<uint64_t>(w) * h > MaxPixels) return UnsupportedError("dimension overflow");
    const uint8_t depth = b[8], ct = b[9];
    bool ok = false;
    // Only certain depths are legal for each colour type: palette indices go up to 8 bits, and the
    // types with several channels have whole-byte samples.
    switch (ct) {
      case ctGray:
        ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        break;
      case ctPaletted:
        ok = depth == 1 || depth == 2 || depth == 4 || depth == 8;
        break;
      case ctTrue:
      case ctGrayAlpha:
      case ctTrueAlpha:
        ok = depth == 8 || depth == 16;
        break;
      default:
        break;
    }
    if (!ok)
      return UnsupportedError("bit depth " + std::to_string(depth) + ", color type " + std::to_string(ct));
    // Stored only after every check, so the size and row arithmetic elsewhere can rely on positive
    // dimensions and a legal depth.
    hdr_ = {w, h, depth, ct, b[12]};
    stage_ = Stage::SeenIHDR;
    return Ok();
  }

  Error parsePLTE(const uint8_t* b, uint32_t len) {
    if (stage_ != Stage::SeenIHDR) return chunkOrder();
    stage_ = Stage::SeenPLTE;
    switch (hdr_.colorType) {
      case ctPaletted: {
        const uint32_t n = len / 3;
        // A palette may not have more entries than the depth can index: at depth 2 that is 4
        // entries, or 12 bytes.
        if (len % 3 != 0 || n == 0 || n > 256 || n > (1u << hdr_.depth))
          return FormatError("bad PLTE length");
        palette_.resize(n);
        // Entries start opaque; a tRNS chunk may lower the alpha of the leading ones afterwards.
        for (uint32_t i = 0; i < n; ++i) palette_[i] = {b[3 * i], b[3 * i + 1], b[3 * i + 2], 255};
        return Ok();
      }
      case ctTrue:
      case ctTrueAlpha:
        return Ok();  // a suggested palette: ignorable
      default:
        return FormatError("PLTE, color type mismatch");
    }
  }

  // For grey and truecolour the chunk names one colour that is to be transparent; for a palette it
  // lists alpha values, so the palette must have been read first.
  Error parsetRNS(const uint8_t* b, uint32_t len) {
    switch (hdr_.colorType) {
      case ctGray:
        if (stage_ != Stage::SeenIHDR) return chunkOrder();
        if (len != 2) return FormatError("bad tRNS length");
        // Kept as the raw sample at the image's own depth; storeRow compares it before scaling
        // samples to 8 bits.
        trns_[0] = be16(b);
        break;
      case ctTrue:
        if (stage_ != Stage::SeenIHDR && stage_ != Stage::SeenPLTE) return chunkOrder();
        if (len != 6) return FormatError("bad tRNS length");
        trns_[0] = be16(b);
        trns_[1] = be16(b + 2);
        trns_[2] = be16(b + 4);
        break;
      case ctPaletted:
        if (stage_ != Stage::SeenPLTE) return chunkOrder();
        // Fewer alphas than entries are allowed: 2 bytes for a palette of 5 leave entries 2 to 4
        // opaque.
        if (len > palette_.size()) return FormatError("bad tRNS length");
        for (uint32_t i = 0; i < len; ++i) palette_[i].A = b[i];
        break;
      default:
        return FormatError("tRNS, color type mismatch");
    }
    // Palette alphas already sit in palette_, so the flag is for the single transparent colour; it
    // makes outputModel choose a model with alpha.
    useTransparent_ = hdr_.colorType != ctPaletted;
    stage_ = Stage::SeentRNS;
    return Ok();
  }

  // Inflates into a buffer of `expected` bytes allocated at once.
  Error inflate(std::vector<uint8_t>& raw, uint64_t expected) {
    raw.resize(static_cast<size_t>(expected));
    // The deleter frees the decompressor on each of the returns below.
    struct Free {
      void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> dec(libdeflate_alloc_decompressor());
    if (!dec) return Error("png: cannot create decompressor");
    size_t got = 0;
    auto r = libdeflate_zlib_decompress(dec.get(), idat_.data(), idat_.size(), raw.data(), raw.size(), &got);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) return FormatError("too much pixel data");
    if (r != LIBDEFLATE_SUCCESS) return FormatError("invalid zlib data");
    // Because `got` is passed, libdeflate reports success for a stream that ends early, so the
    // length has to be compared here.
    if (got != raw.size()) return FormatError("not enough pixel data");
    return Ok();
  }

  // Inflates into a buffer that doubles as the data fills it, up to `expected` bytes.
  Error inflateGrowing(std::vector<uint8_t>& raw, uint64_t expected) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Error("png: cannot create decompressor");
    // Declared only after inflateInit succeeded, so each return from here on releases zlib's state
    // once.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    // Starts at four times the compressed size, but at least 1 MiB. With 10 MiB of IDAT data and
    // 200 MiB expected the buffer goes through 40, 80, 160 and 200 MiB.
    raw.resize(
        static_cast<size_t>(std::min<uint64_t>(expected, std::max<uint64_t>(1 << 20, 4 * idat_.size()))));
    size_t inPos = 0, outPos = 0;
    for (;;) {
      if (outPos == raw.size()) {
        if (raw.size() == expected) {
          // Full: the stream must end here, with nothing more to give.
          uint8_t extra;
          // The spare byte gives zlib room to go on to the end marker and checksum; if it gets
          // filled, the stream holds more than the image needs.
          z.next_out = &extra;
          z.avail_out = 1;
          z.next_in = const_cast<Bytef*>(idat_.data() + inPos);
          z.avail_in = static_cast<uInt>(std::min<size_t>(idat_.size() - inPos, 1u << 30));
          const int r = ::inflate(&z, Z_NO_FLUSH);
          if (r == Z_STREAM_END && z.avail_out == 1) return Ok();
          if (z.avail_out == 0) return FormatError("too much pixel data");
          return FormatError("invalid zlib data");
        }
        raw.resize(static_cast<size_t>(std::min<uint64_t>(expected, 2 * static_cast<uint64_t>(raw.size()))));
      }
      // Both pointers are set anew each round, since growing raw may have moved it. zlib counts in
      // 32-bit uInt, so input and output are handed over in pieces of at most 1 GiB.
      z.next_in = const_cast<Bytef*>(idat_.data() + inPos);
      z.avail_in = static_cast<uInt>(std::min<size_t>(idat_.size() - inPos, 1u << 30));
      z.next_out = raw.data() + outPos;
      z.avail_out = static_cast<uInt>(std::min<size_t>(raw.size() - outPos, 1u << 30));
      const uInt inBefore = z.avail_in, outBefore = z.avail_out;
      const int r = ::inflate(&z, Z_NO_FLUSH);
      inPos += inBefore - z.avail_in;
      outPos += outBefore - z.avail_out;
      if (r == Z_STREAM_END) {
        if (outPos != expected) return FormatError("not enough pixel data");
        return Ok();
      }
      // Cut-off data shows as a round that can make no progress with the input used up.
      // Z_BUF_ERROR otherwise is no failure: the next round brings more input or room.
      if (r == Z_BUF_ERROR && z.avail_in == 0 && inPos == idat_.size())
        return FormatError("not enough pixel data");
      if (r != Z_OK && r != Z_BUF_ERROR) return FormatError("invalid zlib data");
    }
  }

  // Undoes one row's filter in place, with sums taken modulo 256. `bpp` is the distance to the
  // matching byte of the pixel on the left.
  static Error unfilter(uint8_t ft, uint8_t* cur, const uint8_t* prev, size_t n, int bpp) {
    switch (ft) {
      case 0:
        break;
      case 1:
        // Must run left to right, because cur[i - bpp] has to be restored already. The first bpp
        // bytes have no left neighbour and stay as they are.
        for (size_t i = bpp; i < n; ++i) cur[i] = uint8_t(cur[i] + cur[i - bpp]);
        break;
      case 2:
        for (size_t i = 0; i < n; ++i) cur[i] = uint8_t(cur[i] + prev[i]);
        break;
      case 3:
        for (size_t i = 0; i < static_cast<size_t>(bpp) && i < n; ++i) cur[i] = uint8_t(cur[i] + prev[i] / 2);
        // The sum is formed in int, so it does not wrap at 256: 200 and 100 average to 150.
        for (size_t i = bpp; i < n; ++i) cur[i] = uint8_t(cur[i] + (cur[i - bpp] + prev[i]) / 2);
        break;
      case 4:
        for (size_t i = 0; i < n; ++i) {
          const int a = i >= static_cast<size_t>(bpp) ? cur[i - bpp] : 0;
          const int b = prev[i];
          const int c = i >= static_cast<size_t>(bpp) ? prev[i - bpp] : 0;
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // Paeth picks the neighbour nearest to a + b − c, with ties going to left, then above,
          // then upper left. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2
          // and 6, and b is added.
          cur[i] = uint8_t(cur[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        break;
      default:
        return FormatError("bad filter type");
    }
    return Ok();
  }
  Error unfilter(uint8_t ft, uint8_t* cur, const uint8_t* prev, size_t n) const {
    return unfilter(ft, cur, prev, n, hdr_.filterBpp());
  }

  int passCount() const { return hdr_.interlace ? 7 : 1; }

  // The pixels of a pass: the first one at (x0, y0), then every dx-th column and dy-th row.
  struct Pass {
    int x0, y0, dx, dy;
  };
  Pass pass(int p) const {
    static constexpr Pass adam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    return hdr_.interlace ? adam7[p] : Pass{0, 0, 1, 1};
  }
  std::pair<uint64_t, uint64_t> passSize(int p) const {
    const Pass q = pass(p);
    const uint64_t w = static_cast<uint64_t>(hdr_.width), h = static_cast<uint64_t>(hdr_.height);
    // Counts the columns x0, x0 + dx, … below w, rounding up. For x0 = 4 and dx = 8, a width of 10
    // gives 13 / 8 = 1 (column 4) and a width of 3 gives 0; the comparison keeps the unsigned
    // subtraction from wrapping.
    const uint64_t pw = w > static_cast<uint64_t>(q.x0) ? (w - q.x0 + q.dx - 1) / q.dx : 0;
    const uint64_t ph = h > static_cast<uint64_t>(q.y0) ? (h - q.y0 + q.dy - 1) / q.dy : 0;
    return {pw, ph};
  }

  // A transparent colour needs an alpha channel the file's pixels lack, so grey and truecolour
  // switch to the NRGBA models. configModel does not do this, so Decode and DecodeConfig can
  // differ for such files.
  Model outputModel() const {
    const bool t = useTransparent_;
    switch (hdr_.colorType) {
      case ctGray:
        if (hdr_.depth == 16) return t ? Model::NRGBA64 : Model::Gray16;
        return t ? Model::NRGBA : Model::Gray;
      case ctTrue:
        if (hdr_.depth == 16) return t ? Model::NRGBA64 : Model::RGBA64;
        return t ? Model::NRGBA : Model::RGBA;
      case ctPaletted:
        return Model::Paletted;
      default:
        return hdr_.depth == 16 ? Model::NRGBA64 : Model::NRGBA;
    }
  }

  // The model a decode would give, judged from the header alone (a later tRNS is not looked at).
  Model configModel() const {
    switch (hdr_.colorType) {
      case ctGray:
        return hdr_.depth == 16 ? Model::Gray16 : Model::Gray;
      case ctTrue:
        return hdr_.depth == 16 ? Model::RGBA64 : Model::RGBA;
      case ctPaletted:
        return Model::Paletted;
      default:
        return hdr_.depth == 16 ? Model::NRGBA64 : Model::NRGBA;
    }
  }

  // Writes one unfiltered row of pass p into the image.
  void storeRow(Image& img, const uint8_t* s, int p, uint64_t py, uint64_t pw) {
    const Pass q = pass(p);
    // Maps pass coordinates to the image: in pass index 3 (x0 = 2, dx = dy = 4), row 1 lands on
    // image row 4 and its pixel i = 2 on column 10.
    const int64_t y = q.y0 + static_cast<int64_t>(py) * q.dy;
    uint8_t* row = img.row(y);
    const int bpp = image::BytesPerPixel(img.model);
    auto out = [&](uint64_t i) { return row + (q.x0 + static_cast<int64_t>(i) * q.dx) * bpp; };
    const int depth = hdr_.depth;

    // Fast path of the common case: 8-bit truecolour, not interlaced.
    if (hdr_.colorType == ctTrue && depth == 8 && !useTransparent_ && q.dx == 1) {
      // The last Adam7 pass comes through here too: its dx is 1 and its x0 is 0, and `row` already
      // points at the right image row.
      uint8_t* d = row;
      for (uint64_t i = 0; i < pw; ++i, s += 3, d += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = 255;
      }
      return;
    }

    auto sample = [&](uint64_t i) -> uint32_t {  // sub-byte samples, most significant bits first
      const uint64_t bit = i * depth;
      // At depth 2, sample 1 starts at bit 2 and is shifted down by 8 − 2 − 2 = 4, so the byte
      // 0x30 yields 3.
      return (s[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
    };

    switch (hdr_.colorType) {
      case ctGray:
        for (uint64_t i = 0; i < pw; ++i) {
          uint8_t* d = out(i);
          if (depth == 16) {
            const uint16_t v = be16(s + 2 * i);
            if (useTransparent_) {
              const uint8_t a = v == trns_[0] ? 0 : 0xff;
              // 16-bit samples keep the file's byte order, high byte first, in the image as well.
              for (int c = 0; c < 3; ++c) d[2 * c] = s[2 * i], d[2 * c + 1] = s[2 * i + 1];
              d[6] = d[7] = a;
            } else {
              d[0] = s[2 * i];
              d[1] = s[2 * i + 1];
            }
            continue;
          }
          const uint32_t raw = depth == 8 ? s[i] : sample(i);
          // Stretches the sample to 0 … 255 without remainder: the factor is 255, 85, 17 or 1 for
          // depth 1, 2, 4 or 8, so a 2-bit 2 becomes 170.
          const uint8_t v = static_cast<uint8_t>(raw * (255 / ((1u << depth) - 1)));
          if (useTransparent_) {
            d[0] = d[1] = d[2] = v;
            d[3] = raw == trns_[0] ? 0 : 0xff;
          } else {
            d[0] = v;
          }
        }
        break;
      case ctTrue:
        for (uint64_t i = 0; i < pw; ++i) {
          uint8_t* d = out(i);
          if (depth == 16) {
            const uint8_t* v = s + 6 * i;
            std::memcpy(d, v, 6);
            const bool clear =
                useTransparent_ && be16(v) == trns_[0] && be16(v + 2) == trns_[1] && be16(v + 4) == trns_[2];
            d[6] = d[7] = clear ? 0 : 0xff;
          } else {
            const uint8_t* v = s + 3 * i;
            std::memcpy(d, v, 3);
            // trns_ holds 16-bit values, so one above 255 matches no 8-bit sample and leaves the
            // pixels opaque.
            const bool clear = useTransparent_ && v[0] == trns_[0] && v[1] == trns_[1] && v[2] == trns_[2];
            d[3] = clear ? 0 : 0xff;
          }
        }
        break;
      case ctPaletted:
        for (uint64_t i = 0; i < pw; ++i) {
          const uint32_t idx = depth == 8 ? s[i] : sample(i);
          // Indices beyond the palette are stored as they come; image() extends the palette from
          // this maximum.
          if (static_cast<int>(idx) > maxIndex_) maxIndex_ = static_cast<int>(idx);
          *out(i) = static_cast<uint8_t>(idx);
        }
        break;
      case ctGrayAlpha:
        for (uint64_t i = 0; i < pw; ++i) {
          uint8_t* d = out(i);
          if (depth == 16) {
            const uint8_t* v = s + 4 * i;
            for (int c = 0; c < 3; ++c) d[2 * c] = v[0], d[2 * c + 1] = v[1];
            d[6] = v[2];
            d[7] = v[3];
          } else {
            d[0] = d[1] = d[2] = s[2 * i];
            d[3] = s[2 * i + 1];
          }
        }
        break;
      case ctTrueAlpha: {
        const size_t n = static_cast<size_t>(depth == 16 ? 8 : 4);
        // With dx 1 the pixels are adjacent, and file and image share the same channel order, so
        // the row is copied whole.
        if (q.dx == 1) {
          std::memcpy(row + q.x0 * n, s, pw * n);
        } else {
          for (uint64_t i = 0; i < pw; ++i) std::memcpy(out(i), s + n * i, n);
        }
        break;
      }
      default:
        break;
    }
  }

  std::span<const uint8_t> d_;
  uint64_t maxPixels_ = MaxPixels;
  size_t pos_ = 0;
  Stage stage_ = Stage::Start;
  bool idatEnded_ = false;
  Header hdr_;
  std::vector<RGBA> palette_;
  bool useTransparent_ = false;
  uint16_t trns_[3] = {};
  std::vector<uint8_t> idat_;
  // −1 means no index seen yet, which is below any palette size, so nothing is extended.
  int maxIndex_ = -1;
};

}  // namespace

// Exceptions, such as a failed allocation of a large buffer, end here and come back as an Error.
// std::bad_alloc must be caught ahead of its base class std::exception.
Result<image::Image> Decode(std::span<const uint8_t> data, uint64_t maxPixels) {
  try {
    Decoder d(data, maxPixels);
    if (Error e = d.parse(false)) return e;
    return d.image();
  } catch (const std::bad_alloc&) {
    return Error("png: out of memory");
  } catch (const std::exception& e) {
    return Error(std::string("png: ") + e.what());
  }
}

// Reads the headers only, so success does not mean that Decode will succeed: the pixel data and
// later chunks are not examined.
Result<Config> DecodeConfig(std::span<const uint8_t> data) {
  try {
    Decoder d(data, MaxPixels);
    if (Error e = d.parse(true)) return e;
    return d.config();
  } catch (const std::exception& e) {
    return Error(std::string("png: ") + e.what());
  }
}

}  // namespace qv::renderer::png
