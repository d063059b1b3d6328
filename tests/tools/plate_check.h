// Checks shared by the tests that slice whole models: a finished plate folder against the exact
// cross-sections of the generated mesh, and unpacking a plate archive.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/area.h"
#include "plate/plate.h"
#include "renderer/png/png.h"
#include "setting/setting.h"
#include "tools/meshgen/meshgen.h"

namespace qv::testkit {

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Unpacks every entry of a (flat) archive into `folder`; returns the entry names, empty when the
// archive cannot be read.
inline std::set<std::string> unpackArchive(const std::string& archive, const std::string& folder) {
  std::set<std::string> names;
  int zerr = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
  if (z == nullptr) return names;
  std::filesystem::create_directories(folder);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const std::string name = zip_get_name(z, i, 0);
    names.insert(name);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (f == nullptr) continue;
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    char buf[65536];
    for (zip_int64_t k; (k = zip_fread(f, buf, sizeof buf)) > 0;) out.write(buf, k);
    zip_fclose(f);
  }
  zip_close(z);
  return names;
}

// Checks a finished plate folder of `layers` layers sliced from `mesh` at `layerMM` and `pixelMM`:
// every info.json entry and every layer image's lit area against the exact cross-section.
inline void expectPlate(const std::string& folder, const qv::meshgen::Mesh& mesh, int64_t layers,
                        double layerMM, double pixelMM) {
  qv::plate::PlateStruct plate;
  ASSERT_FALSE(qv::setting::Load(folder + "/plate.json", plate));
  EXPECT_EQ(plate.LayersCount, layers);
  EXPECT_TRUE(plate.Processed);
  std::vector<qv::base::LayerInfo> info;
  ASSERT_FALSE(qv::setting::Load(folder + "/info.json", info));
  ASSERT_EQ(static_cast<int64_t>(info.size()), layers);
  double volume = 0;
  for (int64_t n = 1; n <= layers; ++n) {
    SCOPED_TRACE("layer " + std::to_string(n));
    const double exact = qv::meshgen::CrossSectionArea(mesh, (n - 0.5) * layerMM);
    volume += exact * layerMM / 1000;
    EXPECT_NEAR(info[n - 1].TotalSolidArea, exact, exact * 0.002);
    std::string png = readFile(folder + "/" + std::to_string(n) + ".png");
    auto img = qv::renderer::png::Decode({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
    ASSERT_TRUE(img.ok()) << img.err.message();
    uint64_t sum = 0;
    const int step = qv::renderer::image::BytesPerPixel(img.value.model);
    for (int64_t y = 0; y < img.value.height; ++y) {
      for (int64_t x = 0; x < img.value.width; ++x) sum += img.value.row(y)[x * step];
    }
    EXPECT_NEAR(sum / 255.0 * pixelMM * pixelMM, exact, exact * 0.005);
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + std::to_string(layers + 2) + ".png"));
  EXPECT_NEAR(plate.TotalSolidArea, volume, volume * 0.005);
}

}  // namespace qv::testkit
