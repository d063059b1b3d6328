#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mlog/mlog.h"
#include "renderer/img/img.h"
#include "renderer/mask/mask.h"

namespace fs = std::filesystem;
using namespace qv::renderer;

namespace {

constexpr uint64_t kAny = uint64_t{1} << 28;

class Mask : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::mlog::Log.errSink = [](const std::string&) {};
    dir = fs::temp_directory_path() / ("qv-mask-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "custom");
    fs::create_directories(dir / "work");
    oldCwd = fs::current_path();
    fs::current_path(dir / "work");  // "public/plates/mask.png" is relative to the working directory
  }
  void TearDown() override {
    fs::current_path(oldCwd);
    fs::remove_all(dir);
  }
  // Saves a 2 × 1 grey mask with the given two values.
  static void saveMask(const fs::path& p, uint8_t a, uint8_t b) {
    fs::create_directories(p.parent_path());
    image::Image m = image::NewRGBA(2, 1);
    m.pix = {a, a, a, 255, b, b, b, 255};
    ASSERT_FALSE(img::SaveToPngFile(p, m));
  }
  fs::path dir, oldCwd;
};

}  // namespace

TEST_F(Mask, NoMaskFileMeansNoMask) {
  auto m = mask::Load((dir / "custom").string(), 0, kAny);
  EXPECT_TRUE(m.empty());
  std::vector<uint8_t> pix = {255, 255, 255, 255};
  mask::Offset(pix, m);
  EXPECT_EQ(pix, (std::vector<uint8_t>{255, 255, 255, 255}));
}

// The effect weakens every byte by ef = 255 × effect / 100, truncated; the result is capped at 255.
TEST_F(Mask, EffectWeakensTheMask) {
  saveMask(dir / "custom" / "mask.png", 128, 200);
  struct Case {
    float effect;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {0, {128, 128, 128, 255, 200, 200, 200, 255}},
      {50, {255, 255, 255, 255, 255, 255, 255, 255}},   // ef 127
      {20, {179, 179, 179, 255, 251, 251, 251, 255}},   // ef 51
      {-30, {128, 128, 128, 255, 200, 200, 200, 255}},  // held to 0
      {250, {255, 255, 255, 255, 255, 255, 255, 255}},  // held to 100
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask::Load((dir / "custom").string(), c.effect, kAny), c.want) << c.effect;
  EXPECT_NE(qv::mlog::Log.Display().find("Applying mask file"), std::string::npos);
}

TEST_F(Mask, FallsBackToThePlatesMask) {
  saveMask(fs::path("public/plates/mask.png"), 10, 20);
  EXPECT_EQ(mask::Load("", 0, kAny), (std::vector<uint8_t>{10, 10, 10, 255, 20, 20, 20, 255}));
  EXPECT_EQ(mask::Load((dir / "custom").string(), 0, kAny).size(), 8u);  // no custom mask.png there
  saveMask(dir / "custom" / "mask.png", 30, 40);
  EXPECT_EQ(mask::Load((dir / "custom").string(), 0, kAny)[0], 30);
}

TEST_F(Mask, BrokenMaskFileIsLoggedAndIgnored) {
  fs::create_directories("public/plates");
  std::ofstream("public/plates/mask.png") << "not a picture";
  EXPECT_TRUE(mask::Load("", 0, kAny).empty());
  EXPECT_NE(qv::mlog::Log.Display().find("image: unknown format"), std::string::npos);
}

// Offset multiplies red, green and blue by mask / 255 and leaves alpha; only the common part is used.
TEST_F(Mask, OffsetAppliesByteForByte) {
  std::vector<uint8_t> layer = {255, 255, 255, 255, 100, 200, 50, 7, 255, 255, 255, 255};
  const std::vector<uint8_t> m = {128, 128, 128, 0, 255, 128, 0, 0};  // smaller than the layer
  mask::Offset(layer, m);
  EXPECT_EQ(layer, (std::vector<uint8_t>{128, 128, 128, 255, 100, 100, 0, 7, 255, 255, 255, 255}));

  std::vector<uint8_t> small = {255, 255, 255, 255};
  mask::Offset(small, std::vector<uint8_t>(64, 51));  // larger than the layer
  EXPECT_EQ(small, (std::vector<uint8_t>{51, 51, 51, 255}));
}

// The mask comes from the printer: one larger than the layers is refused unread and gives no mask.
TEST_F(Mask, LargerThanTheLayersIsRefused) {
  saveMask("public/plates/mask.png", 10, 20);
  EXPECT_TRUE(mask::Load("", 0, 1).empty());
  EXPECT_EQ(mask::Load("", 0, 2).size(), 8u);
}

// A grey mask on a layer held as one channel per pixel gives that channel of the RGBA result, also
// when the mask is shorter or longer than the layer (bytes are matched by offset) and inside a box.
TEST(MaskChannel, SameAsTheRGBAOffset) {
  constexpr int64_t W = 7, H = 5;
  std::vector<uint8_t> layer(W * H);
  for (size_t i = 0; i < layer.size(); ++i) layer[i] = static_cast<uint8_t>(i * 37 % 256);
  for (const size_t maskBytes : {size_t{4 * W * H}, size_t{4 * W * H + 9}, size_t{4 * 11 + 3}, size_t{2}}) {
    SCOPED_TRACE(maskBytes);
    std::vector<uint8_t> m(maskBytes);
    for (size_t i = 0; i < m.size(); ++i)
      m[i] = i % 4 == 3 ? uint8_t(i) : static_cast<uint8_t>(90 + i / 4 * 29 % 166);
    ASSERT_TRUE(mask::IsGrey(m));
    std::vector<uint8_t> rgba(4 * layer.size());
    for (size_t i = 0; i < layer.size(); ++i) rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = layer[i];
    mask::Offset(rgba, m);
    for (int channel = 0; channel < 3; ++channel) {
      std::vector<uint8_t> one = layer;
      mask::OffsetChannel(one, W, m, channel, 0, H, 0, W);
      for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(one[i], rgba[4 * i + size_t(channel)]) << i;
    }
    // Within a box only: the rest keeps its bytes.
    std::vector<uint8_t> boxed = layer;
    mask::OffsetChannel(boxed, W, m, 1, 1, 3, 2, 6);
    for (int64_t y = 0; y < H; ++y)
      for (int64_t x = 0; x < W; ++x) {
        const size_t i = size_t(y * W + x);
        const bool inside = y >= 1 && y < 3 && x >= 2 && x < 6;
        EXPECT_EQ(boxed[i], inside ? rgba[4 * i + 1] : layer[i]) << x << "," << y;
      }
  }
  EXPECT_FALSE(mask::IsGrey(std::vector<uint8_t>{9, 9, 9, 1, 9, 8, 9, 255}));
  EXPECT_TRUE(mask::IsGrey(std::vector<uint8_t>{9, 9, 9, 1, 5, 5}));  // a trailing part pixel is not a pixel
}
