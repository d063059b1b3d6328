// The OBJ slicer record and its reading half: vertex positions and faces of a Wavefront OBJ file into
// the slicer's triangle list, and the model's bounds and layer count.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "format/driver/driver.h"
#include "format/options.h"
#include "format/reader.h"
#include "format/stl/stl.h"
#include "format/tri/tri.h"
#include "renderer/bounds.h"

namespace qv::format::obj {

using Polygon = stl::Polygon;

struct OBJ {
  format::Options& Options;  // the job's settings and flags; owned by the job
  Reader r;                  // read position over the file opened by Load (owns the file)
  tri::Tris Tris;            // the mesh, each triangle with its lowest vertex first
  uint32_t triCount = 0;     // number of triangles in Tris after Parse
  std::vector<Polygon> drawStore;
  driver::Job job;  // the layer workers of SliceRender; last, so it drains them before the mesh goes

  explicit OBJ(format::Options& options) : Options(options) {}

  // Slices the whole file into "<OutputPath>/<layer>.png" (see format/driver/driver.h). Returns
  // (completed, Options.LayerCount); completed is false when the job was killed or failed, and
  // SliceError() then names the failure (empty for a kill).
  std::pair<bool, int64_t> SliceRender();
  // Why the last SliceRender failed; empty when it completed or was killed.
  Error SliceError() const { return job.Failure(); }
  // Prepares the mesh read by the last Parse: sorted by lowest Z, duplicates removed, placement
  // offsets computed into the options.
  Error Process();

  // Sets the pixel sizes (mm per pixel) from the resolutions (microns) and opens path for Parse.
  Error Load(const std::string& path, double xRes, double yRes);
  // Reads every vertex and face of the loaded file. A face of n vertices becomes the fan of n − 2
  // triangles (1, k, k+1); references may be relative (−1 is the last vertex read so far). Fails,
  // naming the line, on a vertex with fewer than three coordinates, a face with fewer than three
  // references, a reference that names no vertex read so far, an I/O error, or a mesh of more than
  // 4,294,967,295 triangles. The heights do not filter.
  Error Parse(float startLevel, float endLevel);
  // Measures the file named by the options (every vertex that Parse reads): stores fresh bounds in
  // Options.Boundry and the layer count in Options.LayerCount, and returns the bounds.
  std::shared_ptr<renderer::Boundries> Info();
  void FileClose() { r.Close(); }
  const std::string& FilePath() const { return Options.File; }

  void Pause() { Options.Pause(); }
  void Resume() { Options.Resume(); }
  void PauseEnforce() const { Options.PauseEnforce(); }
  void Kill() { Options.Kill(); }
  bool IsKilled() const { return Options.IsKilled(); }
};

}  // namespace qv::format::obj
