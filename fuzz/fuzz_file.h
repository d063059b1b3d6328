// Helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "format/options.h"
#include "mlog/mlog.h"
#include "model/model.h"
#include "slicer/layers.h"

namespace qv::fuzz {

// The readers take paths: each input is written to one scratch file of this process.
inline const std::string& ScratchFile(const char* extension) {
  static const std::string path = [extension] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qv-fuzz-" + std::to_string(::getpid()) + extension;
  }();
  return path;
}

inline bool WriteScratch(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Log lines of rejected inputs would flood the output.
inline void QuietLog() {
  static const bool once = [] {
    mlog::Log.errSink = [](const std::string&) {};
    return true;
  }();
  (void)once;
}

// A mesh reader over the input as a file: the job's reading and preparing, the record's measuring and
// reading. `extension` is ".stl" or ".obj".
template <class Record>
int FuzzMeshReader(const uint8_t* data, size_t size, const char* extension) {
  QuietLog();
  const std::string& path = ScratchFile(extension);
  if (!WriteScratch(path, data, size)) return 0;
  format::Options o;
  o.File = path;
  o.Thickness = 50;
  o.XRes = o.YRes = 50;
  o.PWidth = 200;
  o.PHeight = 100;
  // The job's one reading of the model and the slicer's preparation of its mesh, then the record's
  // own steps.
  auto model = model::Read(path, extension + 1);
  if (model.ok()) {
    format::Results r;
    r.Boundry = std::make_shared<base::Boundries>(model.value.Bounds);
    r.XPixelSize = r.YPixelSize = 0.001 * o.XRes;
    (void)slicer::Process(o, r, model.value.Triangles, "STL");
  }
  Record record(o);
  record.Info();
  if (!record.Load(path, o.XRes, o.YRes)) (void)record.Parse(0, 1e9f);
  record.FileClose();
  return 0;
}

}  // namespace qv::fuzz
