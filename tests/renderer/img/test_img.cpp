#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "compress/compress.h"
#include "mlog/mlog.h"
#include "renderer/img/img.h"
#include "renderer/png/png.h"

namespace fs = std::filesystem;
using namespace qv::renderer;

namespace {

const fs::path kFixtures = fs::path(QV_TEST_DATA_DIR) / "renderer" / "img";

class Img : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::mlog::Log.errSink = [](const std::string&) {};
    dir = fs::temp_directory_path() / ("qv-img-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  fs::path dir;
};

image::Image solid(int64_t w, int64_t h, uint8_t v) {
  image::Image img = image::NewRGBA(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4)
    img.pix[i] = img.pix[i + 1] = img.pix[i + 2] = v, img.pix[i + 3] = 255;
  return img;
}

}  // namespace

TEST_F(Img, SaveWritesCompleteFileAndRemovesTmp) {
  const fs::path file = dir / "1.png";
  ASSERT_FALSE(img::SaveToPngFile(file, solid(50, 40, 200)));
  EXPECT_FALSE(fs::exists(dir / "1.png.tmp"));
  auto back = img::LoadPix(file);
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_EQ(back.value.pix, solid(50, 40, 200).pix);
  // Permissions 0666 before the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A layer saved with a packing spool is spooled as written: packing copies its stream and the file
// is the same as one saved without a spool. Without a spool nothing is spooled.
TEST_F(Img, SaveFeedsTheSpoolItIsGiven) {
  qv::compress::Spool spool;
  const image::Image img = solid(300, 200, 90);
  fs::create_directories(dir / "in");
  ASSERT_FALSE(img::SaveToPngFile(dir / "in" / "1.png", img, nullptr, &spool));
  ASSERT_FALSE(img::SaveToPngFile(dir / "in" / "2.png", img));
  ASSERT_FALSE(img::SaveToPngFile(dir / "plain.png", img));
  EXPECT_EQ(read(dir / "in" / "1.png"), read(dir / "plain.png"));
  ASSERT_FALSE(qv::compress::ZipFolders({(dir / "in").string()}, (dir / "in.quorvex").string(), &spool));
  EXPECT_EQ(spool.Taken(), 1u);
}

TEST_F(Img, SaveFailuresNeverLeaveAPartialLayer) {
  // A missing directory: the creation error, nothing left behind.
  qv::Error e = img::SaveToPngFile(dir / "missing" / "1.png", solid(4, 4, 1));
  EXPECT_NE(e.message().find("No such file or directory"), std::string::npos) << e.message();
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // A failed encode keeps the older layer and leaves the ".tmp" file beside it.
  const fs::path file = dir / "2.png";
  ASSERT_FALSE(img::SaveToPngFile(file, solid(8, 8, 255)));
  const std::string before = read(file);
  image::Image bad;  // width 0
  e = img::SaveToPngFile(file, bad);
  EXPECT_EQ(e.message(), "invalid image size: 0x0");
  EXPECT_EQ(read(file), before);
  EXPECT_TRUE(fs::exists(dir / "2.png.tmp"));

  // A successful save replaces the file.
  ASSERT_FALSE(img::SaveToPngFile(file, solid(8, 8, 7)));
  EXPECT_NE(read(file), before);
  EXPECT_FALSE(fs::exists(dir / "2.png.tmp"));
}

// A save over an existing layer swaps the new file in: a reader that opened the old layer still
// reads it whole, the path gives the new one, and no temporary file is left. Only a regular file is
// replaced that way: a folder in the layer's place stays and the save fails, a symbolic link is
// replaced by the layer and its target is untouched.
TEST_F(Img, ReplacingALayerSwapsTheNewFileIn) {
  const image::Image first = solid(40, 30, 200), second = solid(40, 30, 9);
  const fs::path file = dir / "3.png";
  ASSERT_FALSE(img::SaveToPngFile(file, first));
  const std::string old = read(file);
  std::ifstream reader(file, std::ios::binary);
  for (bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "runs" : "image");
    ASSERT_FALSE(runs ? img::SaveRunsToPngFile(file, png::RunsOf(second)) : img::SaveToPngFile(file, second));
    auto back = img::LoadPix(file);
    ASSERT_TRUE(back.ok()) << back.err.message();
    EXPECT_EQ(back.value.pix, second.pix);
    EXPECT_FALSE(fs::exists(dir / "3.png.tmp"));
  }
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), old);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  fs::create_directories(dir / "4.png" / "inside");
  EXPECT_TRUE(img::SaveToPngFile(dir / "4.png", first));
  EXPECT_TRUE(fs::is_directory(dir / "4.png" / "inside"));

  std::ofstream(dir / "target") << "kept";
  fs::create_symlink(dir / "target", dir / "5.png");
  ASSERT_FALSE(img::SaveToPngFile(dir / "5.png", first));
  EXPECT_FALSE(fs::is_symlink(dir / "5.png"));
  EXPECT_EQ(read(dir / "5.png"), old);
  EXPECT_EQ(read(dir / "target"), "kept");
}

TEST_F(Img, SavePNGUsesDefaultCompression) {
  const fs::path file = dir / "preview.png";
  std::ofstream(file) << "old content that is longer than nothing";
  ASSERT_FALSE(img::SavePNG(file, solid(30, 20, 90)));
  auto back = img::LoadPix(file);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value.pix, solid(30, 20, 90).pix);
  EXPECT_FALSE(img::SavePNG(dir / "no" / "x.png", solid(1, 1, 0)).ok());
}

TEST_F(Img, WaitForCountsSleeps) {
  const fs::path file = dir / "3.png";
  int sleeps = 0;
  std::ofstream(file) << "x";
  img::detail::WaitFor(
      file, [&] { ++sleeps; }, 999);
  EXPECT_EQ(sleeps, 0);

  fs::remove(file);
  sleeps = 0;
  img::detail::WaitFor(
      file,
      [&] {
        if (++sleeps == 3) std::ofstream(file) << "x";
      },
      999);  // appears at ~250 ms
  EXPECT_EQ(sleeps, 3);

  sleeps = 0;
  img::detail::WaitFor(
      dir / "never.png", [&] { ++sleeps; }, 999);
  EXPECT_EQ(sleeps, 999);
  EXPECT_NE(qv::mlog::Log.Display().find("Break wait limit"), std::string::npos);
}

// Each format decodes to the picture (JPEG within its rounding); kinds other than RGBA are
// converted with one warning per load.
TEST_F(Img, LoadPixEveryFormat) {
  struct Case {
    const char* file;
    int tolerance;
    bool converted;
  };
  const Case cases[] = {{"pic.png", 0, false}, {"pic.bmp", 0, false}, {"pic.gif", 0, false},
                        {"pic.jpg", 4, false}, {"pic.tif", 0, false}, {"pic_lzw.tif", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = img::LoadPix(kFixtures / c.file);
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_EQ(r.value.model, image::Model::RGBA);
    ASSERT_EQ(r.value.width, 16);
    ASSERT_EQ(r.value.height, 8);
    for (int64_t y = 0; y < 8; ++y)
      for (int64_t x = 0; x < 16; ++x) {
        const uint8_t* p = r.value.row(y) + 4 * x;
        const int want[4] = {x < 8 ? 200 : 20, x < 8 ? 30 : 60, x < 8 ? 40 : 220, 255};
        for (int k = 0; k < 4; ++k) ASSERT_NEAR(p[k], want[k], c.tolerance) << x << "," << y << " ch " << k;
      }
  }
}

// Layers as runs: every format gives the pixels LoadPix gives, errors where LoadPix fails, and the
// runs are saved as the same file as the image they describe.
TEST_F(Img, LoadRunsAndSaveRunsAsTheImagePath) {
  for (const char* f : {"pic.png", "pic.bmp", "pic.gif", "pic.jpg", "pic.tif", "pic_lzw.tif", "grey.png"}) {
    SCOPED_TRACE(f);
    // What LoadPix gives, without its log line (LoadPixConvertsGreyOnce counts new lines, and a
    // repeated line is only counted as a repeat).
    const std::string bytes = read(kFixtures / f);
    auto pix = img::Decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (pix.ok() && pix.value.image.model != image::Model::RGBA)
      pix.value.image = image::ToRGBA(pix.value.image);
    auto runs = img::LoadRuns(kFixtures / f);
    ASSERT_TRUE(pix.ok() && runs.ok()) << runs.err.message();
    const png::RunImage want = png::RunsOf(pix.value.image);
    EXPECT_EQ(runs.value.starts, want.starts);
    EXPECT_TRUE(runs.value.runs == want.runs);
    ASSERT_FALSE(img::SaveToPngFile(dir / "pix.png", pix.value.image));
    ASSERT_FALSE(img::SaveRunsToPngFile(dir / "runs.png", runs.value));
    EXPECT_EQ(read(dir / "runs.png"), read(dir / "pix.png"));
    EXPECT_FALSE(fs::exists(dir / "runs.png.tmp"));
  }
  EXPECT_EQ(img::LoadRuns(kFixtures / "not_an_image.txt").err.message(), "image: unknown format");
  EXPECT_FALSE(img::LoadRuns(dir / "absent.png").ok());
  std::string cut = read(kFixtures / "pic.png");
  cut.resize(cut.size() / 3);
  std::ofstream(dir / "cut.png", std::ios::binary) << cut;
  EXPECT_FALSE(img::LoadRuns(dir / "cut.png").ok());
  EXPECT_TRUE(
      img::SaveRunsToPngFile((dir / "no-such-folder" / "1.png").string(), png::RunsOf(solid(4, 4, 9))));
}

TEST_F(Img, LoadPixConvertsGreyOnce) {
  const std::string before = qv::mlog::Log.Display();
  auto r = img::LoadPix(kFixtures / "grey.png");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(
      count(qv::mlog::Log.Display(), "Image converted to RGBA") - count(before, "Image converted to RGBA"),
      1);
  ASSERT_EQ(r.value.model, image::Model::RGBA);
  ASSERT_EQ(r.value.width, 16);
  for (int64_t y = 0; y < 8; ++y)
    for (int64_t x = 0; x < 16; ++x) {
      const uint8_t* p = r.value.row(y) + 4 * x;
      EXPECT_EQ(p[0], 10 * x + y);
      EXPECT_EQ(p[1], p[0]);
      EXPECT_EQ(p[2], p[0]);
      EXPECT_EQ(p[3], 255);
    }
}

TEST_F(Img, LoadPixErrors) {
  EXPECT_EQ(img::LoadPix(kFixtures / "not_an_image.txt").err.message(), "image: unknown format");
  EXPECT_NE(img::LoadPix(dir / "absent.png").err.message().find("No such file"), std::string::npos);
  // Damaged files of the stb and libtiff formats give errors.
  for (const char* f : {"pic.jpg", "pic.gif", "pic.bmp", "pic.tif", "pic.png"}) {
    std::string data = read(kFixtures / f);
    data.resize(data.size() / 3);
    std::ofstream(dir / f, std::ios::binary) << data;
    auto r = img::LoadPix(dir / f);
    EXPECT_FALSE(r.ok()) << f;
  }
}

TEST_F(Img, RegistryPicksByLeadingBytes) {
  img::RegisterFormat("test", "QV??IMG", [](std::span<const uint8_t>, uint64_t) -> qv::Result<image::Image> {
    return image::NewRGBA(3, 2);
  });
  const std::string data = "QVxyIMG and more";
  auto d = img::Decode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.format, "test");
  EXPECT_EQ(d.value.image.width, 3);
  const std::string png = read(kFixtures / "pic.png");
  EXPECT_EQ(img::Decode(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size())).value.format,
            "png");
}

// Every decoder refuses an image of more pixels than the caller allows before allocating it.
TEST_F(Img, LoadPixRefusesImagesLargerThanAllowed) {
  for (const char* f : {"pic.png", "pic.bmp", "pic.gif", "pic.jpg", "pic.tif", "pic_lzw.tif"}) {
    SCOPED_TRACE(f);
    auto refused = img::LoadPix(kFixtures / f, 16 * 8 - 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.err.message().find("16x8 pixels, more than 127"), std::string::npos)
        << refused.err.message();
    EXPECT_TRUE(img::LoadPix(kFixtures / f, 16 * 8).ok());
  }
}

namespace {

void put16(std::string& s, uint16_t v) {
  s += char(v & 255), s += char(v >> 8);
}
void put32(std::string& s, uint32_t v) {
  put16(s, uint16_t(v & 0xffff)), put16(s, uint16_t(v >> 16));
}
void putBE32(std::string& s, uint32_t v) {
  for (int k = 3; k >= 0; --k) s += char((v >> (8 * k)) & 255);
}
void pngChunk(std::string& s, const char* type, const std::string& body) {
  putBE32(s, uint32_t(body.size()));
  std::string t = type + body;
  s += t;
  putBE32(s, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(t.data()), uInt(t.size()))));
}

// The largest resident set of the process so far, in megabytes.
long peakMB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

// Small files that claim huge images fail without taking memory for the claimed size: a 2 MB PNG of
// 16384 × 16384 16-bit pixels (2 GB), a 122-byte TIFF of 16000 × 16000 (1 GB) and a 35-byte GIF of
// 12000 × 12000 (several buffers of 576 MB).
TEST_F(Img, DecompressionBombsFailSmall) {
  std::string png(png::Signature);
  std::string ihdr;
  putBE32(ihdr, 16384), putBE32(ihdr, 16384);
  ihdr += std::string("\x10\x06\x00\x00\x00", 5);  // 16-bit RGBA
  pngChunk(png, "IHDR", ihdr);
  std::string noise(2'200'000, '\0');
  uint32_t x = 1;
  for (auto& c : noise) c = char((x = x * 1103515245u + 12345u) >> 24);
  std::vector<Bytef> z(compressBound(uLong(noise.size())));
  uLongf zn = uLongf(z.size());
  ASSERT_EQ(compress2(z.data(), &zn, reinterpret_cast<const Bytef*>(noise.data()), uLong(noise.size()), 0),
            Z_OK);
  pngChunk(png, "IDAT", std::string(reinterpret_cast<const char*>(z.data()), zn));
  pngChunk(png, "IEND", "");

  std::string tiff("II*\0", 4);
  put32(tiff, 8);
  const std::pair<uint16_t, uint32_t> tags[] = {{256, 16000}, {257, 16000}, {258, 8},
                                                {259, 1},     {262, 1},     {273, 122},
                                                {277, 1},     {278, 16000}, {279, 256000000}};
  put16(tiff, 9);
  for (auto [tag, v] : tags) {
    put16(tiff, tag);
    const bool isLong = tag == 256 || tag == 257 || tag == 273 || tag == 278 || tag == 279;
    put16(tiff, isLong ? 4 : 3);
    put32(tiff, 1);
    put32(tiff, v);
  }
  put32(tiff, 0);
  ASSERT_EQ(tiff.size(), 122u);

  std::string gif = "GIF89a";
  put16(gif, 12000), put16(gif, 12000);
  gif += std::string("\x00\x00\x00", 3);
  gif += ',';
  put16(gif, 0), put16(gif, 0), put16(gif, 1), put16(gif, 1);
  gif += std::string("\x00\x02\x02\x4c\x01\x00\x3b", 7);
  gif.resize(35, '\0');

  for (const auto& [name, data] : {std::pair{"png", png}, {"tiff", tiff}, {"gif", gif}}) {
    SCOPED_TRACE(name);
    const long before = peakMB();
    auto d = img::Decode(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_FALSE(d.ok());
    EXPECT_LT(peakMB() - before, 256) << d.err.message();
  }
}
