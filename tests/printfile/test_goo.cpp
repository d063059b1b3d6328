// The GOO writer's pieces read back by the test reader (tests/printfile/goo_reader.h), which follows
// the format's description rather than our writer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "printfile/goo.h"
#include "tests/printfile/goo_reader.h"

namespace qv::printfile::goo {
namespace {

namespace reader = qv::tests::goo;

// A whole file of the given layers (each width × height grey values) around `h`.
std::vector<uint8_t> fileOf(Header h, const std::vector<std::vector<uint8_t>>& layers, int64_t width) {
  // The count is taken from `layers`, whatever the caller's header says, because the reader
  // expects exactly that many layers before the end marker.
  h.LayerCount = static_cast<uint32_t>(layers.size());
  auto head = EncodeHeader(h);
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
  EXPECT_TRUE(head.ok()) << head.err.message();
  std::vector<uint8_t> out = head.value;
  for (size_t i = 0; i < layers.size(); ++i) {
    LayerEncoder enc;
    // Feeds the encoder one row at a time. Each layer's size must be a multiple of `width`, or the
    // last row would reach past its data.
    for (size_t at = 0; at < layers[i].size(); at += static_cast<size_t>(width))
      enc.AddRow(RunsOfRow({layers[i].data() + at, static_cast<size_t>(width)}));
    LayerDefinition d;
    // Heights start at one layer thickness: 0.05 for the first layer, 0.1 for the second.
    d.PositionZ = 0.05f * static_cast<float>(i + 1);
    d.ExposureTime = 2.5f;
    AppendLayer(out, d, enc.Finish());
  }
  out.insert(out.end(), Ending.begin(), Ending.end());
  return out;
}

// Sets the resolution alone; the other fields keep their defaults. The reader multiplies these two
// numbers to get the pixels it demands of each layer.
Header smallHeader(uint16_t w, uint16_t h) {
  Header head;
  head.XResolution = w;
  head.YResolution = h;
  return head;
}

// Records a failure when the reader refuses the bytes but still returns what it got, so a caller
// that indexes into the layers has to check their number first.
reader::File readBack(const std::vector<uint8_t>& bytes, bool decode = true) {
  reader::File f;
  std::string problem;
  EXPECT_TRUE(reader::Read(bytes, decode, f, problem)) << problem;
  return f;
}

// Sets the header fields mostly to different values, so that two fields written in each other's
// place would show. There are no layers, so the file is just the header and the 11-byte end
// marker.
TEST(GooHeader, EveryFieldReadsBackAtItsPlace) {
  Header h = smallHeader(11520, 5120);
  h.SoftwareInfo = "Quorvex";
  h.SoftwareVersion = "0.1.0";
  h.FileTime = "2027-01-02 03:04:05";
  h.PrinterName = "Elegoo Saturn 3 Ultra";
  h.PrinterType = "MSLA";
  h.ProfileName = "Standard resin";
  h.AntiAliasingLevel = 8;
  h.XMirror = true;
  h.XSize = 218.88f, h.YSize = 122.88f, h.ZSize = 260;
  h.LayerThickness = 0.05f;
  h.ExposureTime = 2.5f;
  h.BottomExposureTime = 30;
  h.BottomLayers = 5;
  // The three waits read back as before lift, after lift and after retract: the normal ones are 1,
  // 0 and 2.5.
  h.BottomWaits = {3, 0, 3};
  h.NormalWaits = {1, 0, 2.5f};
  // The eight numbers are distance and speed of lift, second lift, retract and second retract. The
  // file groups them differently, with each bottom pair in front of its normal one.
  h.BottomMoves = {7, 70, 0, 0, 7, 210, 0, 0};
  h.NormalMoves = {5, 80, 2, 30, 5, 150, 1, 40};
  h.BottomLightPWM = 200;
  h.LightPWM = 255;
  h.AdvanceMode = true;
  h.PrintingTime = 9660;
  h.TotalVolume = 26960;
  h.TotalWeight = 29.66f;
  h.TotalPrice = 1.35f;
  h.PriceUnit = "€";
  h.TransitionLayers = 3;
  h.SmallPreview.assign(116 * 116, 0xf800);
  h.BigPreview.assign(290 * 290, 0x07e0);
  const std::vector<uint8_t> bytes = fileOf(h, {}, 11520);
  ASSERT_EQ(bytes.size(), 0x2FB95u + 11);
  const reader::File f = readBack(bytes);
  const reader::Header& r = f.header;
  EXPECT_EQ(r.version, "V3.0");
  EXPECT_EQ(r.software, "Quorvex");
  EXPECT_EQ(r.softwareVersion, "0.1.0");
  EXPECT_EQ(r.fileTime, "2027-01-02 03:04:05");
  EXPECT_EQ(r.printerName, "Elegoo Saturn 3 Ultra");
  EXPECT_EQ(r.printerType, "MSLA");
  EXPECT_EQ(r.profileName, "Standard resin");
  EXPECT_EQ(r.priceUnit, "€");
  EXPECT_EQ(r.smallPreview, h.SmallPreview);
  EXPECT_EQ(r.bigPreview, h.BigPreview);
  // Values such as 218.88f stay float literals: the file stores 32-bit floats, and widening the
  // same float gives the same double, so exact equality works. The test never sets the exposure
  // delay mode or the grey scale level; their 1 comes from the writer.
  const std::pair<const char*, double> expected[] = {
      {"Anti-aliasing level", 8},
      {"Total layers", 0},
      {"X resolution", 11520},
      {"Y resolution", 5120},
      {"X mirror", 1},
      {"Y mirror", 0},
      {"X size of platform", 218.88f},
      {"Y size of platform", 122.88f},
      {"Z size of platform", 260},
      {"Layer thickness", 0.05f},
      {"Common exposure time", 2.5},
      {"Exposure delay mode", 1},
      {"Bottom before lift time", 3},
      {"Bottom after retract time", 3},
      {"Before lift time", 1},
      {"After retract time", 2.5},
      {"Bottom exposure time", 30},
      {"Bottom layers", 5},
      {"Bottom lift distance", 7},
      {"Bottom lift speed", 70},
      {"Lift distance", 5},
      {"Lift speed", 80},
      {"Bottom retract distance", 7},
      {"Bottom retract speed", 210},
      {"Retract distance", 5},
      {"Retract speed", 150},
      {"Second lift distance", 2},
      {"Second lift speed", 30},
      {"Second retract distance", 1},
      {"Second retract speed", 40},
      {"Bottom light PWM", 200},
      {"Light PWM", 255},
      {"Advance mode", 1},
      {"Printing time", 9660},
      {"Total volume", 26960},
      {"Total weight", 29.66f},
      {"Total price", 1.35f},
      {"Gray scale level", 1},
      {"Transition layers", 3},
      {"Offset of LayerContent", 0x2FB95},
  };
  for (const auto& [name, value] : expected) {
    // Checked first so that a missing field is reported by name, where at() would throw.
    ASSERT_TRUE(r.numbers.count(name)) << name;
    EXPECT_EQ(r.numbers.at(name), value) << name;
  }
}

TEST(GooHeader, LongTextsAreCutToTheirFieldAndBadPreviewsRefused) {
  Header h = smallHeader(4, 4);
  h.PrinterName = std::string(40, 'x');
  h.ProfileName = std::string(30, 'a') + "é";  // the two-byte character does not fit whole
  const reader::File f = readBack(fileOf(h, {}, 4));
  // The field has 32 bytes and keeps one for the closing zero, so 31 of the 40 letters remain.
  EXPECT_EQ(f.header.printerName, std::string(31, 'x'));
  // 30 letters leave room for one more byte, but é needs two in UTF-8; it is dropped whole and not
  // cut in half.
  EXPECT_EQ(f.header.profileName, std::string(30, 'a'));

  // 100 pixels are not the 116 × 116 = 13456 of the small preview, and the message has to say
  // which preview is wrong.
  h.SmallPreview.assign(100, 0);
  const auto bad = EncodeHeader(h);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.err.message().find("small"), std::string::npos);
}

// The chunk examples of the format's description, byte for byte.
TEST(GooLayer, ChunksAreTheDescriptionsExamples) {
  struct Case {
    uint8_t value;
    uint64_t length;
    std::vector<uint8_t> chunk;
  };
  // In the first case 0x3f stands for black, three more length bytes and low length bits 0xf, so
  // the length is 0x555657 << 4 | 0xf = 0x555657f. The grey case has its value byte 0xaa before
  // the length bytes. A length of up to 15, like the 5, needs no further byte.
  const Case cases[] = {
      {0x00, 0x555657f, {0x3f, 0x55, 0x56, 0x57}},
      {0xaa, 0xbbcc155, {0x75, 0xaa, 0xbb, 0xcc, 0x15}},
      {0x00, 0x5, {0x05}},
      {0xff, 0xccbbaa1 & 0xfffffff, {0xf1, 0xcc, 0xbb, 0xaa}},
      {0xff, 0x12, {0xd2, 0x01}},
  };
  for (const Case& c : cases) {
    LayerEncoder enc;
    enc.Add(c.value, c.length);
    const std::vector<uint8_t> data = enc.Finish();
    // Rebuilds the expected layer data by hand: 0x55, the chunk, then the inverted sum of the
    // chunk's bytes alone. For the chunk 0x05 that is 0x55 0x05 0xfa.
    std::vector<uint8_t> want = {0x55};
    want.insert(want.end(), c.chunk.begin(), c.chunk.end());
    uint8_t sum = 0;
    for (uint8_t b : c.chunk) sum = static_cast<uint8_t>(sum + b);
    want.push_back(static_cast<uint8_t>(~sum));
    EXPECT_EQ(data, want) << "value " << int{c.value} << " length " << c.length;
  }
}

// Layers of every kind of content decode to exactly their pixels, checksum and framing checked.
TEST(GooLayer, LayersDecodeToTheirPixels) {
  constexpr int64_t w = 37, h = 23;
  // The fixed seed makes the random layer the same in each run.
  std::mt19937 rng(7);
  // Builds one layer row by row from fill(x, y), called in the order in which the pixels are
  // stored.
  auto layer = [&](auto fill) {
    std::vector<uint8_t> px(static_cast<size_t>(w * h));
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) px[static_cast<size_t>(y * w + x)] = fill(x, y);
    return px;
  };
  // In the x * 7 layer neighbours differ by 7, within the 15 a difference chunk can express, until
  // the value falls from 252 to 0 at the row's end. The last layer has 15 × 37 = 555 pixels of 100
  // and then 8 × 37 = 296 of 101: just one grey step apart, yet too long for a difference chunk's
  // single length byte.
  const std::vector<std::vector<uint8_t>> layers = {
      layer([](int64_t, int64_t) { return uint8_t{0}; }),
      layer([](int64_t, int64_t) { return uint8_t{255}; }),
      layer([](int64_t x, int64_t y) {
        // A white disc of radius 8 around (18, 11), with hard edges.
        return uint8_t((x - 18) * (x - 18) + (y - 11) * (y - 11) < 64 ? 255 : 0);
      }),
      // an anti-aliased edge: small steps (differences) and large ones
      layer([](int64_t x, int64_t) { return uint8_t(std::min<int64_t>(255, x * 7)); }),
      layer([](int64_t x, int64_t y) { return uint8_t((x + y) % 3 == 0 ? 128 + (x % 16) : (y % 2) * 255); }),
      layer([&](int64_t, int64_t) { return uint8_t(rng()); }),
      // long grey runs (more than 255 pixels cannot be a difference chunk)
      layer([](int64_t, int64_t y) { return uint8_t(y < 15 ? 100 : 101); }),
  };
  const reader::File f = readBack(fileOf(smallHeader(w, h), layers, w));
  // An ASSERT, because the loop below indexes f.layers by the same numbers.
  ASSERT_EQ(f.layers.size(), layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(f.layers[i].pixels, layers[i]) << "layer " << i + 1;
    EXPECT_FLOAT_EQ(f.layers[i].numbers.at("Layer position Z"), 0.05f * static_cast<float>(i + 1));
  }
}

TEST(GooLayer, ARunLongerThanOneChunkCanSayIsSplit) {
  // 16384 × 16400 pixels of black: more than the 28 bits of one chunk's length.
  const uint64_t count = 16384ull * 16400ull;
  ASSERT_GT(count, MaxChunkRun);
  LayerEncoder enc;
  // The run goes straight to the encoder, so the test needs no buffer of that many pixels.
  enc.Add(0, count);
  EXPECT_EQ(enc.Pixels(), count);
  Header h = smallHeader(16384, 16400);
  // fileOf would set the count, but this file is put together by hand.
  h.LayerCount = 1;
  std::vector<uint8_t> bytes = EncodeHeader(h).value;
  AppendLayer(bytes, {}, enc.Finish());
  bytes.insert(bytes.end(), Ending.begin(), Ending.end());
  // Without decoding, as this layer is above the reader's limit of 2^28 stored pixels; the runs
  // are still added up and compared with the resolution.
  const reader::File f = readBack(bytes, false);
  ASSERT_EQ(f.layers.size(), 1u);
  // The lead byte, a chunk of the longest run (four bytes), one of the 262145 pixels left (three), the
  // checksum.
  EXPECT_EQ(f.layers[0].dataSize, 1u + 4 + 3 + 1);
}

TEST(GooReader, FindsBrokenChecksumsAndFraming) {
  // One layer of 16 white pixels, small enough that the places to damage can be counted from the
  // end of the file.
  const std::vector<uint8_t> good = fileOf(smallHeader(8, 2), {std::vector<uint8_t>(16, 255)}, 8);
  struct Case {
    const char* what;
    size_t at;  // byte changed, counted from the end
    const char* problem;
  };
  // From the end come 11 bytes of end marker, 2 of delimiter and then the checksum, which is
  // therefore byte 14 from the end. Byte 12 is the delimiter's second half, turned from 0x0a into
  // 0x0b.
  const Case cases[] = {
      {"checksum", 11 + 2 + 1, "checksum"},
      {"end marker", 1, "end marker"},
      {"delimiter after the data", 11 + 1, "delimiter"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[bad.size() - c.at] ^= 0x01;
    reader::File f;
    std::string problem;
    EXPECT_FALSE(reader::Read(bad, true, f, problem)) << c.what;
    // Looking for the word in the message shows that the intended check failed and not another one
    // on the way there.
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
  }
}

TEST(GooPreview, RGB565TakesTheTopBitsAndShowsTheBackgroundThroughTransparency) {
  renderer::image::Image pic = renderer::image::New(renderer::image::Model::NRGBA, 3, 1);
  const uint8_t px[12] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 0};  // red, green, clear
  std::memcpy(pic.pix.data(), px, 12);
  const std::vector<uint16_t> out = ToRGB565(pic, {0, 0, 255, 255});
  // RGB565 has 5 bits of red, 6 of green and 5 of blue: full red is 31 << 11 = 0xf800, full green
  // 63 << 5 = 0x07e0 and full blue 31 = 0x001f.
  EXPECT_EQ(out, (std::vector<uint16_t>{0xf800, 0x07e0, 0x001f}));
}

}  // namespace
}  // namespace qv::printfile::goo
