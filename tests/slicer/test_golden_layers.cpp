// One plate of every kind of layer the job writes (plain, aliased, dimmed, lens-corrected, masked,
// offset, hollowed, in colour, everything at once), sliced from a small blob, packed as an archive
// and read back: every layer file keeps the layer format (8-bit truecolour, filter None on every row,
// IDAT chunks of at most 32768 bytes, a valid zlib stream), libpng reads the pixels our decoder
// reads, and the pixels of every plate match the recorded digest of that kind. The encoder may write
// other bytes for the same pixels; a change of pixels fails here. QV_UPDATE_GOLDEN=1 rewrites the
// record (tests/data/slicer/golden-layers.txt) after an intended change.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "format/options.h"
#include "mlog/mlog.h"
#include "plate/plate.h"
#include "renderer/distortion/distortion.h"
#include "renderer/png/png.h"
#include "slicer/job.h"
#include "tools/meshgen/meshgen.h"

namespace fs = std::filesystem;
using namespace qv;
using Bytes = std::vector<uint8_t>;

namespace {

const fs::path kRecord = fs::path(QV_TEST_DATA_DIR) / "slicer" / "golden-layers.txt";
constexpr int64_t kWidth = 360, kHeight = 280;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The entries "<n>.png" of an archive, by layer number.
std::map<int64_t, Bytes> layerFiles(const std::string& archive) {
  std::map<int64_t, Bytes> out;
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr) << archive;
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, i, 0);
    const size_t dot = name.find(".png");
    if (dot == std::string::npos || name.find_first_not_of("0123456789") != dot) continue;
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    Bytes b(st.size);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_EQ(zip_fread(f, b.data(), b.size()), zip_int64_t(b.size()));
    zip_fclose(f);
    out[std::stoll(name.substr(0, dot))] = std::move(b);
  }
  zip_close(z);
  return out;
}

// Checks the layer format of one file and returns its red, green and blue bytes as libpng reads them
// (which must be what our decoder reads).
Bytes layerRGB(const Bytes& f) {
  EXPECT_GE(f.size(), 8u + 25u + 12u);
  EXPECT_EQ(std::memcmp(f.data(), renderer::png::Signature.data(), 8), 0);
  // IHDR: the display's size, depth 8, truecolour, no interlacing.
  EXPECT_EQ(be32(&f[16]), uint32_t(kWidth));
  EXPECT_EQ(be32(&f[20]), uint32_t(kHeight));
  EXPECT_EQ((Bytes(f.begin() + 24, f.begin() + 29)), (Bytes{8, 2, 0, 0, 0}));
  Bytes z;
  for (size_t pos = 8; pos + 12 <= f.size();) {
    const uint32_t len = be32(&f[pos]);
    const std::string type(f.begin() + long(pos) + 4, f.begin() + long(pos) + 8);
    if (type == "IDAT") {
      EXPECT_LE(len, 32768u);
      z.insert(z.end(), f.begin() + long(pos) + 8, f.begin() + long(pos) + 8 + len);
    }
    pos += 12 + len;
  }
  // One zlib stream (zlib checks it and its Adler-32) of rows that all start with filter None.
  const size_t rowBytes = 3 * kWidth + 1;
  Bytes raw(rowBytes * kHeight + 1);
  uLongf n = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &n, z.data(), z.size()), Z_OK);
  EXPECT_EQ(n, rowBytes * kHeight);
  for (int64_t y = 0; y < kHeight; ++y) EXPECT_EQ(raw[size_t(y) * rowBytes], 0) << "filter of row " << y;

  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  Bytes rgb;
  if (!png_image_begin_read_from_memory(&im, f.data(), f.size())) {
    ADD_FAILURE() << "libpng: " << im.message;
    return rgb;
  }
  im.format = PNG_FORMAT_RGB;
  rgb.resize(PNG_IMAGE_SIZE(im));
  EXPECT_TRUE(png_image_finish_read(&im, nullptr, rgb.data(), 0, nullptr)) << im.message;
  png_image_free(&im);

  auto ours = renderer::png::Decode(f);
  EXPECT_TRUE(ours.ok()) << ours.err.message();
  if (ours.ok()) {
    bool same = ours.value.width * ours.value.height * 3 == int64_t(rgb.size());
    for (int64_t i = 0; same && i < ours.value.width * ours.value.height; ++i)
      same = std::memcmp(&ours.value.pix[size_t(4 * i)], &rgb[size_t(3 * i)], 3) == 0;
    EXPECT_TRUE(same) << "our decoder reads other pixels than libpng";
  }
  return rgb;
}

struct Kind {
  const char* name;
  void (*set)(format::Options&);
};

// A grey light mask that darkens towards the corners (70 % at the far corner).
Bytes vignette() {
  Bytes m(size_t(kWidth * kHeight * 4));
  for (int64_t y = 0; y < kHeight; ++y)
    for (int64_t x = 0; x < kWidth; ++x) {
      const double d = std::hypot(double(x - kWidth / 2), double(y - kHeight / 2)) /
                       std::hypot(double(kWidth / 2), double(kHeight / 2));
      const uint8_t v = uint8_t(255 - 76 * d * d);
      uint8_t* q = &m[size_t((y * kWidth + x) * 4)];
      q[0] = q[1] = q[2] = v;
      q[3] = 255;
    }
  return m;
}

void dimmed(format::Options& o) {
  o.Dimming = 1;
  o.Wall = 8;
  o.DimAmount = 204;
}
void lens(format::Options& o) {
  o.BarrelFactor = 0.5;
  o.BarrelX = kWidth / 2;
  o.BarrelY = kHeight / 2;
}
void masked(format::Options& o) {
  o.Mask = vignette();
}
void hollowed(format::Options& o) {
  o.Hatching = 2;  // a shell
  o.HatchingOuterWall = 12;
  o.HatchingTopCap = o.HatchingBottomCap = 3;
  o.HatchingGap = 40;
  o.HatchingWall = 4;
}

const Kind kKinds[] = {
    {"plain", [](format::Options&) {}},
    {"aliased", [](format::Options& o) { o.AntiAlias = false; }},
    {"dimmed", dimmed},
    {"dimmed-uniform",
     [](format::Options& o) {
       dimmed(o);
       o.Dimming = 2;
     }},
    {"lens", lens},
    {"lens-off-centre",
     [](format::Options& o) {
       o.BarrelFactor = 1.3;
       o.BarrelX = 40;
       o.BarrelY = kHeight - 30;
     }},
    {"masked", masked},
    {"offset", [](format::Options& o) { o.Offset = 0.1f; }},
    {"hollowed",
     [](format::Options& o) {
       hollowed(o);
       lens(o);
       masked(o);
     }},
    {"lattice",
     [](format::Options& o) {
       hollowed(o);
       o.Hatching = 1;
     }},
    {"colour",  // a fill that is not one channel's value: every correction on full RGBA pixels
     [](format::Options& o) {
       o.FillColor = {230, 120, 40, 255};
       o.BlankColor = {0, 10, 0, 255};
       dimmed(o);
       lens(o);
     }},
    {"all",
     [](format::Options& o) {
       dimmed(o);
       lens(o);
       masked(o);
       o.Offset = 0.1f;
     }},
};

// FNV-1a, 64 bits.
uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

std::map<std::string, std::string> readRecord() {
  std::map<std::string, std::string> r;
  std::ifstream in(kRecord);
  for (std::string name, value; in >> name >> value;) r[name] = value;
  return r;
}

class GoldenLayers : public ::testing::Test {
 protected:
  void SetUp() override {
    mlog::Log.errSink = [](const std::string&) {};
    dir = fs::temp_directory_path() / ("qv-golden-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto blob = meshgen::Blob(6, 64, 32);
    blob.PlaceOnBed();
    ASSERT_FALSE(meshgen::WriteBinarySTL(blob, (dir / "blob.stl").string()));
  }
  void TearDown() override {
    EXPECT_FALSE(renderer::distortion::Calc(0, 0, 0, 0, 0));
    fs::remove_all(dir);
  }

  // Slices the blob with the kind's settings, packs the plate and returns "<layers> <digest>" of
  // the layers read back from the archive.
  std::string sliceAndRead(const Kind& k) {
    format::Options o;
    o.File = (dir / "blob.stl").string();
    o.Type = "stl";
    o.XRes = o.YRes = 50;
    o.Thickness = 200;
    o.PWidth = kWidth;
    o.PHeight = kHeight;
    o.AntiAlias = true;
    o.FillColor = {255, 255, 255, 255};
    o.BlankColor = {0, 0, 0, 255};
    o.DimAmount = 255;
    k.set(o);
    plate::PlateStruct plate;
    plate.CustomDir = (dir / k.name).string();
    fs::create_directories(plate.CustomDir);
    auto done = slicer::SliceIntoPlate(slicer::sliceEngine, o, plate);
    EXPECT_TRUE(done.ok()) << done.err.message();
    auto archive = compress::Folder(plate.CustomDir);
    EXPECT_TRUE(archive.ok()) << archive.err.message();
    if (!archive.ok()) return "";
    const auto files = layerFiles(archive.value);
    fs::remove(archive.value);
    EXPECT_EQ(int64_t(files.size()), done.value.LayersCount);
    uint64_t h = 0xcbf29ce484222325ull;
    int64_t expect = 1;
    for (const auto& [n, f] : files) {
      SCOPED_TRACE("layer " + std::to_string(n));
      EXPECT_EQ(n, expect++);
      const Bytes rgb = layerRGB(f);
      h = fnv(h, rgb.data(), rgb.size());
    }
    std::ostringstream s;
    s << files.size() << ":" << std::hex << h;
    return s.str();
  }

  fs::path dir;
};

}  // namespace

TEST_F(GoldenLayers, EveryKindKeepsItsPixels) {
  const auto record = readRecord();
  std::map<std::string, std::string> now;
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    now[k.name] = sliceAndRead(k);
    if (!std::getenv("QV_UPDATE_GOLDEN")) {
      auto it = record.find(k.name);
      ASSERT_NE(it, record.end()) << "no recorded digest (QV_UPDATE_GOLDEN=1 records one)";
      EXPECT_EQ(now[k.name], it->second) << "the pixels of the " << k.name << " plate changed";
    }
  }
  // The kinds differ from each other: each setting reaches the layers.
  for (const auto& [name, digest] : now) {
    if (name != "plain") {
      EXPECT_NE(digest, now["plain"]) << name;
    }
  }
  if (std::getenv("QV_UPDATE_GOLDEN")) {
    std::ofstream out(kRecord, std::ios::trunc);
    for (const Kind& k : kKinds) out << k.name << " " << now[k.name] << "\n";
  }
}
