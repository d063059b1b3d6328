// The output seam: the names of a plate's layer files, a layer's runs whatever form the pipeline
// holds it in, and the plate folder's files (the same bytes from a layer's pixels as from its runs).
#include "output/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "output/folder.h"
#include "renderer/img/img.h"

namespace fs = std::filesystem;
namespace png = qv::renderer::png;
namespace image = qv::renderer::image;
using qv::output::Layer;

namespace {

TEST(LayerNames, NamesAndNumbersOfLayerFiles) {
  EXPECT_EQ(qv::output::LayerFileName(1), "1.png");
  EXPECT_EQ(qv::output::LayerFileName(12, 0), "12.png");
  EXPECT_EQ(qv::output::LayerFileName(12, 2), "12-2.png");
  EXPECT_EQ(qv::output::LayerPath("/p", 7), "/p/7.png");
  const std::pair<const char*, int64_t> names[] = {
      {"1.png", 1},   {"120.png", 120},  {"0.png", 0},
      {"012.png", 0}, {"12-1.png", 0},   {"-1.png", 0},
      {".png", 0},    {"12.PNG", 0},     {"12png", 0},
      {"3d.png", 0},  {"12.png.tmp", 0}, {"99999999999999999999.png", 0},  // beyond any layer number
  };
  for (const auto& [name, n] : names) EXPECT_EQ(qv::output::LayerNumberOf(name), n) << name;
}

// A layer-like picture: a background, a band of material with grey edges, and (for `noisy`) pixels
// that change at every column.
image::Image picture(int64_t w, int64_t h, bool paletted, bool noisy) {
  image::Image img;
  img.width = w, img.height = h;
  img.model = paletted ? image::Model::Paletted : image::Model::RGBA;
  img.stride = paletted ? w : 4 * w;
  img.pix.assign(static_cast<size_t>(img.stride * h), 0);
  if (paletted) {
    img.palette.resize(256);
    for (int v = 0; v < 256; ++v) img.palette[static_cast<size_t>(v)] = {uint8_t(v), uint8_t(v), 0, 255};
  }
  std::mt19937 rng(5);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t v = x > w / 4 && x < 3 * w / 4 && y > 2 && y < h - 3 ? 255 : x == w / 4 ? 128 : 10;
      if (noisy && y == h / 2) v = static_cast<uint8_t>(rng());
      if (paletted) {
        img.row(y)[x] = v;
      } else {
        uint8_t* p = img.row(y) + 4 * x;
        p[0] = v, p[1] = static_cast<uint8_t>(v / 2), p[2] = 7,
        p[3] = static_cast<uint8_t>(x);  // alpha varies
      }
    }
  return img;
}

// The layer a window of `img` stands for: the window's pixels where it lies, the uniform colour
// elsewhere.
image::Image wholeOf(const image::Image& win, const png::Window& w, const png::UniformRows& u) {
  image::Image out = image::NewRGBA(w.Width, w.Height);
  for (int64_t y = 0; y < w.Height; ++y)
    for (int64_t x = 0; x < w.Width; ++x) {
      uint8_t* p = out.row(y) + 4 * x;
      const bool inside = x >= w.X && x < w.X + win.width && y >= w.Y && y < w.Y + win.height;
      const bool known = y < u.From || y >= u.To || (u.Right > u.Left && (x < u.Left || x >= u.Right));
      if (inside && !known) {
        const image::Color64 c = win.At(x - w.X, y - w.Y);
        p[0] = uint8_t(c.R >> 8), p[1] = uint8_t(c.G >> 8), p[2] = uint8_t(c.B >> 8);
      } else {
        p[0] = u.R, p[1] = u.G, p[2] = u.B;
      }
      p[3] = 255;
    }
  return out;
}

// RunsOf gives the runs of the pixels the layer file holds, for every form the pipeline hands a
// layer in: whole or windowed, RGBA or one byte per pixel, with rows and columns known uniform.
TEST(RunsOf, ThePixelsTheLayerFileHolds) {
  const int64_t W = 70, H = 40;
  for (bool paletted : {false, true}) {
    for (bool noisy : {false, true}) {
      struct Case {
        const char* name;
        bool window;
        png::UniformRows uniform;
      } cases[] = {
          {"whole", false, {0, H, 10, 10, paletted ? uint8_t(0) : uint8_t(7), 0, 0}},
          {"whole, rows known", false, {2, 30, 10, paletted ? uint8_t(10) : uint8_t(5), 0, 0, 0}},
          {"window", true, {0, H, 10, 10, 0, 0, 0}},
          {"window, rows and columns known", true, {5, 20, 10, 10, 0, 12, 40}},
      };
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (paletted ? ", one byte" : ", RGBA") + (noisy ? ", noisy" : ""));
        image::Image pix = c.window ? picture(30, 25, paletted, noisy) : picture(W, H, paletted, noisy);
        const png::Window window{10, 6, W, H};
        Layer l;
        l.Number = 3, l.Width = W, l.Height = H;
        l.Pixels = &pix;
        l.Window = c.window ? &window : nullptr;
        l.Uniform = &c.uniform;
        const png::RunImage got = qv::output::RunsOf(l);
        const image::Image want = wholeOf(pix, c.window ? window : png::Window{0, 0, W, H}, c.uniform);
        const png::RunImage runs = png::RunsOf(want);
        ASSERT_EQ(got.starts, runs.starts);
        EXPECT_TRUE(got.runs == runs.runs);
        // A layer handed as runs comes back as it is.
        Layer asRuns;
        asRuns.Runs = &got;
        EXPECT_TRUE(qv::output::RunsOf(asRuns).runs == got.runs);
      }
    }
  }
}

// The plate folder writes a layer's PNG file with the same bytes whether it gets the pixels or the
// runs, and names it as the names say.
TEST(PlateFolder, SameFileFromPixelsAndFromRuns) {
  const fs::path dir = fs::temp_directory_path() / ("qv-output-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const image::Image pix = picture(64, 48, true, true);
  const png::UniformRows u{3, 45, 10, 10, 0, 0, 0};
  Layer l;
  l.Number = 5, l.Width = 64, l.Height = 48;
  l.Pixels = &pix;
  l.Uniform = &u;
  qv::output::PlateFolder a((dir / "a").string()), b((dir / "b").string());
  ASSERT_FALSE(a.Write(l));
  const png::RunImage runs = qv::output::RunsOf(l);
  Layer r;
  r.Number = 5, r.Width = 64, r.Height = 48;
  r.Runs = &runs;
  ASSERT_FALSE(b.Write(r));
  auto bytes = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string fromPixels = bytes(dir / "a" / "5.png");
  EXPECT_GT(fromPixels.size(), 8u);
  EXPECT_EQ(fromPixels, bytes(dir / "b" / "5.png"));
  auto back = qv::renderer::img::LoadRuns((dir / "a" / "5.png").string());
  ASSERT_TRUE(back.ok()) << back.err.message();
  EXPECT_TRUE(back.value.runs == runs.runs);
  // A folder that is not there: the failure is the write's, named.
  qv::output::PlateFolder missing((dir / "none").string());
  const qv::Error e = missing.Write(l);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("5.png"), std::string::npos) << e.message();
  fs::remove_all(dir);
}

}  // namespace
