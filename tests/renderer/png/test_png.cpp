#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "renderer/png/png.h"

namespace fs = std::filesystem;
using namespace qv::renderer;
using image::Image;
using image::Model;
using Bytes = std::vector<uint8_t>;

namespace {

const fs::path kFixtures = fs::path(QV_TEST_DATA_DIR) / "renderer" / "png";

Bytes readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes encode(const Image& img, int level, png::EncoderBufferPool* pool = nullptr,
             const png::UniformRows* uniform = nullptr) {
  Bytes out;
  png::Encoder enc{level, pool, uniform};
  qv::Error e = enc.Encode(
      [&](const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        return qv::Error();
      },
      img);
  EXPECT_FALSE(e) << e.message();
  return out;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void putBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

struct Chunk {
  std::string type;
  size_t offset;  // of the length field
  uint32_t length;
};

std::vector<Chunk> chunks(const Bytes& f) {
  std::vector<Chunk> out;
  for (size_t pos = 8; pos + 12 <= f.size();) {
    uint32_t len = be32(&f[pos]);
    out.push_back({std::string(f.begin() + pos + 4, f.begin() + pos + 8), pos, len});
    pos += 12 + len;
  }
  return out;
}

// Recomputes the CRC of the chunk starting at `offset` (after an edit of its data).
void fixCrc(Bytes& f, size_t offset) {
  uint32_t len = be32(&f[offset]);
  uint32_t crc = static_cast<uint32_t>(crc32(0, &f[offset + 4], len + 4));
  putBE32(&f[offset + 8 + len], crc);
}

Bytes idatStream(const Bytes& f) {
  Bytes z;
  for (const auto& c : chunks(f))
    if (c.type == "IDAT") z.insert(z.end(), f.begin() + c.offset + 8, f.begin() + c.offset + 8 + c.length);
  return z;
}

// Inflates with zlib, independently of the codec.
Bytes inflateZ(const Bytes& z, size_t expect) {
  Bytes out(expect + 16);
  uLongf n = out.size();
  EXPECT_EQ(uncompress(out.data(), &n, z.data(), z.size()), Z_OK);
  out.resize(n);
  return out;
}

// Decodes with libpng to 8-bit RGB.
bool libpngRGB(const Bytes& file, Bytes& rgb, uint32_t& w, uint32_t& h) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, file.data(), file.size())) return false;
  im.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(im));
  bool ok = png_image_finish_read(&im, nullptr, rgb.data(), 0, nullptr);
  w = im.width;
  h = im.height;
  png_image_free(&im);
  return ok;
}

// The non-premultiplied 16-bit channels of a decoded pixel, whatever its kind.
std::array<uint16_t, 4> straight16(const Image& img, int64_t x, int64_t y) {
  const uint8_t* p = img.row(y) + x * image::BytesPerPixel(img.model);
  auto be = [](const uint8_t* q) { return uint16_t(q[0] << 8 | q[1]); };
  switch (img.model) {
    case Model::Gray:
      return {uint16_t(p[0] * 257), uint16_t(p[0] * 257), uint16_t(p[0] * 257), 65535};
    case Model::Gray16:
      return {be(p), be(p), be(p), 65535};
    case Model::RGBA:
      EXPECT_EQ(p[3], 255);
      [[fallthrough]];
    case Model::NRGBA:
      return {uint16_t(p[0] * 257), uint16_t(p[1] * 257), uint16_t(p[2] * 257), uint16_t(p[3] * 257)};
    case Model::RGBA64:
      EXPECT_EQ(be(p + 6), 65535);
      [[fallthrough]];
    case Model::NRGBA64:
      return {be(p), be(p + 2), be(p + 4), be(p + 6)};
    case Model::Paletted: {
      const RGBA& c = img.palette.at(p[0]);
      return {uint16_t(c.R * 257), uint16_t(c.G * 257), uint16_t(c.B * 257), uint16_t(c.A * 257)};
    }
  }
  return {};
}

Image makeRGBA(int64_t w, int64_t h, const std::function<RGBA(int64_t, int64_t)>& f) {
  Image img = image::NewRGBA(w, h);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      RGBA c = f(x, y);
      uint8_t* p = img.row(y) + 4 * x;
      p[0] = c.R, p[1] = c.G, p[2] = c.B, p[3] = c.A;
    }
  return img;
}

// A small layer: black with white discs and grey anti-aliased rims.
Image layerLike(int64_t w, int64_t h) {
  return makeRGBA(w, h, [&](int64_t x, int64_t y) {
    double best = 1e9;
    for (int i = 0; i < 7; ++i) {
      double cx = (i * 37 % 11 + 0.5) * w / 11.0, cy = (i * 53 % 7 + 0.5) * h / 7.0, r = 3 + i * 2.5;
      best = std::min(best, std::hypot(x - cx, y - cy) - r);
    }
    uint8_t v = best <= -1 ? 255 : best >= 1 ? 0 : uint8_t(127.5 * (1 - best));
    return RGBA{v, v, v, 255};
  });
}

Image noise(int64_t w, int64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  return makeRGBA(w, h, [&](int64_t, int64_t) {
    uint32_t r = rng();
    return RGBA{uint8_t(r), uint8_t(r >> 8), uint8_t(r >> 16), uint8_t(r >> 24)};
  });
}

const int kLevels[] = {png::BestSpeed, png::DefaultCompression, png::NoCompression, png::BestCompression, 7};

}  // namespace

// ---- decoder --------------------------------------------------------------------------------

// Files from pypng, PIL and ImageMagick (make_fixtures.py): every colour type and depth,
// interlaced and not, palettes with tRNS, colour keys, ancillary chunks. Each must decode to the
// pixels its writer was given.
TEST(PngDecode, IndependentEncoderFixtures) {
  int files = 0;
  for (const auto& e : fs::directory_iterator(kFixtures)) {
    if (e.path().extension() != ".png") continue;
    SCOPED_TRACE(e.path().filename().string());
    ++files;
    Bytes want = readFile(fs::path(e.path()).replace_extension(".rgba16"));
    auto r = png::Decode(readFile(e.path()));
    ASSERT_TRUE(r.ok()) << r.err.message();
    const Image& img = r.value;
    ASSERT_EQ(img.width, 13);
    ASSERT_EQ(img.height, 11);
    ASSERT_EQ(want.size(), 13u * 11 * 8);
    int bad = 0;
    for (int64_t y = 0; y < 11; ++y)
      for (int64_t x = 0; x < 13; ++x) {
        auto got = straight16(img, x, y);
        for (int c = 0; c < 4; ++c) {
          const uint8_t* q = &want[((y * 13 + x) * 4 + c) * 2];
          if (got[c] != uint16_t(q[0] | q[1] << 8) && bad++ < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << got[c]
                          << " != " << (q[0] | q[1] << 8);
        }
      }
  }
  EXPECT_GE(files, 50);
}

TEST(PngDecode, PixelKinds) {
  const std::map<std::string, Model> want = {
      {"pypng_g1", Model::Gray},       {"pypng_g8", Model::Gray},      {"pypng_g16_i", Model::Gray16},
      {"pypng_g8_trns", Model::NRGBA}, {"pypng_ga8", Model::NRGBA},    {"pypng_ga16", Model::NRGBA64},
      {"pypng_rgb8", Model::RGBA},     {"pypng_rgb16", Model::RGBA64}, {"pypng_rgb16_trns", Model::NRGBA64},
      {"pypng_rgba8_i", Model::NRGBA}, {"pypng_p2t", Model::Paletted}, {"im_rgb8_i", Model::RGBA},
  };
  for (const auto& [name, model] : want) {
    auto r = png::Decode(readFile(kFixtures / (name + ".png")));
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r.value.model, model) << name << " gave " << image::ModelName(r.value.model);
    auto c = png::DecodeConfig(readFile(kFixtures / (name + ".png")));
    ASSERT_TRUE(c.ok()) << name;
    EXPECT_EQ(c.value.width, 13);
    EXPECT_EQ(c.value.height, 11);
  }
}

// Corrupt files return FormatError or UnsupportedError, never crash.
TEST(PngDecode, CorruptFilesAreErrors) {
  const Bytes good = encode(layerLike(40, 30), png::DefaultCompression);
  ASSERT_TRUE(png::Decode(good).ok());
  const auto cs = chunks(good);
  ASSERT_GE(cs.size(), 3u);
  const Chunk ihdr = cs[0], idat = cs[1];

  auto withIHDR = [&](uint32_t w, uint32_t h) {
    Bytes f = good;
    putBE32(&f[ihdr.offset + 8], w);
    putBE32(&f[ihdr.offset + 12], h);
    fixCrc(f, ihdr.offset);
    return f;
  };
  auto withChunkBefore = [&](const std::string& type, size_t at) {
    Bytes c = {0, 0, 0, 0};
    c.insert(c.end(), type.begin(), type.end());
    c.resize(12);
    putBE32(&c[8], static_cast<uint32_t>(crc32(0, &c[4], 4)));
    Bytes f = good;
    f.insert(f.begin() + at, c.begin(), c.end());
    return f;
  };
  struct Case {
    std::string name;
    Bytes file;
    std::string error;  // prefix of the message
  };
  std::vector<Case> cases;
  {
    Bytes f = good;
    f[idat.offset + 20] ^= 0x40;
    cases.push_back({"bad CRC", f, "png: invalid format: invalid checksum"});
  }
  {
    Bytes f = good;
    for (uint32_t i = 2; i < idat.length; i += 7) f[idat.offset + 8 + i] ^= 0x5a;
    fixCrc(f, idat.offset);
    cases.push_back({"bad zlib data", f, "png: invalid format: "});
  }
  {
    Bytes f = good;
    const Chunk last = cs[cs.size() - 2];  // the last IDAT ends with the Adler-32
    f[last.offset + 8 + last.length - 1] ^= 1;
    fixCrc(f, last.offset);
    cases.push_back({"bad Adler-32", f, "png: invalid format: invalid zlib data"});
  }
  cases.push_back(
      {"absurd size", withIHDR(0x7fffffff, 0x7fffffff), "png: unsupported feature: dimension overflow"});
  cases.push_back({"zero width", withIHDR(0, 30), "png: invalid format: non-positive dimension"});
  cases.push_back({"size beyond data", withIHDR(16000, 16000), "png: invalid format: not enough pixel data"});
  cases.push_back({"more rows than data", withIHDR(40, 31), "png: invalid format: not enough pixel data"});
  cases.push_back({"fewer rows than data", withIHDR(40, 29), "png: invalid format: too much pixel data"});
  {
    Bytes f = good;
    f[ihdr.offset + 8 + 9] = 5;  // colour type 5 does not exist
    fixCrc(f, ihdr.offset);
    cases.push_back({"bad colour type", f, "png: unsupported feature: bit depth 8, color type 5"});
  }
  cases.push_back(
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, "png: invalid format: not a PNG file"});
  cases.push_back(
      {"IDAT before IHDR", withChunkBefore("IDAT", 8), "png: invalid format: chunk out of order"});
  cases.push_back({"PLTE after IDAT", withChunkBefore("PLTE", cs.back().offset),
                   "png: invalid format: chunk out of order"});
  cases.push_back({"unknown critical chunk", withChunkBefore("ZZZZ", idat.offset),
                   "png: unsupported feature: unknown critical chunk ZZZZ"});
  {
    Bytes f(good.begin(), good.begin() + cs.back().offset);  // no IEND
    cases.push_back({"missing IEND", f, "png: invalid format: unexpected end of file"});
  }
  {
    Bytes f(good.begin(), good.begin() + idat.offset);  // IEND right after IHDR
    f.insert(f.end(), good.begin() + cs.back().offset, good.end());
    cases.push_back({"no IDAT", f, "png: invalid format: chunk out of order"});
  }
  for (const auto& c : cases) {
    auto r = png::Decode(c.file);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.err.message().rfind(c.error, 0), 0u) << c.name << ": " << r.err.message();
  }
  // An unknown ancillary chunk is skipped.
  auto r = png::Decode(withChunkBefore("zzZz", idat.offset));
  EXPECT_TRUE(r.ok()) << r.err.message();

  // Every truncation is an error.
  for (size_t n = 0; n < good.size(); ++n) {
    auto t = png::Decode(std::span<const uint8_t>(good.data(), n));
    ASSERT_FALSE(t.ok()) << "truncated to " << n;
    ASSERT_EQ(t.err.message().rfind("png: ", 0), 0u) << t.err.message();
  }
}

// A filter byte above 4 is a format error; random damage with repaired CRCs never crashes.
TEST(PngDecode, DamagedPixelData) {
  Image img = layerLike(23, 9);
  Bytes raw;
  for (int64_t y = 0; y < 9; ++y) {
    raw.push_back(y == 5 ? 9 : 0);
    for (int64_t x = 0; x < 23; ++x) raw.insert(raw.end(), img.row(y) + 4 * x, img.row(y) + 4 * x + 3);
  }
  Bytes good = encode(img, png::NoCompression);
  const Chunk idat = chunks(good)[1];
  Bytes z(compressBound(raw.size()));
  uLongf zn = z.size();
  ASSERT_EQ(compress(z.data(), &zn, raw.data(), raw.size()), Z_OK);
  z.resize(zn);
  Bytes f(good.begin(), good.begin() + idat.offset);
  f.resize(f.size() + 8);
  putBE32(&f[idat.offset], static_cast<uint32_t>(z.size()));
  std::memcpy(&f[idat.offset + 4], "IDAT", 4);
  f.insert(f.end(), z.begin(), z.end());
  f.resize(f.size() + 4);
  fixCrc(f, idat.offset);
  f.insert(f.end(), good.end() - 12, good.end());
  auto r = png::Decode(f);
  EXPECT_EQ(r.err.message(), "png: invalid format: bad filter type");

  std::mt19937 rng(7);
  for (const Bytes& base : {encode(layerLike(31, 17), png::DefaultCompression),
                            readFile(kFixtures / "pypng_p4t_i.png"), readFile(kFixtures / "im_rgb16.png")}) {
    const auto cs = chunks(base);
    for (int i = 0; i < 400; ++i) {
      Bytes g = base;
      const Chunk& c = cs[rng() % cs.size()];
      if (c.length == 0) continue;
      for (int k = 0; k < 3; ++k) g[c.offset + 8 + rng() % c.length] ^= uint8_t(1 + rng() % 255);
      fixCrc(g, c.offset);
      auto d = png::Decode(g);
      if (!d.ok()) {
        EXPECT_EQ(d.err.message().rfind("png: ", 0), 0u) << d.err.message();
      }
    }
  }
}

// ---- encoder --------------------------------------------------------------------------------

// The 2 × 1 example: IHDR 2, 1, depth 8, colour type 2; the stream inflates to 0 10 20 30 40 50 60.
TEST(PngEncode, TwoPixelExampleAtEveryLevel) {
  Image img = image::NewRGBA(2, 1);
  const uint8_t px[] = {10, 20, 30, 255, 40, 50, 60, 255};
  std::memcpy(img.pix.data(), px, 8);
  for (int level : kLevels) {
    SCOPED_TRACE(level);
    Bytes f = encode(img, level);
    ASSERT_EQ(std::memcmp(f.data(), png::Signature.data(), 8), 0);
    auto cs = chunks(f);
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_EQ(cs[0].type, "IHDR");
    EXPECT_EQ(cs[1].type, "IDAT");
    EXPECT_EQ(cs[2].type, "IEND");
    const uint8_t ihdr[13] = {0, 0, 0, 2, 0, 0, 0, 1, 8, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&f[16], ihdr, 13), 0);
    EXPECT_EQ(inflateZ(idatStream(f), 7), (Bytes{0, 10, 20, 30, 40, 50, 60}));
    for (const auto& c : cs)  // every CRC checks
      EXPECT_EQ(be32(&f[c.offset + 8 + c.length]), uint32_t(crc32(0, &f[c.offset + 4], c.length + 4)))
          << c.type;
  }
}

namespace {

// A paletted image of grey levels (every index its own colour) and the same pixels as RGBA.
Image greyPaletted(int64_t w, int64_t h) {
  Image img;
  img.model = Model::Paletted;
  img.width = w;
  img.height = h;
  img.stride = w;
  img.palette.resize(256);
  for (int i = 0; i < 256; ++i) img.palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
  img.pix.assign(size_t(w * h), 0);
  return img;
}

Image asRGBA(const Image& pal) {
  return makeRGBA(pal.width, pal.height, [&](int64_t x, int64_t y) {
    const uint8_t v = pal.pix[size_t(y * pal.width + x)];
    return RGBA{v, v, v, uint8_t(x % 3 == 0 ? 255 : 7)};  // alpha is never written
  });
}

// The red, green and blue bytes libpng reads from a file (an empty list when it cannot).
Bytes libpngPixels(const Bytes& f) {
  Bytes rgb;
  uint32_t w = 0, h = 0;
  if (!libpngRGB(f, rgb, w, h)) rgb.clear();
  return rgb;
}

Bytes rgbOf(const Image& img) {
  Bytes rgb;
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x) {
      const auto c = straight16(img, x, y);
      for (int k = 0; k < 3; ++k) rgb.push_back(uint8_t(c[size_t(k)] >> 8));
    }
  return rgb;
}

}  // namespace

// The bytes of layer files written at best speed are recorded, so that a change of the encoder's
// output shows here and is made on purpose: paletted and RGBA layers with long runs, anti-aliased
// edges, a dimming checkerboard, noise, runs longer than a match and more runs than one Deflate block
// holds, against the recorded size and CRC-32 of each file. Whatever the bytes, libpng must read
// back the pixels. (The disc's checkerboard became matches two pixels back: 99657 and 169993 bytes
// before, in the paletted and the RGBA layer.)
TEST(PngEncode, BestSpeedBytesStayTheSame) {
  struct Case {
    const char* name;
    bool paletted;
    int64_t w, h;
    size_t size;
    uint32_t crc;
  };
  const Case cases[] = {
      {"paletted disc", true, 1000, 700, 19637, 185125455u},
      {"rgba disc", false, 1000, 700, 20605, 788836521u},
      {"paletted noise", true, 640, 520, 361580, 145526333u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img;
    img.width = c.w;
    img.height = c.h;
    if (c.paletted) {
      img.model = Model::Paletted;
      img.stride = c.w;
      img.palette.resize(256);
      for (int i = 0; i < 256; ++i) img.palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
    } else {
      img.model = Model::RGBA;
      img.stride = 4 * c.w;
    }
    img.pix.assign(size_t(img.stride * c.h), 0);
    std::mt19937 rng(11);
    auto set = [&](int64_t x, int64_t y, uint8_t v) {
      if (c.paletted) {
        img.pix[size_t(y * img.stride + x)] = v;
      } else {
        uint8_t* q = &img.pix[size_t(y * img.stride + 4 * x)];
        q[0] = v, q[1] = uint8_t(v / 2), q[2] = uint8_t(255 - v), q[3] = 255;
      }
    };
    const bool noisy = std::string(c.name).find("noise") != std::string::npos;
    for (int64_t y = 0; y < c.h; ++y)
      for (int64_t x = 0; x < c.w; ++x) {
        if (noisy) {
          set(x, y, uint8_t(rng() % 4 == 0 ? rng() : 0));
          continue;
        }
        // A disc with a soft edge, a checkerboard of 204 inside and a band of full rows below it.
        const double d = std::hypot(double(x) - 500, double(y) - 300) - 250;
        uint8_t v = d <= -1 ? 255 : d >= 1 ? 0 : uint8_t(255 * (1 - d) / 2);
        if (d < -40 && (x + y) % 2 == 0) v = 204;
        if (y >= 600) v = 255;
        set(x, y, v);
      }
    const Bytes f = encode(img, png::BestSpeed);
    EXPECT_EQ(f.size(), c.size);
    EXPECT_EQ(uint32_t(crc32(0, f.data(), uInt(f.size()))), c.crc);
    EXPECT_EQ(libpngPixels(f), rgbOf(img));
  }
}

// Images whose compressed data exceeds 32768 bytes are split into full 32768-byte IDAT chunks.
// Rows the caller declares uniform are written without being read, to the same bytes.
TEST(PngEncode, UniformRowsGiveTheSameFile) {
  Image img;
  img.model = Model::RGBA;
  img.width = 300;
  img.height = 200;
  img.stride = 4 * img.width;
  img.pix.assign(static_cast<size_t>(img.stride * img.height), 0);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = 7, img.pix[i + 1] = 8, img.pix[i + 2] = 9, img.pix[i + 3] = 255;
  }
  std::mt19937 rng(5);
  for (int64_t y = 60; y < 140; ++y)
    for (int64_t x = 20 + y % 7; x < 280; x += 1 + static_cast<int64_t>(rng() % 5))
      img.pix[static_cast<size_t>(y * img.stride + 4 * x)] = static_cast<uint8_t>(rng());
  const Bytes plain = encode(img, png::BestSpeed);
  for (auto band : {std::pair<int64_t, int64_t>{60, 140}, {0, 200}, {50, 150}}) {
    const png::UniformRows u{band.first, band.second, 7, 8, 9};
    EXPECT_EQ(encode(img, png::BestSpeed, nullptr, &u), plain) << band.first;
    // A caller that looks at each row the encoder reads hears of exactly those rows, in order; the
    // file stays the same.
    std::vector<int64_t> rows, want;
    const std::function<void(int64_t)> seen = [&](int64_t y) { rows.push_back(y); };
    Bytes out;
    png::Encoder enc{png::BestSpeed, nullptr, &u, &seen};
    ASSERT_FALSE(enc.Encode(
        [&](const uint8_t* p, size_t n) {
          out.insert(out.end(), p, p + n);
          return qv::Error();
        },
        img));
    EXPECT_EQ(out, plain);
    for (int64_t y = band.first; y < band.second; ++y) want.push_back(y);
    EXPECT_EQ(rows, want) << band.first;
  }
  // A paletted layer whose drawing lies in a box: the columns outside it are not read either. The
  // boxes meet the drawing's edges, cut through runs that go on outside, or hold no drawn pixel.
  Image pal;
  pal.model = Model::Paletted;
  pal.width = 300;
  pal.height = 200;
  pal.stride = pal.width;
  pal.palette.resize(256);
  for (int i = 0; i < 256; ++i) pal.palette[size_t(i)] = {uint8_t(i), uint8_t(i), uint8_t(i), 255};
  pal.pix.assign(size_t(pal.width * pal.height), 0);
  for (int64_t y = 60; y < 140; ++y)
    for (int64_t x = 40 + y % 5; x < 260 - y % 3; ++x)
      pal.pix[size_t(y * pal.width + x)] = uint8_t(x % 9 == 0 ? rng() : x < 150 ? 255 : 128);
  const Bytes palPlain = encode(pal, png::BestSpeed);
  struct Box {
    int64_t from, to, left, right;
  };
  for (const Box b :
       {Box{60, 140, 40, 260}, Box{58, 142, 35, 270}, Box{0, 200, 0, 300}, Box{60, 140, 150, 261},
        Box{60, 140, 44, 258}, Box{50, 150, -20, 900}, Box{0, 200, 10, 12}}) {
    // The image is made uniform outside the box (so the hint holds), then encoded with and without it.
    Image img2 = pal;
    for (int64_t y = 0; y < img2.height; ++y)
      for (int64_t x = 0; x < img2.width; ++x)
        if (y < b.from || y >= b.to || x < b.left || x >= b.right) img2.pix[size_t(y * img2.width + x)] = 0;
    const png::UniformRows u{b.from, b.to, 0, 0, 0, b.left, b.right};
    EXPECT_EQ(encode(img2, png::BestSpeed, nullptr, &u), encode(img2, png::BestSpeed))
        << b.from << " " << b.left << " " << b.right;
  }
  const png::UniformRows drawnBox{60, 140, 0, 0, 0, 40, 260};
  EXPECT_EQ(encode(pal, png::BestSpeed, nullptr, &drawnBox), palPlain);

  // Other levels ignore the hint.
  const png::UniformRows u{60, 140, 7, 8, 9};
  EXPECT_EQ(encode(img, png::DefaultCompression, nullptr, &u), encode(img, png::DefaultCompression));
}

// Stretches that repeat the two pixels before them (a dimmed checkerboard) are written as matches
// two pixels back. Rows of runs, checkerboards of every phase and length (around the minimum, odd
// and even, one match of 258 bytes and more), checkerboards broken by one pixel, noise, at the row's
// ends and across the edges of a declared drawn box: every path (RGBA rows, palette indices with and
// without the box, rows declared uniform) writes the same bytes, libpng and zlib read back the
// pixels (so the Adler-32 is right), and the IDAT chunks hold at most 32768 bytes.
TEST(PngEncode, RepeatedPairsOnEveryPath) {
  std::mt19937 rng(7);
  Image pal = greyPaletted(733, 90);
  const int64_t left = 41, right = 690;  // the drawn box: columns [left, right), rows [10, 80)
  for (int64_t y = 10; y < 80; ++y) {
    uint8_t* row = &pal.pix[size_t(y * pal.width)];
    for (int64_t x = left; x < right;) {
      const int64_t n = std::min<int64_t>(right - x, 1 + rng() % (y % 3 == 0 ? 300 : 40));
      const uint8_t a = uint8_t(rng() % 4 == 0 ? 0 : 255), b = uint8_t(rng() % 3 == 0 ? 204 : rng());
      switch (rng() % 4) {
        case 0:  // a run
          std::fill_n(row + x, n, a);
          break;
        case 1:  // a checkerboard, maybe broken once
          for (int64_t i = 0; i < n; ++i) row[x + i] = (i + y) % 2 ? a : b;
          if (n > 6 && rng() % 2) row[x + int64_t(rng() % uint32_t(n))] = 9;
          break;
        case 2:  // noise
          for (int64_t i = 0; i < n; ++i) row[x + i] = uint8_t(rng());
          break;
        default:  // a short stretch of two values
          for (int64_t i = 0; i < n; ++i) row[x + i] = rng() % 2 ? a : b;
      }
      x += n;
    }
  }
  // Checkerboards at the very start and end of rows and one as long as the row.
  for (int64_t x = 0; x < 9; ++x) pal.pix[size_t(2 * pal.width + x)] = x % 2 ? 204 : 255;
  for (int64_t x = pal.width - 11; x < pal.width; ++x) pal.pix[size_t(3 * pal.width + x)] = x % 2 ? 204 : 255;
  for (int64_t x = 0; x < pal.width; ++x) pal.pix[size_t(85 * pal.width + x)] = x % 2 ? 3 : 200;
  const Bytes want = rgbOf(pal);
  const Bytes plain = encode(pal, png::BestSpeed);
  EXPECT_EQ(libpngPixels(plain), want);
  EXPECT_EQ(inflateZ(idatStream(plain), want.size() + 90).size(), want.size() + 90);
  for (const auto& c : chunks(plain)) {
    if (c.type == "IDAT") {
      EXPECT_LE(c.length, 32768u);
    }
  }
  EXPECT_EQ(encode(asRGBA(pal), png::BestSpeed), plain);
  // With the rows outside [2, 86) uniform and, in a copy black outside the box, the columns too.
  const png::UniformRows rows{2, 86, 0, 0, 0};
  EXPECT_EQ(encode(pal, png::BestSpeed, nullptr, &rows), plain);
  Image boxed = pal;
  for (int64_t y = 0; y < boxed.height; ++y)
    for (int64_t x = 0; x < boxed.width; ++x)
      if (y < 10 || y >= 80 || x < left || x >= right) boxed.pix[size_t(y * boxed.width + x)] = 0;
  const Bytes boxedPlain = encode(boxed, png::BestSpeed);
  EXPECT_EQ(libpngPixels(boxedPlain), rgbOf(boxed));
  for (const png::UniformRows& u :
       {png::UniformRows{10, 80, 0, 0, 0, left, right}, png::UniformRows{9, 81, 0, 0, 0, left - 1, right + 2},
        png::UniformRows{10, 80, 0, 0, 0, left + 0, right + 40}})
    EXPECT_EQ(encode(boxed, png::BestSpeed, nullptr, &u), boxedPlain) << u.Left << " " << u.Right;
  EXPECT_EQ(encode(asRGBA(boxed), png::BestSpeed), boxedPlain);
}

// A layer held as a window of its pixels (the rest being the uniform colour) is written as the whole
// image: the same bytes for paletted and RGBA pixels, windows that are the drawn box, larger than it,
// at the image's edges, as wide as the image or empty; the caller hears of the rows read in the
// image's numbering. A window outside the image, or without the uniform colour or at another level,
// is refused.
TEST(PngEncode, WindowsGiveTheSameFile) {
  std::mt19937 rng(11);
  Image pal = greyPaletted(257, 120);
  // Drawn pixels in columns [30, 200) and rows [20, 100), uniform (index 0) elsewhere.
  for (int64_t y = 20; y < 100; ++y)
    for (int64_t x = 30; x < 200; ++x)
      pal.pix[size_t(y * pal.width + x)] = uint8_t(x % 11 == 0 ? rng() : (x + y) % 2 && y > 50 ? 204 : 255);
  auto crop = [](const Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    const int64_t bpp = image::BytesPerPixel(img.model);
    Image w = img;
    w.width = x1 - x0, w.height = y1 - y0, w.stride = w.width * bpp;
    w.pix.clear();
    for (int64_t y = y0; y < y1; ++y) w.pix.insert(w.pix.end(), img.row(y) + x0 * bpp, img.row(y) + x1 * bpp);
    return w;
  };
  struct Case {
    const char* name;
    int64_t x0, y0, x1, y1;
    png::UniformRows u;
  } const cases[] = {
      {"the drawn box", 30, 20, 200, 100, {20, 100, 0, 0, 0, 30, 200}},
      {"larger than the box", 20, 5, 230, 110, {20, 100, 0, 0, 0, 30, 200}},
      {"larger, rows only known", 20, 5, 230, 110, {20, 100, 0, 0, 0}},
      {"at the top left", 0, 0, 210, 100, {20, 100, 0, 0, 0, 30, 200}},
      {"at the bottom right", 25, 15, 257, 120, {0, 120, 0, 0, 0}},
      {"as wide as the image", 0, 18, 257, 102, {20, 100, 0, 0, 0, 30, 200}},
      {"the whole image", 0, 0, 257, 120, {0, 120, 0, 0, 0}},
  };
  for (const Image& img : {pal, asRGBA(pal)}) {
    const Bytes whole = encode(img, png::BestSpeed);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (img.model == Model::Paletted ? ", paletted" : ", RGBA"));
      const Image w = crop(img, c.x0, c.y0, c.x1, c.y1);
      const png::Window at{c.x0, c.y0, img.width, img.height};
      std::vector<int64_t> rows, want;
      const std::function<void(int64_t)> seen = [&](int64_t y) { rows.push_back(y); };
      Bytes out;
      png::Encoder enc{png::BestSpeed, nullptr, &c.u, &seen, &at};
      ASSERT_FALSE(enc.Encode(
          [&](const uint8_t* p, size_t n) {
            out.insert(out.end(), p, p + n);
            return qv::Error();
          },
          w));
      EXPECT_EQ(out, whole);
      for (int64_t y = std::max(c.y0, c.u.From); y < std::min(c.y1, c.u.To); ++y) want.push_back(y);
      EXPECT_EQ(rows, want);
    }
  }
  // An empty window: every pixel is the uniform colour.
  Image none = greyPaletted(0, 0);
  none.width = none.height = 0;
  const png::UniformRows nothing{0, 0, 0, 0, 0};
  const png::Window empty{0, 0, 257, 120};
  Bytes out;
  auto sink = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return qv::Error();
  };
  ASSERT_FALSE((png::Encoder{png::BestSpeed, nullptr, &nothing, nullptr, &empty}.Encode(sink, none)));
  EXPECT_EQ(out, encode(greyPaletted(257, 120), png::BestSpeed));

  const Image w = crop(pal, 30, 20, 200, 100);
  const png::UniformRows u{20, 100, 0, 0, 0};
  const png::Window outside{90, 20, 257, 120}, fine{30, 20, 257, 120};
  EXPECT_TRUE((png::Encoder{png::BestSpeed, nullptr, &u, nullptr, &outside}.Encode(sink, w)));
  EXPECT_TRUE((png::Encoder{png::BestSpeed, nullptr, nullptr, nullptr, &fine}.Encode(sink, w)));
  EXPECT_TRUE((png::Encoder{png::DefaultCompression, nullptr, &u, nullptr, &fine}.Encode(sink, w)));
}

// A dimmed layer costs about what the plain one does: the checkerboard inside a disc adds a few
// matches per row instead of three literals per pixel.
TEST(PngEncode, DimmedCheckerboardCostsLittle) {
  Image plain = greyPaletted(1200, 900), dimmed = greyPaletted(1200, 900);
  for (int64_t y = 0; y < 900; ++y)
    for (int64_t x = 0; x < 1200; ++x) {
      const double d = std::hypot(double(x) - 600, double(y) - 450) - 400;
      const uint8_t v = d <= -1 ? 255 : d >= 1 ? 0 : uint8_t(255 * (1 - d) / 2);
      plain.pix[size_t(y * 1200 + x)] = v;
      dimmed.pix[size_t(y * 1200 + x)] = d < -8 && (x + y) % 2 ? 204 : v;
    }
  const Bytes p = encode(plain, png::BestSpeed), d = encode(dimmed, png::BestSpeed);
  EXPECT_EQ(libpngPixels(d), rgbOf(dimmed));
  EXPECT_LE(double(d.size()), 1.3 * double(p.size())) << d.size() << " against " << p.size();
}

TEST(PngEncode, IdatChunksHoldAtMost32768Bytes) {
  for (int level : {png::BestSpeed, png::DefaultCompression, png::NoCompression}) {
    Bytes f = encode(noise(200, 150, 3), level);
    auto cs = chunks(f);
    int idats = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
      if (cs[i].type != "IDAT") continue;
      ++idats;
      if (cs[i + 1].type == "IDAT") {
        EXPECT_EQ(cs[i].length, 32768u);
      } else {
        EXPECT_LE(cs[i].length, 32768u);
      }
    }
    EXPECT_GE(idats, 3) << level;
  }
}

// Other pixel kinds go through 16-bit colour; at best speed alpha is never written.
TEST(PngEncode, GreyAndTransparentInputs) {
  Image grey = image::New(Model::Gray, 3, 2);
  for (int i = 0; i < 6; ++i) grey.pix[i] = uint8_t(i * 40);
  Bytes f = encode(grey, png::BestSpeed);
  EXPECT_EQ(f[25], 2);  // colour type truecolour
  auto back = png::Decode(f);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value.model, Model::RGBA);
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = &back.value.pix[4 * i];
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
              (std::array<int, 4>{i * 40, i * 40, i * 40, 255}));
  }

  Image clear = image::NewRGBA(2, 1);
  const uint8_t px[] = {200, 100, 50, 0, 1, 2, 3, 128};  // stored as they are, alpha dropped
  std::memcpy(clear.pix.data(), px, 8);
  Image nrgba = clear;
  nrgba.model = Model::NRGBA;
  for (const Image& im : {clear, nrgba})
    EXPECT_EQ(inflateZ(idatStream(encode(im, png::BestSpeed)), 7), (Bytes{0, 200, 100, 50, 1, 2, 3}));

  Image paletted = image::New(Model::Paletted, 2, 1);
  paletted.palette = {RGBA{9, 8, 7, 255}, RGBA{200, 100, 0, 255}};
  paletted.pix = {1, 0};
  EXPECT_EQ(inflateZ(idatStream(encode(paletted, png::BestSpeed)), 7), (Bytes{0, 200, 100, 0, 9, 8, 7}));
}

// A straight-alpha image with transparent pixels keeps its alpha (colour type 6) at the levels other
// than best speed; opaque images and layers (best speed) stay truecolour. libpng and our decoder
// read back the same non-premultiplied pixels.
TEST(PngEncode, TransparentImagesKeepAlpha) {
  Image clear = image::New(Model::NRGBA, 3, 2);
  const uint8_t px[] = {0,   164, 120, 255, 0, 0, 0, 0,   10, 20, 30, 128,
                        200, 100, 50,  1,   7, 8, 9, 254, 0,  82, 60, 255};
  std::memcpy(clear.pix.data(), px, sizeof px);
  Image solid = clear;
  for (size_t i = 3; i < solid.pix.size(); i += 4) solid.pix[i] = 255;
  for (int level : kLevels) {
    SCOPED_TRACE(level);
    const bool keeps = level != png::BestSpeed;
    EXPECT_EQ(encode(solid, level)[25], 2);
    Bytes f = encode(clear, level);
    ASSERT_EQ(f[25], keeps ? 6 : 2);
    if (!keeps) continue;
    EXPECT_EQ(inflateZ(idatStream(f), 26), (Bytes{0, 0,   164, 120, 255, 0, 0, 0, 0,   10, 20, 30, 128,
                                                  0, 200, 100, 50,  1,   7, 8, 9, 254, 0,  82, 60, 255}));
    auto ours = png::Decode(f);
    ASSERT_TRUE(ours.ok()) << ours.err.message();
    EXPECT_EQ(ours.value.model, Model::NRGBA);
    EXPECT_EQ(ours.value.pix, clear.pix);
    png_image im;
    std::memset(&im, 0, sizeof im);
    im.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&im, f.data(), f.size()));
    EXPECT_EQ(im.format & PNG_FORMAT_FLAG_ALPHA, PNG_FORMAT_FLAG_ALPHA);
    im.format = PNG_FORMAT_RGBA;
    Bytes rgba(PNG_IMAGE_SIZE(im));
    ASSERT_TRUE(png_image_finish_read(&im, nullptr, rgba.data(), 0, nullptr));
    png_image_free(&im);
    EXPECT_EQ(rgba, clear.pix);
  }
  // Premultiplied kinds are layer canvases: their alpha is never written.
  Image canvas = clear;
  canvas.model = Model::RGBA;
  EXPECT_EQ(encode(canvas, png::DefaultCompression)[25], 2);
}

TEST(PngEncode, SizeErrorsAndWriteErrors) {
  int calls = 0;
  png::Writer count = [&](const uint8_t*, size_t) {
    ++calls;
    return qv::Error();
  };
  Image empty;
  empty.width = 0;
  empty.height = 5;
  qv::Error e = png::Encode(count, empty);
  EXPECT_EQ(e.message(), "invalid image size: 0x5");
  Image wide;
  wide.width = 4294967296LL;
  wide.height = 1;
  EXPECT_EQ(png::Encode(count, wide).message(), "invalid image size: 4294967296x1");
  EXPECT_EQ(calls, 0);

  // The first write error stops the work and is returned.
  for (int level : kLevels) {
    for (int failAt : {1, 2, 5}) {
      int n = 0;
      qv::Error err = png::Encoder{level, nullptr}.Encode(
          [&](const uint8_t*, size_t) { return ++n == failAt ? qv::Error("disk full") : qv::Error(); },
          noise(120, 120, 1));
      EXPECT_EQ(err.message(), "disk full");
      EXPECT_EQ(n, failAt);
    }
  }
}

// Every file written decodes with libpng (and with our decoder) to the same red, green and blue.
TEST(PngEncode, LibpngReadsEveryOutput) {
  std::mt19937 rng(11);
  std::vector<std::pair<std::string, Image>> images = {
      {"layer", layerLike(301, 97)},
      {"noise", noise(173, 61, 5)},
      {"one pixel", makeRGBA(1, 1,
                             [](int64_t, int64_t) {
                               return RGBA{1, 2, 3, 4};
                             })},
      {"column", makeRGBA(1, 300,
                          [](int64_t, int64_t y) {
                            return RGBA{uint8_t(y / 7), 0, 9, 255};
                          })},
      {"long row", makeRGBA(100003, 2,
                            [](int64_t x, int64_t y) {
                              return RGBA{uint8_t(x > 50000 + y), 0, 0, 255};
                            })},
      // Runs of every length from 1 to 200 (every remainder of 258 in the matches).
      {"run lengths", makeRGBA(20100, 1,
                               [](int64_t x, int64_t) {
                                 int64_t k = 1, s = 0;
                                 while (s + k <= x) s += k++;
                                 return RGBA{uint8_t(k & 1 ? 255 : 0), uint8_t(k), 0, 255};
                               })},
      // Skewed byte frequencies that need code lengths above 15 bits without the limit.
      {"skewed", makeRGBA(400, 300,
                          [&](int64_t, int64_t) {
                            auto v = [&] {
                              return uint8_t(std::min(__builtin_ctz(rng() | 0x80000000u), 40));
                            };
                            return RGBA{v(), v(), v(), 255};
                          })},
  };
  png::SimpleBufferPool pool;
  for (const auto& [name, img] : images) {
    for (int level : kLevels) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      Bytes f = encode(img, level, level == png::BestSpeed ? &pool : nullptr);
      Bytes rgb;
      uint32_t w = 0, h = 0;
      ASSERT_TRUE(libpngRGB(f, rgb, w, h));
      ASSERT_EQ(w, img.width);
      ASSERT_EQ(h, img.height);
      bool same = true;
      for (int64_t i = 0; i < img.width * img.height && same; ++i)
        same = std::memcmp(&rgb[3 * i], &img.pix[4 * i], 3) == 0;
      EXPECT_TRUE(same);
      auto ours = png::Decode(f);
      ASSERT_TRUE(ours.ok()) << ours.err.message();
      for (int64_t i = 0; i < img.width * img.height && same; ++i)
        same = std::memcmp(&ours.value.pix[4 * i], &rgb[3 * i], 3) == 0;
      EXPECT_TRUE(same);
    }
  }
}

// pngcheck and Python's PIL accept the files too (skipped where the tools are missing).
TEST(PngEncode, PngcheckAndPil) {
  const fs::path dir = fs::temp_directory_path() / ("qv-png-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Image img = layerLike(64, 48);
  std::string files;
  for (int level : kLevels) {
    fs::path p = dir / ("l" + std::to_string(level + 3) + ".png");
    Bytes f = encode(img, level);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), f.size());
    files += " " + p.string();
  }
  if (fs::exists("/usr/bin/pngcheck")) {
    EXPECT_EQ(std::system(("/usr/bin/pngcheck -q" + files).c_str()), 0);
  }
  if (fs::exists("/usr/bin/python3") && std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0) {
    // PIL must see the same RGB bytes as the image holds.
    Bytes rgb;
    for (size_t i = 0; i < img.pix.size(); i += 4) rgb.insert(rgb.end(), &img.pix[i], &img.pix[i + 3]);
    fs::path want = dir / "want.rgb";
    std::ofstream(want, std::ios::binary).write(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    std::string cmd =
        "/usr/bin/python3 -c 'import sys; from PIL import Image; w=open(sys.argv[1],\"rb\").read(); "
        "sys.exit(any(Image.open(f).convert(\"RGB\").tobytes()!=w for f in sys.argv[2:]))' " +
        want.string() + files;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  fs::remove_all(dir);
}

// ---- layers as runs --------------------------------------------------------------------------

namespace {

// The reference for DecodeRuns: the whole image decoded, made RGBA as layers are loaded, as runs.
// An empty image when the file does not decode.
png::RunImage runsOfDecoded(const Bytes& f) {
  auto d = png::Decode(f);
  if (!d.ok()) return {};
  return png::RunsOf(d.value.model == Model::RGBA ? d.value : image::ToRGBA(d.value));
}

void expectSameRuns(const png::RunImage& got, const png::RunImage& want, const std::string& what) {
  EXPECT_EQ(got.width, want.width) << what;
  EXPECT_EQ(got.height, want.height) << what;
  EXPECT_EQ(got.starts, want.starts) << what;
  EXPECT_TRUE(got.runs == want.runs) << what;
}

Bytes encodeRuns(const png::RunImage& r) {
  Bytes out;
  qv::Error e = png::Encoder{png::BestSpeed}.EncodeRuns(
      [&](const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        return qv::Error();
      },
      r);
  EXPECT_FALSE(e) << e.message();
  return out;
}

// Grey rows as a layer draws them: runs, checkerboards (whole, broken, at the row's ends), noise and
// short stretches of two values.
Image mixedLayer(int64_t w, int64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  Image pal = greyPaletted(w, h);
  for (int64_t y = 1; y + 1 < h; ++y) {
    uint8_t* row = &pal.pix[size_t(y * w)];
    for (int64_t x = y % 5; x < w;) {
      const int64_t n = std::min<int64_t>(w - x, 1 + rng() % (y % 3 == 0 ? 300 : 40));
      const uint8_t a = uint8_t(rng() % 4 == 0 ? 0 : 255), b = uint8_t(rng() % 3 == 0 ? 204 : rng());
      switch (rng() % 4) {
        case 0:
          std::fill_n(row + x, n, a);
          break;
        case 1:
          for (int64_t i = 0; i < n; ++i) row[x + i] = (i + y) % 2 ? a : b;
          if (n > 6 && rng() % 2) row[x + int64_t(rng() % uint32_t(n))] = 9;
          break;
        case 2:
          for (int64_t i = 0; i < n; ++i) row[x + i] = uint8_t(rng());
          break;
        default:
          for (int64_t i = 0; i < n; ++i) row[x + i] = rng() % 2 ? a : b;
      }
      x += n;
    }
  }
  return asRGBA(pal);
}

// A disc with a dimmed checkerboard inside and anti-aliased rim.
Image dimmedDisc(int64_t w, int64_t h) {
  return makeRGBA(w, h, [&](int64_t x, int64_t y) {
    const double d = std::hypot(double(x) - w / 2.0, double(y) - h / 2.0) - std::min(w, h) / 3.0;
    const uint8_t v = d <= -1 ? 255 : d >= 1 ? 0 : uint8_t(255 * (1 - d) / 2);
    const uint8_t g = d < -8 && (x + y) % 2 ? 204 : v;
    return RGBA{g, g, g, 255};
  });
}

// Files of every kind DecodeRuns meets: our layers at every level (long and short matches, stored
// blocks), noise, thin and wide images, a transparent image, and the fixtures of other encoders
// (filters, interlacing, palettes, grey, 16-bit, ancillary chunks).
std::vector<std::pair<std::string, Bytes>> runFiles() {
  std::vector<std::pair<std::string, Bytes>> files;
  for (int level : kLevels) {
    files.emplace_back("layer level " + std::to_string(level), encode(layerLike(333, 211), level));
    files.emplace_back("mixed level " + std::to_string(level), encode(mixedLayer(401, 37, 5), level));
  }
  files.emplace_back("dimmed", encode(dimmedDisc(300, 200), png::BestSpeed));
  files.emplace_back("paletted mixed", encode(greyPaletted(50, 3), png::BestSpeed));
  files.emplace_back("noise", encode(noise(61, 47, 3), png::BestSpeed));
  files.emplace_back("one pixel", encode(image::NewRGBA(1, 1), png::BestSpeed));
  files.emplace_back("one column", encode(layerLike(1, 300), png::BestSpeed));
  files.emplace_back("one row", encode(layerLike(3000, 1), png::BestSpeed));
  files.emplace_back("rows longer than the window", encode(dimmedDisc(12000, 9), png::DefaultCompression));
  Image clear = layerLike(40, 30);
  clear.model = Model::NRGBA;
  clear.row(3)[7] = 0, clear.row(3)[11] = 0;  // two transparent pixels: written with alpha
  files.emplace_back("transparent", encode(clear, png::DefaultCompression));
  for (const auto& e : fs::directory_iterator(kFixtures))
    if (e.path().extension() == ".png") files.emplace_back(e.path().filename().string(), readFile(e.path()));
  return files;
}

}  // namespace

// Decoding into runs gives the pixels the whole-image decoder gives, for every kind of file, and
// writing those runs gives the file best speed writes for the image.
TEST(PngRuns, DecodeAndEncodeMatchTheWholeImagePath) {
  for (const auto& [name, file] : runFiles()) {
    auto got = png::DecodeRuns(file);
    ASSERT_TRUE(got.ok()) << name << ": " << got.err.message();
    const png::RunImage want = runsOfDecoded(file);
    ASSERT_GT(want.width, 0) << name;
    expectSameRuns(got.value, want, name);
  }
  const Image images[] = {layerLike(333, 211),  mixedLayer(733, 90, 7), mixedLayer(64, 64, 8),
                          dimmedDisc(300, 200), noise(61, 47, 3),       image::NewRGBA(1, 1)};
  for (const Image& img : images) {
    const Bytes plain = encode(img, png::BestSpeed);
    EXPECT_EQ(encodeRuns(png::RunsOf(img)), plain) << img.width << " x " << img.height;
    EXPECT_EQ(encodeRuns(png::DecodeRuns(plain).value), plain) << img.width << " x " << img.height;
  }
  // Paletted rows give the same runs and file as their RGBA copy.
  Image pal = greyPaletted(200, 20);
  for (size_t i = 0; i < pal.pix.size(); ++i) pal.pix[i] = uint8_t(i % 7 < 3 ? 255 : i % 13);
  EXPECT_EQ(encodeRuns(png::RunsOf(pal)), encode(pal, png::BestSpeed));
}

// A damaged file is refused by DecodeRuns exactly when the whole-image decoder refuses it, and
// otherwise gives its pixels: every byte changed (with its chunk's CRC made right again, so that
// the damage reaches the inflater) and every length cut short.
TEST(PngRuns, DamagedFilesAsTheWholeImageDecoder) {
  const Bytes files[] = {encode(mixedLayer(41, 9, 11), png::BestSpeed),
                         encode(dimmedDisc(30, 20), png::BestSpeed),
                         encode(layerLike(40, 20), png::NoCompression)};
  for (const Bytes& good : files) {
    const auto cs = chunks(good);
    for (size_t i = 8; i < good.size(); ++i) {
      const auto c = std::find_if(cs.begin(), cs.end(), [&](const Chunk& k) {
        return i >= k.offset && i < k.offset + 12 + k.length;
      });
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0xff}}) {
        Bytes bad = good;
        bad[i] ^= flip;
        if (c != cs.end() && i >= c->offset + 8 && i < c->offset + 8 + c->length) fixCrc(bad, c->offset);
        auto got = png::DecodeRuns(bad);
        const bool whole = png::Decode(bad).ok();
        ASSERT_EQ(got.ok(), whole) << "byte " << i << " ^ " << int(flip);
        if (whole) expectSameRuns(got.value, runsOfDecoded(bad), "byte " + std::to_string(i));
      }
    }
    for (size_t n = 0; n < good.size(); ++n) {
      const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(png::DecodeRuns(cut).ok(), png::Decode(cut).ok()) << "cut to " << n;
    }
  }
  // An image larger than allowed is refused before anything of its size is made.
  EXPECT_FALSE(png::DecodeRuns(encode(layerLike(100, 100), png::BestSpeed), 9999).ok());
}

// Merging runs keeps, pixel by pixel, the brighter red as merging the images does; runs that do
// not cover their rows are refused by the encoder.
TEST(PngRuns, MergeAndMalformedRuns) {
  const Image a = mixedLayer(301, 40, 21), b = dimmedDisc(301, 40), c = layerLike(301, 40);
  png::RunImage merged = png::RunsOf(a);
  ASSERT_FALSE(png::MergeRuns(merged, png::RunsOf(b)));
  ASSERT_FALSE(png::MergeRuns(merged, png::RunsOf(c)));
  Image want = a;
  for (const Image* s : {&b, &c})
    for (int64_t y = 0; y < want.height; ++y)
      for (int64_t x = 0; x < want.width; ++x)
        if (want.row(y)[x * 4] < s->row(y)[x * 4]) std::memcpy(want.row(y) + x * 4, s->row(y) + x * 4, 4);
  expectSameRuns(merged, png::RunsOf(want), "merged");
  EXPECT_EQ(encodeRuns(merged), encode(want, png::BestSpeed));

  png::RunImage other = png::RunsOf(layerLike(300, 40));
  const png::RunImage before = merged;
  EXPECT_TRUE(png::MergeRuns(merged, other));
  expectSameRuns(merged, before, "a failed merge changes nothing");

  auto refused = [](const png::RunImage& r) {
    return static_cast<bool>(
        png::Encoder{png::BestSpeed}.EncodeRuns([](const uint8_t*, size_t) { return qv::Error(); }, r));
  };
  png::RunImage r;
  r.width = 10, r.height = 2;
  r.addRow(std::vector<png::Run>{{4, 0}, {10, 0xffffff}}.data(), 2);
  r.addRow(std::vector<png::Run>{{10, 7}}.data(), 1);
  EXPECT_FALSE(refused(r));
  png::RunImage shortRow = r, backwards = r, missingRow = r, empty = r;
  shortRow.runs.back().end = 9;
  backwards.runs[0].end = 11;
  missingRow.height = 3;
  empty.width = 0;
  for (const png::RunImage* bad : {&shortRow, &backwards, &missingRow, &empty}) EXPECT_TRUE(refused(*bad));
}
