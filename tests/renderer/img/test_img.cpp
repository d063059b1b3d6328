#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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
  img::RegisterFormat("test", "QV??IMG", [](std::span<const uint8_t>) -> qv::Result<image::Image> {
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
