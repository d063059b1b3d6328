// The printer files a job writes (GOO, SL1), with layers handed over out of order from several threads,
// read back by the test readers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "printfile/goofile.h"
#include "printfile/sl1file.h"
#include "tests/printfile/goo_reader.h"
#include "tests/printfile/sl1_reader.h"

namespace fs = std::filesystem;

namespace qv::printfile {
namespace {

using renderer::image::Image;

// A directory of its own for each test, removed with all its contents when the test ends, also
// after a failed ASSERT, which returns from the test body.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/printfile-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Counts whatever lies directly in the directory, under any name, so the tests also notice
  // leftover temporary files.
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(path_), {})); }

 private:
  std::string path_;
};

// Layer n of a w × h test job: a grey disc whose radius grows with n, on black.
Image testLayer(int64_t n, int64_t w, int64_t h) {
  Image img = renderer::image::New(renderer::image::Model::Gray, w, h);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      // The edge is a ramp one pixel wide: for n = 1 a distance of 3 gives 255, 3.5 gives 127 and
      // 4 gives 0. That puts grey values into the layers, and since the disc differs for each n,
      // two swapped layers would fail the pixel comparison.
      const double d = std::hypot(x - w / 2.0, y - h / 2.0);
      img.row(y)[x] =
          static_cast<uint8_t>(std::clamp((3.0 + static_cast<double>(n) - d) * 255.0, 0.0, 255.0));
    }
  return img;
}

// Bottom and normal layers differ in exposure, lift and retract values, so a test can tell from a
// layer's numbers which set was applied. Layers 1 to 3 are the bottom ones.
printers::Plan testPlan() {
  printers::Plan p;
  p.LayerMm = 0.05;
  p.BottomLayers = 3;
  p.Bottom.Exposure = 30;
  p.Bottom.LiftDistance = 7, p.Bottom.LiftSpeed = 70, p.Bottom.RetractDistance = 7,
  p.Bottom.RetractSpeed = 210;
  p.Normal.Exposure = 2.5;
  p.Normal.LiftDistance = 5, p.Normal.LiftSpeed = 80, p.Normal.RetractDistance = 5,
  p.Normal.RetractSpeed = 150;
  p.Normal.WaitBeforeCure = 1;
  p.Normal.LightPWM = 200;
  return p;
}

// Hands layers 1 … count to `put` from four threads, in no particular order.
void fromThreads(int64_t count, const std::function<Error(int64_t)>& put) {
  // The shared counter gives each index to exactly one thread, so `put` runs once per layer but on
  // several threads at a time. The join at the end means all calls have returned when this
  // function does.
  std::atomic<int64_t> next{0};
  std::vector<std::thread> crew;
  for (int t = 0; t < 4; ++t)
    crew.emplace_back([&] {
      // With count = 12 the indices 0, 1, 2 … become layers 12, 11, 10 … down to 1. Each thread
      // stops at the first index that is not below count.
      for (int64_t i; (i = next++) < count;) {
        const int64_t layer = count - i;  // last first: every layer waits for the ones below it
        const Error e = put(layer);
        // A failure is recorded and the thread carries on with the next layer.
        EXPECT_FALSE(e) << e.message();
      }
    });
  for (auto& t : crew) t.join();
}

// A file that cannot be opened gives an empty vector, which the GOO reader then refuses for its
// missing magic tag.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes twelve layers from four threads, then checks three things in the file read back: header
// values derived from the settings, pixels in layer order, and the change from bottom to normal
// settings after layer 3.
TEST(GooFile, LayersFromManyThreadsLandInOrderWithTheirSettings) {
  TempDir dir;
  constexpr int64_t w = 90, h = 50, layers = 12;
  GooSettings s;
  s.Path = dir.file("job.goo");
  s.Width = w, s.Height = h, s.XUm = 19, s.YUm = 24, s.BuildHeight = 260, s.XMirror = true;
  s.Plan = testPlan();
  s.PrinterName = "Elegoo Saturn 3 Ultra";
  auto file = GooFile::Create(s);
  ASSERT_TRUE(file.ok()) << file.err.message();
  std::vector<Image> images;
  for (int64_t n = 1; n <= layers; ++n) images.push_back(testLayer(n, w, h));
  // `images` is complete before the threads start and is not changed afterwards, so they can read
  // it without a lock, and the pointers to its elements stay valid.
  fromThreads(layers, [&](int64_t n) {
    return file.value->Layer(n, {&images[static_cast<size_t>(n - 1)], w, h, 0, 0, {}, nullptr});
  });
  ASSERT_FALSE(file.value->Finish({layers, 4321, 2.5, 2.75, 0.125}));
  // After a successful Finish the job must exist under its final name alone.
  EXPECT_FALSE(fs::exists(s.Path + ".partial"));

  qv::tests::goo::File f;
  std::string problem;
  ASSERT_TRUE(qv::tests::goo::Read(readFile(s.Path), true, f, problem)) << problem;
  const auto& num = f.header.numbers;
  EXPECT_EQ(num.at("Total layers"), layers);
  EXPECT_EQ(num.at("X resolution"), w);
  EXPECT_EQ(num.at("Y resolution"), h);
  EXPECT_EQ(num.at("X mirror"), 1);
  // The platform size is pixels times pitch in millimetres: 90 × 19 µm = 1.71 mm and 50 × 24 µm =
  // 1.2 mm.
  EXPECT_FLOAT_EQ(num.at("X size of platform"), 90 * 0.019f);
  EXPECT_FLOAT_EQ(num.at("Y size of platform"), 50 * 0.024f);
  EXPECT_EQ(num.at("Printing time"), 4321);
  // Finish was given 2.5 and the header holds 1000 times that.
  EXPECT_FLOAT_EQ(num.at("Total volume"), 2500);
  EXPECT_EQ(num.at("Bottom layers"), 3);
  EXPECT_EQ(num.at("Light PWM"), 200);
  ASSERT_EQ(f.layers.size(), static_cast<size_t>(layers));
  for (int64_t n = 1; n <= layers; ++n) {
    const auto& l = f.layers[static_cast<size_t>(n - 1)];
    const Image& want = images[static_cast<size_t>(n - 1)];
    EXPECT_EQ(l.pixels, want.pix) << "layer " << n;
    // Heights count from 1, so the first layer sits at 0.05 and the twelfth at 0.6.
    EXPECT_FLOAT_EQ(l.numbers.at("Layer position Z"), static_cast<float>(n * 0.05)) << n;
    EXPECT_EQ(l.numbers.at("Layer exposure time"), n <= 3 ? 30 : 2.5) << n;
    EXPECT_EQ(l.numbers.at("Lift distance"), n <= 3 ? 7 : 5) << n;
    // The plan's WaitBeforeCure of 1, set for normal layers only, comes back as the wait after the
    // retract.
    EXPECT_EQ(l.numbers.at("After retract time"), n <= 3 ? 0 : 1) << n;
  }
}

// Finish is told there are 3 layers each time. It must fail when layers are absent and when there
// is one too many, and the directory must be empty afterwards.
TEST(GooFile, AMissingOrStrayLayerFailsAndLeavesNothing) {
  TempDir dir;
  const Image img = testLayer(1, 8, 8);
  GooSettings s;
  s.Path = dir.file("job.goo");
  s.Width = 8, s.Height = 8;
  s.Plan = testPlan();
  for (int64_t written : {2, 4}) {
    auto file = GooFile::Create(s);
    ASSERT_TRUE(file.ok());
    for (int64_t n = 1; n <= written; ++n) {
      // With written = 2 only layer 1 is handed over, as layer 2 is skipped; with written = 4 all
      // of 1 to 4 are, one more than Finish expects.
      if (n != 2 || written == 4) {
        ASSERT_FALSE(file.value->Layer(n, {&img, 8, 8, 0, 0, {}, nullptr}));
      }
    }
    const Error e = file.value->Finish({3, 0, 0, 0, 0});
    EXPECT_TRUE(e) << "written " << written;
    // The writer is destroyed before the count, so the check covers what remains once it has let
    // go of its files.
    file.value.reset();
    EXPECT_EQ(dir.entries(), 0u) << "a failed file leaves nothing";
  }
  // A layer of another size, and a display the header cannot hold.
  auto file = GooFile::Create(s);
  // The layer is given as 8 × 9 for a display of 8 × 8.
  EXPECT_TRUE(file.value->Layer(1, {&img, 8, 9, 0, 0, {}, nullptr}));
  // The resolution fields have two bytes and end at 65535, so 70000 has to be refused at Create.
  s.Width = 70000;
  EXPECT_FALSE(GooFile::Create(s).ok());
}

Image thumb(int64_t w, int64_t h) {
  Image img = renderer::image::New(renderer::image::Model::NRGBA, w, h);
  // Starts at the first alpha byte and steps over two pixels of four bytes, so every second pixel
  // becomes opaque (bytes 3, 11, 19 …).
  for (size_t i = 3; i < img.pix.size(); i += 8) img.pix[i] = 255;
  return img;
}

// The fixture is PrusaSlicer 2.5's archive of our gear for the SL1's display
// (tests/data/printfile/make-prusaslicer-sl1.sh).
const char* const fixture = QV_TEST_DATA_DIR "/printfile/prusaslicer-gear.sl1";

// Takes the layers decoded from the fixture, writes them with Sl1File and reads the result with
// the same reader. Pixels, layer names and the set of config keys must match; the config values
// are compared with what this test put in.
TEST(Sl1File, PrusaSlicersLayersWrittenAgainReadTheSameAndSoDoTheKeys) {
  qv::tests::sl1::Archive theirs;
  std::string problem;
  ASSERT_TRUE(qv::tests::sl1::Read(fixture, true, theirs, problem)) << problem;
  ASSERT_FALSE(theirs.layers.empty());
  const auto& first = theirs.layers.front();
  TempDir dir;
  Sl1Settings s;
  s.Path = dir.file("gear.sl1");
  s.PrinterModel = "SL1";
  s.PrinterProfile = "Original Prusa SL1";
  s.Width = first.width, s.Height = first.height, s.XUm = s.YUm = 47.25;
  s.Portrait = true, s.MirrorX = true;
  s.BuildHeight = 150;
  s.Plan = testPlan();
  s.Plan.FadeLayers = 10;
  s.Thumbnail400x400 = thumb(400, 400);
  s.Thumbnail800x480 = thumb(800, 480);
  s.SoftwareVersion = "0.1.0";
  auto file = Sl1File::Create(s);
  ASSERT_TRUE(file.ok()) << file.err.message();
  std::vector<Image> images;
  for (const auto& l : theirs.layers) {
    Image img = renderer::image::New(renderer::image::Model::Gray, l.width, l.height);
    // The reader has libpng store `grey` as packed rows of one byte per pixel, the same layout as
    // a Gray image's `pix`.
    img.pix = l.grey;
    images.push_back(std::move(img));
  }
  const int64_t count = static_cast<int64_t>(images.size());
  fromThreads(count, [&](int64_t n) {
    const Image& img = images[static_cast<size_t>(n - 1)];
    return file.value->Layer(n, {&img, img.width, img.height, 0, 0, {}, nullptr});
  });
  ASSERT_FALSE(file.value->Finish({count, 475, 0.011, count, 0}));

  qv::tests::sl1::Archive ours;
  ASSERT_TRUE(qv::tests::sl1::Read(s.Path, true, ours, problem)) << problem;
  // Both maps are sorted by key, so this compares which keys exist and not their order in
  // config.ini.
  std::vector<std::string> theirKeys, ourKeys;
  for (const auto& [k, v] : theirs.config) theirKeys.push_back(k);
  for (const auto& [k, v] : ours.config) ourKeys.push_back(k);
  EXPECT_EQ(ourKeys, theirKeys);
  EXPECT_EQ(ours.config.at("printerModel"), "SL1");
  // The expected jobDir is the file name gear.sl1 without its extension.
  EXPECT_EQ(ours.config.at("jobDir"), "gear");
  EXPECT_EQ(ours.config.at("numFade"), "10");
  EXPECT_EQ(ours.config.at("expTime"), "2.5");
  EXPECT_EQ(ours.config.at("printTime"), "475.000000");
  // These keys describe the printer and its display, which the settings above copy from the
  // fixture's SL1, so here the values must be equal too.
  for (const char* key : {"display_pixels_x", "display_pixels_y", "display_width", "display_height",
                          "display_orientation", "display_mirror_x", "display_mirror_y", "printer_model"})
    EXPECT_EQ(ours.prusaslicer.at(key), theirs.prusaslicer.at(key)) << key;
  ASSERT_EQ(ours.layers.size(), theirs.layers.size());
  for (size_t i = 0; i < ours.layers.size(); ++i) {
    EXPECT_EQ(ours.layers[i].name, theirs.layers[i].name);
    EXPECT_EQ(ours.layers[i].colourType, 0) << "8-bit greyscale";
    EXPECT_EQ(ours.layers[i].bitDepth, 8);
    EXPECT_EQ(ours.layers[i].grey, theirs.layers[i].grey) << ours.layers[i].name;
  }
  // Sorted by name, 400x400 comes before 800x480. The sizes come from the PNG headers, as the
  // reader does not decode thumbnails.
  ASSERT_EQ(ours.thumbnails.size(), 2u);
  EXPECT_EQ(ours.thumbnails[0].name, "thumbnail/thumbnail400x400.png");
  EXPECT_EQ(ours.thumbnails[0].width, 400u);
  EXPECT_EQ(ours.thumbnails[1].width, 800u);
  EXPECT_EQ(ours.thumbnails[1].height, 480u);
}

TEST(Sl1File, OnlySl1PrintersAndCompleteLayersMakeAnArchive) {
  TempDir dir;
  Sl1Settings s;
  s.Path = dir.file("x.sl1");
  s.PrinterModel = "Saturn";
  s.Width = s.Height = 4;
  EXPECT_FALSE(Sl1File::Create(s).ok());
  s.PrinterModel = "SL1S";
  auto file = Sl1File::Create(s);
  ASSERT_TRUE(file.ok());
  const Image img = testLayer(1, 4, 4);
  // Layer 2 without layer 1 is accepted, because layers may arrive in any order; the gap can only
  // be reported by Finish.
  ASSERT_FALSE(file.value->Layer(2, {&img, 4, 4, 0, 0, {}, nullptr}));
  EXPECT_TRUE(file.value->Finish({2, 0, 0, 0, 0}));
  file.value.reset();
  EXPECT_EQ(dir.entries(), 0u);
}

}  // namespace
}  // namespace qv::printfile
