// Combining an advanced plate: two model plates (folders of layer images, as quorvex-slice writes
// them) with cure times of 8 and 12 s, so every layer gives two images (both models, and the 12 s
// model alone). Timed side by side in one run, one thread each, over the same layers:
//  - plain: every source layer decoded whole, merged pixel by pixel and encoded (how combining
//    worked before it read layers as runs);
//  - runs: generateCombinedLayer, as advanced plates are combined now.
// Then the whole GenerateAdvancedPlateLocally on the worker balance (wall time), and a check that
// every image of the two ways has the same pixels.
//
//   bench_advanced DIR_A DIR_B LAYERS [REPEATS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mlog/mlog.h"
#include "plate/plate.h"
#include "profile/profile.h"
#include "renderer/img/img.h"
#include "slicer/advanced/advanced.h"

namespace fs = std::filesystem;
using namespace qv;
using renderer::image::Image;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The images of layer L the way combining worked before: whole images, merged pixel by pixel.
bool plainLayer(const std::string& out, int64_t L, const slicer::advanced::Groups& groups,
                const std::map<int64_t, std::string>& dirs, int& images) {
  const size_t G = groups.size();
  for (size_t k = 0; k < G; ++k) {
    Image image;
    bool have = false;
    for (int64_t id : groups[k]) {
      auto loaded = renderer::img::LoadPix(dirs.at(id) + "/" + std::to_string(L) + ".png");
      if (!loaded.ok()) continue;
      if (!have) {
        image = std::move(loaded.value);
        have = true;
      } else if (slicer::advanced::mergeLayers(image, loaded.value)) {
        return false;
      }
    }
    std::string suffix;
    if (k + 1 != G) suffix.append("-").append(std::to_string(G - k - 1));
    if (!have) continue;
    if (renderer::img::SaveToPngFile(out + "/" + std::to_string(L) + suffix + ".png", image)) return false;
    ++images;
  }
  return true;
}

bool samePixels(const std::string& a, const std::string& b) {
  auto x = renderer::img::LoadPix(a), y = renderer::img::LoadPix(b);
  if (!x.ok() || !y.ok() || x.value.width != y.value.width || x.value.height != y.value.height) return false;
  for (int64_t r = 0; r < x.value.height; ++r) {
    const uint8_t *p = x.value.row(r), *q = y.value.row(r);
    for (int64_t c = 0; c < x.value.width; ++c)
      if (std::memcmp(p + 4 * c, q + 4 * c, 3) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_advanced DIR_A DIR_B LAYERS [REPEATS]\n");
    return 2;
  }
  const int64_t layers = std::stoll(argv[3]);
  mlog::Log.errSink = [](const std::string&) {};  // a line per image: kept in the log, not printed
  const int repeats = argc > 4 ? std::max(1, std::stoi(argv[4])) : 3;
  const fs::path work = fs::temp_directory_path() / ("qv-bench-advanced-" + std::to_string(::getpid()));
  fs::create_directories(work / "plain");
  fs::create_directories(work / "runs");
  fs::create_directories(work / "plate");

  const float cures[2] = {8, 12};
  std::map<int64_t, std::string> dirs;
  std::vector<int64_t> ids;
  for (int i = 0; i < 2; ++i) {
    profile::Struct prof;
    prof.ProfileID = 11 + i;
    prof.CureTime = cures[i];
    profile::Profiles.push_back(prof);
    plate::PlateStruct p;
    p.PlateID = 2 + i;
    p.ProfileID = prof.ProfileID;
    p.LayersCount = layers;
    p.CustomDir = fs::absolute(argv[1 + i]).string();
    plate::Plates.List.push_back(p);
    dirs[p.PlateID] = p.CustomDir;
    ids.push_back(p.PlateID);
  }
  const auto c = slicer::advanced::getCureTimes(ids);
  const auto groups = slicer::advanced::groupCureTimes(c.cure, c.sorted);

  // One thread each, alternating, best of the repeats.
  double plainBest = 1e30, runsBest = 1e30;
  int images = 0;
  for (int r = 0; r < repeats; ++r) {
    images = 0;
    double t0 = now();
    for (int64_t L = 1; L <= layers; ++L) {
      if (!plainLayer((work / "plain").string(), L, groups, dirs, images)) {
        std::fprintf(stderr, "plain combining failed at layer %lld\n", static_cast<long long>(L));
        return 1;
      }
    }
    plainBest = std::min(plainBest, now() - t0);
    t0 = now();
    for (int64_t L = 1; L <= layers; ++L) {
      if (Error e = slicer::advanced::generateCombinedLayer((work / "runs").string(), L, groups, dirs)) {
        std::fprintf(stderr, "combining failed: %s\n", e.message().c_str());
        return 1;
      }
    }
    runsBest = std::min(runsBest, now() - t0);
  }

  plate::PlateStruct plate;
  plate.CustomDir = (work / "plate").string();
  double t0 = now();
  if (Error e = slicer::advanced::GenerateAdvancedPlateLocally(plate, ids, 11)) {
    std::fprintf(stderr, "advanced plate failed: %s\n", e.message().c_str());
    return 1;
  }
  const double whole = now() - t0;

  int same = 0, checked = 0;
  for (const auto& e : fs::directory_iterator(work / "plain")) {
    const std::string name = e.path().filename().string();
    ++checked;
    if (samePixels(e.path().string(), (work / "runs" / name).string()) &&
        samePixels(e.path().string(), (work / "plate" / name).string()))
      ++same;
  }
  std::printf(
      "layers=%lld images=%d plain_ms_per_image=%.2f runs_ms_per_image=%.2f ratio=%.1fx "
      "plate_wall_s=%.3f plate_ms_per_image=%.2f same_pixels=%d/%d\n",
      static_cast<long long>(layers), images, plainBest * 1000 / images, runsBest * 1000 / images,
      plainBest / runsBest, whole, whole * 1000 / images, same, checked);
  fs::remove_all(work);
  return same == checked && checked == images ? 0 : 1;
}
