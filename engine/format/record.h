// The state the STL and OBJ reader records share: the options they read, what they find, the open
// file, the mesh.
#pragma once

#include <cstdint>
#include <string>

#include "format/options.h"
#include "format/reader.h"
#include "format/tri/tri.h"

namespace qv::format {

struct ReaderRecord {
  const format::Options& Options;  // File, Thickness and the resolutions are read
  format::Results Results;         // Info stores Boundry and LayerCount; Load and Info the pixel sizes
  Reader r;                        // read position over the file opened by Load (owns the file)
  tri::Tris Tris;                  // the mesh, each triangle with its lowest vertex first
  uint32_t triCount = 0;           // number of triangles in Tris after Parse

  explicit ReaderRecord(const format::Options& options) : Options(options) {}
  ReaderRecord(const ReaderRecord&) = delete;
  ReaderRecord& operator=(const ReaderRecord&) = delete;

  void FileClose() { r.Close(); }
  const std::string& FilePath() const { return Options.File; }
};

}  // namespace qv::format
