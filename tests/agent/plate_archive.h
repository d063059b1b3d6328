// Test helper: writes a small plate archive (plate.json, info.json and black layer images) the way
// the agent packs one, for upload tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "compress/compress.h"
#include "plate/plate.h"
#include "renderer/image/image.h"
#include "renderer/img/img.h"
#include "setting/setting.h"

namespace qv::test {

// Packs a plate of `layers` layer images of width × height pixels (`images` of them written, to
// make plates whose record and images disagree) into `archive`. Returns false on failure.
inline bool WritePlateArchive(const std::string& archive, int64_t layers, int64_t width, int64_t height,
                              int64_t images = -1) {
  namespace fs = std::filesystem;
  if (images < 0) images = layers;
  std::string tmpl = (fs::temp_directory_path() / "qvplateXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  plate::PlateStruct p;
  p.Path = "fixture";
  p.LayersCount = layers;
  bool ok =
      !setting::Save(tmpl + "/plate.json", p) && !setting::Save(tmpl + "/info.json", std::vector<int>{});
  auto img = renderer::image::New(renderer::image::Model::Gray, width, height);
  for (int64_t i = 1; i <= images && ok; ++i)
    ok = !renderer::img::SavePNG(tmpl + "/" + std::to_string(i) + ".png", img);
  ok = ok && !compress::ZipFolders({tmpl}, archive);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return ok;
}

}  // namespace qv::test
