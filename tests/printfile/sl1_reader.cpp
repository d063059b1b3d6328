/*
 * Reads an SL1 archive entry by entry into an Archive, using libzip for the container and libpng
 * for the pictures. Read loads each entry whole through readEntry, then passes the two ini files
 * to parseIni and the .png files to decodePng; other entries are only listed by name. Pictures are
 * sorted once the loop is done, because the archive may hold them in another order. CuredVolume
 * works on the grey values, so it needs an archive read with `decode` true.
 */
#include "tests/printfile/sl1_reader.h"

#include <png.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

namespace qv::tests::sl1 {

namespace {

std::map<std::string, std::string> parseIni(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Splits at the first " = ", so a value may contain another one. Lines without it are skipped,
    // and a repeated key keeps its last value.
    const size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    m[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return m;
}

bool readEntry(zip_t* z, zip_uint64_t i, std::vector<uint8_t>& out) {
  zip_stat_t st;
  // The size limit of 1 GiB is tested before the buffer is allocated from the size the archive
  // states.
  if (zip_stat_index(z, i, 0, &st) != 0 || st.size > (uint64_t{1} << 30)) return false;
  zip_file_t* f = zip_fopen_index(z, i, 0);
  if (!f) return false;
  out.resize(st.size);
  const zip_int64_t n = zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  // A short read and libzip's -1 for an error both differ from the expected size.
  return n == static_cast<zip_int64_t>(st.size);
}

bool decodePng(const std::vector<uint8_t>& file, bool decode, Image& img, std::string& problem) {
  // 33 bytes are the 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4 CRC),
  // so the fixed offsets up to 25 below are in range.
  if (file.size() < 33 || std::memcmp(file.data(), "\x89PNG\r\n\x1a\n", 8) != 0) {
    problem = img.name + " is not a PNG file";
    return false;
  }
  // The IHDR chunk: width, height, bit depth, colour type.
  auto be32 = [&](size_t at) {
    return uint32_t(file[at]) << 24 | uint32_t(file[at + 1]) << 16 | uint32_t(file[at + 2]) << 8 |
           file[at + 3];
  };
  img.width = be32(16);
  img.height = be32(20);
  img.bitDepth = file[24];
  img.colourType = file[25];
  // Depth and colour type were taken from the raw header because libpng converts to 8-bit grey
  // below, which would hide what the file really holds.
  if (!decode) return true;
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, file.data(), file.size())) {
    problem = img.name + ": " + p.message;
    return false;
  }
  p.format = PNG_FORMAT_GRAY;
  img.grey.resize(PNG_IMAGE_SIZE(p));
  if (!png_image_finish_read(&p, nullptr, img.grey.data(), 0, nullptr)) {
    problem = img.name + ": " + p.message;
    return false;
  }
  return true;
}

}  // namespace

bool Read(const std::string& path, bool decode, Archive& out, std::string& problem) {
  out = Archive{};
  int err = 0;
  std::unique_ptr<zip_t, int (*)(zip_t*)> z(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err),
                                            zip_close);
  if (!z) {
    problem = "libzip cannot open " + path + " (error " + std::to_string(err) + ")";
    return false;
  }
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    out.entries.push_back(name);
    std::vector<uint8_t> bytes;
    if (!readEntry(z.get(), static_cast<zip_uint64_t>(i), bytes)) {
      problem = "cannot read the entry " + name;
      return false;
    }
    if (name == "config.ini" || name == "prusaslicer.ini") {
      (name == "config.ini" ? out.config : out.prusaslicer) =
          parseIni(std::string(bytes.begin(), bytes.end()));
      continue;
    }
    if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
    Image img;
    img.name = name;
    // Thumbnails get their header fields only, and `grey` stays empty. Any other .png counts as a
    // layer; its name is not compared with jobDir.
    const bool thumb = name.rfind("thumbnail/", 0) == 0;
    if (!decodePng(bytes, decode && !thumb, img, problem)) return false;
    (thumb ? out.thumbnails : out.layers).push_back(std::move(img));
  }
  auto byName = [](const Image& a, const Image& b) { return a.name < b.name; };
  std::sort(out.layers.begin(), out.layers.end(), byName);
  std::sort(out.thumbnails.begin(), out.thumbnails.end(), byName);
  if (!out.config.count("jobDir")) {
    problem = "config.ini has no jobDir";
    return false;
  }
  return true;
}

double CuredVolume(const Archive& a, double pixelMm2, double layerMm) {
  // Grey 255 counts as one lit pixel and 51 as 0.2; those two at 0.01 mm² and 0.05 mm give 1.2 ×
  // 0.01 × 0.05 = 0.0006 mm³.
  double lit = 0;
  for (const Image& l : a.layers)
    for (uint8_t v : l.grey) lit += v / 255.0;
  return lit * pixelMm2 * layerMm;
}

}  // namespace qv::tests::sl1
