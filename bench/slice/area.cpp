// bench_slice_area: compares the lit area of every layer of two sliced plates (our ".quorvex" archive
// or plate folder, and a PrusaSlicer ".sl1" archive) with each other and with the exact cross-section
// of the model, and prints the medians on one line.
//
//   bench_slice_area MODEL.stl LAYER_UM PIXEL_UM OURS [PEER.sl1]
//
// Lit area of a layer = sum of grey / 255 × pixel area (the first channel of colour images). The two
// slicers place the model differently on the display and name their layers differently, so only areas
// are compared: our layer n (from 1) is cut half a layer above the model's bottom plus n − 1 layers;
// the peer's layers are matched to ours by the index shift that agrees best with the exact areas.
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "renderer/png/png.h"
#include "tools/meshgen/meshgen.h"

namespace {

using qv::renderer::image::Image;
using qv::renderer::image::Model;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_slice_area: %s\n", msg.c_str());
  std::exit(1);
}

// The leading number of a layer file name ("12.png" → 12; "vase00011.png" → 11), or -1.
long layerIndex(const std::string& name) {
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".png") != 0) return -1;
  size_t end = name.size() - 4, begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(name[begin - 1]))) --begin;
  if (begin == end) return -1;
  return std::stol(name.substr(begin, end - begin));
}

// Sum of grey levels / 255 of one PNG image.
double litPixels(const std::vector<uint8_t>& png) {
  auto img = qv::renderer::png::Decode(png);
  if (!img.ok()) die("cannot decode a layer image: " + img.err.message());
  const Image& im = img.value;
  const int step = qv::renderer::image::BytesPerPixel(im.model);
  if (im.model != Model::Gray && im.model != Model::RGBA && im.model != Model::NRGBA) {
    die(std::string("unexpected layer image kind ") + qv::renderer::image::ModelName(im.model));
  }
  uint64_t sum = 0;
  for (int64_t y = 0; y < im.height; ++y) {
    const uint8_t* row = im.row(y);
    for (int64_t x = 0; x < im.width; ++x) sum += row[x * step];
  }
  return sum / 255.0;
}

// Layer images by index (from the file names), from a ZIP archive or a folder.
std::map<long, std::vector<uint8_t>> readLayers(const std::string& path) {
  std::map<long, std::vector<uint8_t>> out;
  if (std::filesystem::is_directory(path)) {
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      long n = layerIndex(e.path().filename().string());
      if (n < 0) continue;
      std::ifstream f(e.path(), std::ios::binary);
      out[n].assign(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) die("cannot open the archive " + path);
  const zip_int64_t entries = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, i, 0, &st) != 0) die("cannot read the archive " + path);
    long n = layerIndex(st.name);
    if (n < 0) continue;
    std::vector<uint8_t> data(st.size);
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (!f || zip_fread(f, data.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      die("cannot read " + std::string(st.name) + " from " + path);
    }
    zip_fclose(f);
    out[n] = std::move(data);
  }
  zip_close(z);
  return out;
}

// Lit area (mm²) of each layer in index order, decoded on two threads.
std::vector<double> litAreas(const std::string& path, double pixelMM) {
  auto layers = readLayers(path);
  std::vector<const std::vector<uint8_t>*> files;
  for (const auto& [n, data] : layers) files.push_back(&data);
  std::vector<double> areas(files.size());
  auto work = [&](size_t from, size_t step) {
    for (size_t i = from; i < files.size(); i += step) areas[i] = litPixels(*files[i]) * pixelMM * pixelMM;
  };
  std::thread other(work, 1, 2);
  work(0, 2);
  other.join();
  return areas;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Compare {
  double relative = NAN;  // median |a − b| / b, in percent, over layers where b > 0
  double absolute = NAN;  // median |a − b| in mm²
};

// a[i + shift] against b[i].
Compare compare(const std::vector<double>& a, const std::vector<double>& b, long shift) {
  std::vector<double> rel, abs;
  for (long i = 0; i < static_cast<long>(b.size()); ++i) {
    long j = i + shift;
    if (j < 0 || j >= static_cast<long>(a.size())) continue;
    abs.push_back(std::fabs(a[j] - b[i]));
    if (b[i] > 0) rel.push_back(std::fabs(a[j] - b[i]) / b[i] * 100);
  }
  return {median(rel), median(abs)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_slice_area MODEL.stl LAYER_UM PIXEL_UM OURS [PEER.sl1]\n");
    return 2;
  }
  auto mesh = qv::meshgen::ReadBinarySTL(argv[1]);
  if (!mesh.ok()) die(mesh.err.message());
  const double layer = std::atof(argv[2]) / 1000, pixel = std::atof(argv[3]) / 1000;
  const auto bounds = mesh.value.Bounds();

  std::vector<double> ours = litAreas(argv[4], pixel), peer;
  if (argc > 5) peer = litAreas(argv[5], pixel);
  // The exact section at the middle of every layer slab, as many as the longer stack.
  const size_t n = std::max(ours.size(), peer.size()) + 2;
  std::vector<double> exact(n);
  for (size_t i = 0; i < n; ++i)
    exact[i] = qv::meshgen::CrossSectionArea(mesh.value, bounds[4] + (i + 0.5) * layer);

  // Volumes in millilitres: the lit areas of the layers times the layer height.
  auto volume = [&](const std::vector<double>& areas, size_t count) {
    double mm3 = 0;
    for (size_t i = 0; i < std::min(count, areas.size()); ++i) mm3 += areas[i] * layer;
    return mm3 / 1000;
  };
  Compare oursExact = compare(ours, exact, 0);
  std::printf("ours_layers=%zu ours_vs_exact_pct=%.4f ours_vs_exact_mm2=%.4f ours_ml=%.4f exact_ml=%.4f",
              ours.size(), oursExact.relative, oursExact.absolute, volume(ours, ours.size()),
              volume(exact, ours.size()));
  if (!peer.empty()) {
    long best = 0;
    Compare peerExact = compare(peer, exact, 0);
    for (long s = -2; s <= 2; ++s) {
      Compare c = compare(peer, exact, s);
      if (c.absolute < peerExact.absolute) peerExact = c, best = s;
    }
    Compare oursPeer = compare(peer, ours, best);
    std::printf(
        " peer_layers=%zu peer_shift=%ld peer_vs_exact_pct=%.4f peer_vs_exact_mm2=%.4f"
        " ours_vs_peer_pct=%.4f ours_vs_peer_mm2=%.4f",
        peer.size(), best, peerExact.relative, peerExact.absolute, oursPeer.relative, oursPeer.absolute);
    const double oursMl = volume(ours, ours.size()), peerMl = volume(peer, peer.size());
    std::printf(" peer_ml=%.4f ours_vs_peer_volume_pct=%.4f", peerMl,
                peerMl > 0 ? (oursMl - peerMl) / peerMl * 100 : 0.0);
  }
  std::printf("\n");
  return 0;
}
