// The plate's 3D preview picture: size and trim of the saved picture, what is drawn, the failure
// cases, and the job's preview step.
#include "slicer/preview/preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../../format/mesh_files.h"
#include "renderer/img/img.h"
#include "renderer/png/png.h"
#include "tools/meshgen/meshgen.h"

namespace fs = std::filesystem;
namespace preview = qv::slicer::preview;
using qv::format::tri::Tri;
using qv::format::tri::Tris;
using qv::format::tri::V;
using qv::format::tri::Vertex;
using qv::meshgen::Mesh;
using qv::renderer::image::Image;
using qv::renderer::image::Model;
using qv::slicer::preview::TrimBox;
using qv::testing::Logged;

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

Tris toTris(const Mesh& m) {
  Tris out;
  for (const auto& f : m.faces) {
    const auto& a = m.verts[f[0]];
    const auto& b = m.verts[f[1]];
    const auto& c = m.verts[f[2]];
    out.push_back({V(a.x, a.y, a.z), V(b.x, b.y, b.z), V(c.x, c.y, c.z)});
  }
  return out;
}

uint8_t alphaAt(const Image& img, int64_t x, int64_t y) {
  return img.row(y)[x * qv::renderer::image::BytesPerPixel(img.model) + 3];
}

class Preview : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::CleanLog(); }

  std::string file(const std::string& name) const { return dir_.File(name); }

  std::string stl(const Mesh& m, const std::string& name = "model.stl") const {
    const std::string p = file(name);
    EXPECT_FALSE(qv::meshgen::WriteBinarySTL(m, p));
    return p;
  }

  // Renders the model file and decodes the picture; nothing when no file was written.
  std::optional<Image> render(const std::string& model) const {
    const std::string out = file("3d.png");
    fs::remove(out);
    preview::Render(model, out);
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    if (!fs::exists(out)) return std::nullopt;
    const std::string bytes = readFile(out);
    EXPECT_EQ(static_cast<uint8_t>(bytes.at(25)), 6) << "colour type: RGBA";
    auto img = qv::renderer::png::Decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(img.ok()) << img.err.message();
    return img.value;
  }

  qv::testing::ScratchDir dir_;
};

}  // namespace

// 200 wide when the crop is more than twice as wide as high, otherwise 100 high; the crop starts at
// the model's first row and column, so the picture touches its top and left edges.
TEST_F(Preview, SizeAndTrimOfThePicture) {
  struct Case {
    const char* name;
    Mesh mesh;
    int64_t width, height;  // 0: in proportion, below the limit
  };
  const Case cases[] = {
      {"cube", qv::meshgen::Box(20, 20, 20), 0, 100},
      {"long flat bar", qv::meshgen::Box(120, 6, 3), 200, 0},
      {"tall column", qv::meshgen::Box(5, 5, 80), 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = render(stl(c.mesh));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->model, Model::NRGBA);
    if (c.width) {
      EXPECT_EQ(img->width, c.width);
    }
    if (c.height) {
      EXPECT_EQ(img->height, c.height);
    }
    if (!c.width) {
      EXPECT_LT(img->width, 200);
    }
    if (!c.height) {
      EXPECT_LT(img->height, 100);
    }
    EXPECT_GT(img->width, 0);
    EXPECT_GT(img->height, 0);
    bool top = false, left = false;
    for (int64_t x = 0; x < img->width; ++x) top = top || alphaAt(*img, x, 0) > 0;
    for (int64_t y = 0; y < img->height; ++y) left = left || alphaAt(*img, 0, y) > 0;
    EXPECT_TRUE(top);
    EXPECT_TRUE(left);
  }
  // A box seen from above at an angle narrows towards the back and the bottom: every corner of its
  // picture is background, and the model inside is opaque.
  auto cube = render(stl(qv::meshgen::Box(20, 20, 20)));
  ASSERT_TRUE(cube);
  for (int64_t x : {int64_t{0}, cube->width - 1}) {
    for (int64_t y : {int64_t{0}, cube->height - 1}) EXPECT_EQ(alphaAt(*cube, x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(alphaAt(*cube, cube->width / 2, cube->height / 2), 255);
}

// The crop is shrunk to the picture's size by any ratio (0.6 to 0.9 made the packaged resizer abort
// the process) or enlarged: a uniform crop stays exactly uniform, colours are weighed by alpha (the
// transparent background does not darken the model's edge), and transparency stays transparent.
TEST(PreviewShrink, AnyRatioOfSizes) {
  const qv::renderer::RGBA colour{0x00, 0xA4, 0x78, 0xFF};
  // Crops wider than 2 : 1 come out 200 wide, the others 100 high.
  std::vector<std::pair<int64_t, int64_t>> crops;
  for (int64_t w :
       {223, 230, 235, 240, 247, 250, 256, 263, 270, 285, 294, 300, 312, 320, 333, 400, 500, 799, 150, 50, 7})
    crops.push_back({w, std::max<int64_t>(1, w / 3)});
  for (int64_t h : {112, 115, 118, 122, 125, 130, 136, 140, 150, 156, 160, 166, 200, 399, 60, 10})
    crops.push_back({std::max<int64_t>(1, h * 3 / 2), h});
  for (const auto& [w, h] : crops) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    const TrimBox box{0, h, 0, w};
    // Uniform and opaque: every pixel keeps the colour exactly.
    Image full = qv::renderer::image::New(Model::NRGBA, w + 1, h + 1);
    for (size_t i = 0; i < full.pix.size(); i += 4) std::memcpy(&full.pix[i], &colour, 4);
    auto same = preview::CropAndShrink(full, box);
    ASSERT_TRUE(same.ok()) << same.err.message();
    if (w > 2 * h) {
      EXPECT_EQ(same.value.width, 200);
    } else {
      EXPECT_EQ(same.value.height, 100);
    }
    for (size_t i = 0; i < same.value.pix.size(); i += 4)
      ASSERT_EQ(std::memcmp(&same.value.pix[i], &colour, 4), 0) << i / 4;
    // The model on the left half, background on the right: the model keeps its colour up to its edge.
    Image half = qv::renderer::image::New(Model::NRGBA, w + 1, h + 1);
    for (int64_t y = 0; y <= h; ++y) {
      for (int64_t x = 0; x < (w + 1) / 2; ++x) std::memcpy(half.row(y) + 4 * x, &colour, 4);
    }
    auto shrunk = preview::CropAndShrink(half, box);
    ASSERT_TRUE(shrunk.ok());
    const Image& small = shrunk.value;
    for (int64_t y = 0; y < small.height; ++y) {
      for (int64_t x = 0; x < small.width; ++x) {
        const uint8_t* p = small.row(y) + 4 * x;
        if (p[3] == 0) continue;
        ASSERT_EQ(std::memcmp(p, &colour, 3), 0) << x << "," << y;
      }
    }
    if (w >= 4 && small.width >= 4) {
      EXPECT_EQ(small.row(0)[3], 255);
      EXPECT_EQ(small.row(0)[4 * (small.width - 1) + 3], 0);
    }
  }
}

// Bars tilted about X, whose crops the packaged resizer could not shrink, give their picture.
TEST_F(Preview, TiltedBarsGiveTheirPicture) {
  for (double degrees : {15.0, 20.0, 25.0, 30.0, 35.0}) {
    for (double side : {5.0, 12.0, 20.0}) {
      SCOPED_TRACE(std::to_string(side) + " mm bar tilted " + std::to_string(degrees) + " degrees");
      Mesh bar = qv::meshgen::Box(side, side, 60);
      const double a = degrees * M_PI / 180;
      for (auto& v : bar.verts) {
        const double y = v.y, z = v.z;
        v.y = y * std::cos(a) - z * std::sin(a);
        v.z = y * std::sin(a) + z * std::cos(a);
      }
      // Some of them fill their crop: the picture may be saved without an alpha channel.
      const std::string out = file("bar.png");
      fs::remove(out);
      preview::Render(stl(bar), out);
      const std::string bytes = readFile(out);
      auto img = qv::renderer::png::Decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
      ASSERT_TRUE(img.ok()) << img.err.message();
      EXPECT_TRUE(img.value.width == 200 || img.value.height == 100)
          << img.value.width << " x " << img.value.height;
    }
  }
}

TEST_F(Preview, SupersampledBuffersAndThreads) {
  const Tris vase = toTris(qv::meshgen::Vase(30, 60, 20));
  const Image one = preview::Draw(vase, 1);
  EXPECT_EQ(one.width, 800);
  EXPECT_EQ(one.height, 400);
  EXPECT_EQ(one.model, Model::NRGBA);
  // Coverage is whole pixels: every pixel is background or fully opaque model.
  int64_t opaque = 0;
  for (int64_t y = 0; y < one.height; ++y) {
    for (int64_t x = 0; x < one.width; ++x) {
      const uint8_t a = alphaAt(one, x, y);
      ASSERT_TRUE(a == 0 || a == 255);
      opaque += a == 255;
    }
  }
  EXPECT_GT(opaque, 800 * 400 / 10);
  // The picture does not depend on how many threads draw it.
  EXPECT_EQ(preview::Draw(vase, 3).pix, one.pix);
}

// A closed mesh of many small triangles leaves no background pixel inside its outline: shared edges
// are filled exactly once, without gaps.
TEST_F(Preview, ClosedMeshHasNoPinholes) {
  const Image img = preview::Draw(toTris(qv::meshgen::Blob(50, 200, 100)), 2);
  const int64_t w = img.width, h = img.height;
  std::vector<uint8_t> seen(static_cast<size_t>(w * h), 0);
  std::vector<int64_t> stack;
  auto push = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= w || y >= h || seen[y * w + x] || alphaAt(img, x, y)) return;
    seen[y * w + x] = 1;
    stack.push_back(y * w + x);
  };
  for (int64_t x = 0; x < w; ++x) push(x, 0), push(x, h - 1);
  for (int64_t y = 0; y < h; ++y) push(0, y), push(w - 1, y);
  while (!stack.empty()) {
    const int64_t p = stack.back();
    stack.pop_back();
    push(p % w - 1, p / w), push(p % w + 1, p / w), push(p % w, p / w - 1), push(p % w, p / w + 1);
  }
  int64_t holes = 0, model = 0;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      holes += !alphaAt(img, x, y) && !seen[y * w + x];
      model += alphaAt(img, x, y) != 0;
    }
  }
  EXPECT_GT(model, 1000);
  EXPECT_EQ(holes, 0);
}

TEST_F(Preview, BinaryAndAsciiModelsGiveTheSamePicture) {
  const Mesh vase = qv::meshgen::Vase(30, 48, 16);
  const std::string bin = stl(vase, "vase.stl"), ascii = file("vase-ascii.stl");
  ASSERT_FALSE(qv::meshgen::WriteAsciiSTL(vase, ascii));
  auto a = render(bin);
  auto b = render(ascii);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->width, b->width);
  EXPECT_EQ(a->pix, b->pix);
}

// Coordinates that are not numbers: the reader refuses such a file (the loading failure is logged,
// no picture), and triangles handed to the drawing directly are left out instead of spoiling the fit.
TEST_F(Preview, NonFiniteTrianglesAreLeftOut) {
  const Tris cube = toTris(qv::meshgen::Box(10, 10, 10));
  Tris damaged = cube;
  damaged.push_back({V(NAN, 0, 0), V(1, 1, 1), V(0, 1, 0)});
  damaged.push_back({V(INFINITY, 0, 0), V(1, 1, 1), V(0, 1, 0)});
  EXPECT_EQ(preview::Draw(damaged, 2).pix, preview::Draw(cube, 2).pix);
  EXPECT_FALSE(render(qv::testing::WriteFile(file("damaged.stl"), qv::testing::BinarySTL(damaged))));
  EXPECT_TRUE(Logged("Loading STL file for 3D preview has been failed"));
}

TEST_F(Preview, UnreadableModelLogsAndWritesNothing) {
  const std::string cases[] = {
      file("missing.stl"),
      qv::testing::WriteFile(file("stray.stl"), "solid x\n vertex 1 2 3\nendsolid x\n"),
  };
  for (const std::string& model : cases) {
    SCOPED_TRACE(model);
    qv::testing::CleanLog();
    EXPECT_FALSE(render(model));
    EXPECT_TRUE(Logged("Loading STL file for 3D preview has been failed"));
    EXPECT_TRUE(Logged("3D Preview"));
  }
}

// Models that show nothing: a Warning and no file, never a crash or an empty picture.
TEST_F(Preview, NothingToShowWritesNothing) {
  struct Case {
    const char* name;
    std::string bytes;
    bool picture;
  };
  const Case cases[] = {
      {"empty ASCII", "solid empty\nendsolid empty\n", false},
      {"no triangles", qv::testing::BinarySTL({}), false},
      {"all points equal", qv::testing::BinarySTL({{V(3, 3, 3), V(3, 3, 3), V(3, 3, 3)}}), false},
      {"only a back face", qv::testing::BinarySTL({{V(0, 0, 0), V(0, 10, 0), V(10, 0, 0)}}), false},
      {"a flat square facing up",
       qv::testing::BinarySTL(
           {{V(0, 0, 0), V(10, 0, 0), V(10, 10, 0)}, {V(0, 0, 0), V(10, 10, 0), V(0, 10, 0)}}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::CleanLog();
    auto img = render(qv::testing::WriteFile(file("m.stl"), c.bytes));
    EXPECT_EQ(img.has_value(), c.picture);
    if (!c.picture) {
      EXPECT_TRUE(Logged("3D preview has not been generated"));
    }
    if (c.picture) {
      EXPECT_EQ(img->width, 200);  // seen from above at an angle: a wide band
    }
  }
}

TEST_F(Preview, TerminateStopsDrawingAndRenderClearsIt) {
  const Tris cube = toTris(qv::meshgen::Box(10, 10, 10));
  preview::Terminate = true;
  EXPECT_TRUE(preview::Draw(cube, 2).empty());
  EXPECT_TRUE(render(stl(qv::meshgen::Box(10, 10, 10))));  // Render starts by clearing the flag
  EXPECT_FALSE(preview::Terminate);
}

// Faces meeting at less than 30 degrees share a smoothed normal; sharper edges keep their faces'.
TEST_F(Preview, NormalsSmoothedBelowThirtyDegrees) {
  const float pi = static_cast<float>(M_PI);
  for (float degrees : {10.0f, 29.0f, 31.0f, 90.0f}) {
    SCOPED_TRACE(degrees);
    // Two triangles hinged on the X axis: one flat, one tilted up by `degrees`; and a degenerate
    // triangle at the shared corner, which takes no part.
    const float a = degrees * pi / 180;
    const Tris tris = {{V(0, 0, 0), V(0, -1, 0), V(1, 0, 0)},
                       {V(0, 0, 0), V(1, 0, 0), V(0, std::cos(a), std::sin(a))},
                       {V(0, 0, 0), V(0, 0, 0), V(1, 0, 0)}};
    const auto n = preview::SmoothNormals(tris, preview::smoothingAngle);
    ASSERT_EQ(n.Index.size(), 9u);
    const Vertex flat = V(0, 0, 1), tilted = V(0, -std::sin(a), std::cos(a));
    const Vertex mid = flat.Add(tilted).Normalize();
    const Vertex want0 = degrees < 30 ? mid : flat;
    const Vertex want3 = degrees < 30 ? mid : tilted;
    EXPECT_NEAR(n.Of(0).Dot(want0), 1, 1e-5);  // the shared corner (0, 0, 0), seen from each face
    EXPECT_NEAR(n.Of(3).Dot(want3), 1, 1e-5);
    EXPECT_NEAR(n.Of(1).Dot(flat), 1, 1e-5);  // a corner of one face only
    EXPECT_EQ(n.Of(6), Vertex{});
  }
  // A point shared by many faces: the apex of a fine cone (steep sides, 45 degree slope) and the
  // centre of a flat fan. Every corner gets a unit normal close to its own face's.
  Tris tris;
  const int k = 400;
  for (int i = 0; i < k; ++i) {
    const float t0 = 2 * pi * i / k, t1 = 2 * pi * (i + 1) / k;
    tris.push_back({V(0, 0, 1), V(std::cos(t0), std::sin(t0), 0), V(std::cos(t1), std::sin(t1), 0)});
    tris.push_back(
        {V(5, 5, 0), V(5 + std::cos(t0), 5 + std::sin(t0), 0), V(5 + std::cos(t1), 5 + std::sin(t1), 0)});
  }
  const auto n = preview::SmoothNormals(tris, preview::smoothingAngle);
  for (size_t i = 0; i < tris.size() * 3; ++i) {
    const Vertex face = tris[i / 3].Normal();
    ASSERT_NEAR(n.Of(i).Length(), 1, 1e-4) << i;
    ASSERT_GT(n.Of(i).Dot(face), std::cos(preview::smoothingAngle) - 0.01f) << i;
  }
}

// The shading and the camera: a small gear against a kept picture (QV_UPDATE_GOLDEN=1 rewrites it
// after a deliberate change; look at the new picture before committing it).
TEST_F(Preview, GoldenGear) {
  const std::string golden = std::string(QV_TEST_DATA_DIR) + "/slicer/preview/gear.png";
  auto img = render(stl(qv::meshgen::Gear(14, 20, 6, 8)));
  ASSERT_TRUE(img);
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    ASSERT_FALSE(qv::renderer::img::SavePNG(golden, *img));
  }
  const std::string bytes = readFile(golden);
  auto want = qv::renderer::png::Decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(want.ok()) << want.err.message();
  ASSERT_EQ(img->width, want.value.width);
  ASSERT_EQ(img->height, want.value.height);
  ASSERT_EQ(want.value.model, Model::NRGBA);
  int worst = 0;
  int64_t off = 0;
  for (size_t i = 0; i < img->pix.size(); ++i) {
    const int d = std::abs(int(img->pix[i]) - int(want.value.pix[i]));
    worst = std::max(worst, d);
    off += d > 2;
  }
  EXPECT_LE(worst, 24);                                         // nothing moved
  EXPECT_LE(off, static_cast<int64_t>(img->pix.size()) / 200);  // and little changed at all
}

// The job's step: only STL jobs that ask for it, and an existing picture is kept.
TEST_F(Preview, JobStep) {
  const std::string model = stl(qv::meshgen::Box(10, 10, 10));
  struct Case {
    const char* name;
    bool generate;
    const char* type;
    bool existing;
    bool made;
  };
  const Case cases[] = {
      {"stl, asked", true, "stl", false, true},
      {"stl, not asked", false, "stl", false, false},
      {"obj", true, "obj", false, false},
      {"picture already there", true, "stl", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::CleanLog();
    const std::string folder =
        file(std::string("plate-") + c.type + std::to_string(c.generate) + std::to_string(c.existing));
    fs::create_directories(folder);
    if (c.existing) qv::testing::WriteFile(folder + "/3d.png", "kept");
    preview::generate3DPreview(c.generate, c.type, folder, preview::LoadMesh(model).value);
    const std::string bytes = readFile(folder + "/3d.png");
    if (c.existing) {
      EXPECT_EQ(bytes, "kept");
    }
    EXPECT_EQ(c.made, bytes.size() > 8 && bytes.compare(1, 3, "PNG") == 0);
    EXPECT_EQ(c.made, Logged("Generating plate 3D preview"));
  }
}
