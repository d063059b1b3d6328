/*
 * Judges a received plate archive without unpacking it to disk. One pass over the ZIP directory
 * notes where plate.json lies and which numbered images exist. The layer count read from
 * plate.json is then held against those numbers, and last the first 24 bytes of the images are
 * read for their type and size. The first failed check ends the work with its reason in Problem,
 * so fields filled in before it keep their values while Valid stays false.
 */
#include "check.h"

#include <zip.h>

#include <charconv>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "output/names.h"
#include "setting/record.h"

namespace qv::tools::sim {

namespace {

struct PlateHead {
  int64_t LayersCount = 0;
  static constexpr auto Fields() {
    return std::tuple{setting::Field("LayersCount", &PlateHead::LayersCount)};
  }
};

constexpr zip_uint64_t kMaxPlateJSON = 16u << 20;

// Discards instead of closing, so nothing is ever written back to the archive.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Reads up to `max` bytes of entry `index`.
bool readEntry(zip_t* z, zip_uint64_t index, zip_uint64_t max, std::string& out) {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, index, 0));
  if (!f) return false;
  // The buffer takes its full size up front. An entry longer than `max` is cut there and still
  // counts as read, which lets the image check fetch just a header.
  out.assign(static_cast<size_t>(max), '\0');
  zip_int64_t got = 0;
  while (static_cast<zip_uint64_t>(got) < max) {
    zip_int64_t n = zip_fread(f.get(), out.data() + got, max - static_cast<zip_uint64_t>(got));
    if (n < 0) return false;
    if (n == 0) break;
    got += n;
  }
  out.resize(static_cast<size_t>(got));
  return true;
}

// Needs four bytes from `at` on. The uint8_t casts keep bytes of 0x80 and above from being
// sign-extended: 00 00 0F 00 gives 3840.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// "<n>.png" with n a decimal number without leading zeros → n; otherwise 0.
int64_t layerNumber(const std::string& name) {
  return output::LayerNumberOf(name);
}

}  // namespace

PlateCheck CheckPlate(const std::string& archive, int64_t width, int64_t height) {
  PlateCheck c;
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    c.Problem = std::string("not a readable ZIP archive: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return c;
  }
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  std::set<int64_t> layers;
  std::vector<std::pair<int64_t, zip_uint64_t>> images;
  bool havePlate = false;
  zip_uint64_t plateIndex = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* n = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!n) continue;
    std::string name(n);
    if (name == "plate.json") {
      havePlate = true;
      plateIndex = static_cast<zip_uint64_t>(i);
    } else if (name == "info.json") {
      c.HasInfo = true;
    } else if (int64_t layer = layerNumber(name); layer > 0) {
      layers.insert(layer);
      images.emplace_back(layer, static_cast<zip_uint64_t>(i));
    }
  }
  // Counts distinct numbers, while `images` keeps every matching entry, so repeated names are all
  // checked.
  c.Images = static_cast<int64_t>(layers.size());
  if (!havePlate) {
    c.Problem = "plate.json is missing";
    return c;
  }
  std::string text;
  PlateHead head;
  if (!readEntry(z.get(), plateIndex, kMaxPlateJSON, text)) {
    c.Problem = "plate.json cannot be read";
    return c;
  }
  if (Error e = setting::FromJSON(text, head)) {
    c.Problem = "plate.json does not decode: " + e.message();
    return c;
  }
  c.LayersCount = head.LayersCount;
  if (head.LayersCount <= 0) {
    c.Problem = "plate.json has no layers";
    return c;
  }
  // Distinct positive numbers that are n in count and n at most must be 1 to n: with 3 layers,
  // images 1, 2 and 4 fail on the last. Equal counts above 0 also mean `layers` is not empty when
  // rbegin is read.
  if (c.Images != head.LayersCount || *layers.rbegin() != head.LayersCount) {
    c.Problem = "plate.json says " + std::to_string(head.LayersCount) + " layers, the archive holds " +
                std::to_string(c.Images) + " layer images" +
                (layers.empty() ? std::string() : " (last " + std::to_string(*layers.rbegin()) + ".png)");
    return c;
  }
  for (const auto& [layer, index] : images) {
    std::string png;
    // The 24 bytes are the signature (8), the chunk length (4), "IHDR" (4), then width at 16 and
    // height at 20.
    if (!readEntry(z.get(), index, 24, png) || png.size() < 24 ||
        png.compare(0, 8, "\x89PNG\r\n\x1a\n", 8) != 0 || png.compare(12, 4, "IHDR") != 0) {
      c.Problem = std::to_string(layer) + ".png is not a PNG image";
      return c;
    }
    int64_t w = be32(png, 16), h = be32(png, 20);
    if (width > 0 && height > 0 && (w != width || h != height)) {
      c.Problem = std::to_string(layer) + ".png is " + std::to_string(w) + " x " + std::to_string(h) +
                  " pixels, the printer's display " + std::to_string(width) + " x " + std::to_string(height);
      return c;
    }
  }
  c.Valid = true;
  return c;
}

}  // namespace qv::tools::sim
