// The plate's 3D preview picture ("3d.png"): an STL model seen obliquely from above, shaded in the
// preview green on a transparent background trimmed to the model, small enough for a printer's plate
// list. Drawn at `scale` times the output size by our own rasterizer and shrunk by our own filter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "format/tri/tri.h"
#include "renderer/image/image.h"
#include "slicer/preview/raster.h"

namespace qv::slicer::preview {

inline constexpr int64_t Width = 200;   // output width in pixels
inline constexpr int64_t Height = 100;  // output height in pixels
#if defined(__arm__)
inline constexpr int64_t scale = 3;  // supersampling factor; smaller on 32-bit ARM boards
#else
inline constexpr int64_t scale = 4;  // supersampling factor
#endif

inline const Vertex eye{0, 4, 2};
inline const Vertex center{0, 0, 0};
inline const Vertex up{0, -1, 1};
inline constexpr float fovy = 25;  // degrees, vertical
inline constexpr float near = 1, far = 10;
inline constexpr float smoothingAngle = 0.5235988f;             // 30 degrees: sharper edges stay sharp
inline constexpr renderer::RGBA color{0x00, 0xA4, 0x78, 0xFF};  // "#00A478"
// Unit vector towards the light.
Vertex Light();

// A stretch of the mesh drawn in a colour of its own: the triangles from From on, up to the next
// tint's From. Before the first tint the model colour.
struct Tint {
  size_t From = 0;
  renderer::RGBA Color;
};
// The colours of supports and of the marks where holes are drilled, in a plate's picture.
inline constexpr renderer::RGBA supportColor{0xB9, 0xBC, 0xC0, 0xFF};
inline constexpr renderer::RGBA holeColor{0x22, 0x22, 0x22, 0xFF};

// Rasterizer abort flag: drawing stops at its next check (before each triangle). Render clears it.
extern std::atomic<bool> Terminate;

// Draws the mesh (in the tints' colours) and saves the picture as PNG at outputPath: the steps of
// Render below after the reading.
void Render(format::tri::Tris mesh, const std::string& outputPath, const std::vector<Tint>& tints = {});

// Draws the model in stlPath and saves the picture as PNG at outputPath. Reports nothing to the
// caller: a model that cannot be read is logged (module "3D Preview", Error, "Loading STL file for 3D
// preview has been failed"), an empty model or one outside the view is logged as a Warning and
// writes no file, and any other failure goes to the standard log as "3D preview generator has been
// failed and terminated". The file is written complete or not at all.
void Render(const std::string& stlPath, const std::string& outputPath);

// Whether a job makes the plate's preview: generate is set, type is "stl", the folder has no
// "3d.png" yet and the build is not for 32-bit ARM.
bool PreviewWanted(bool generate, const std::string& type, const std::string& folder);

// The plate preview step of a slicing job: renders the job's mesh (the model as it is sliced, in
// the order it was read) into folder + "/3d.png" when PreviewWanted. Waits for it.
void generate3DPreview(bool generate, const std::string& type, const std::string& folder,
                       format::tri::Tris mesh, const std::vector<Tint>& tints = {});

// ---- the steps of Render ----------------------------------------------------------------------

// Reads an STL file (binary or ASCII) with the slicer's STL reader.
Result<format::tri::Tris> LoadMesh(const std::string& stlPath);

// The triangles with finite coordinates, scaled uniformly and moved so that the model fills the
// cube (−1, −1, −1) … (1, 1, 1), centred on every axis (its largest extent spans exactly 2), with
// vertex normals smoothed below `smoothingAngle`. A model of a single point stays a point.
ShadedMesh Prepare(format::tri::Tris tris);

// Vertex normals (3 per triangle): each corner gets the mean of the unit normals of the faces at
// its position that lie within `radians` of its own face's normal (a degenerate face's corners get
// (0, 0, 0)). Where more than 64 faces meet at one point, faces are compared by direction cells of
// about 15 degrees instead of one by one.
CornerNormals SmoothNormals(const format::tri::Tris& tris, float radians);

// The largest factor up to 1 by which the fitted model may be scaled about the centre so that every
// point projects inside the view (2 % margin): with the fixed camera a model filling the cube
// would otherwise lose its top and bottom, a tall one most of both.
float FitView(const format::tri::Tris& tris);

// The supersampled picture (scale × Width by scale × Height, non-premultiplied RGBA, transparent
// background) of the prepared model shrunk by FitView, drawn on `threads` threads. Empty when
// Terminate was set meanwhile.
renderer::image::Image Draw(format::tri::Tris tris, unsigned threads, const std::vector<Tint>& tints = {});

// First row from the top, first row from the bottom, first column from the left and first column
// from the right holding a pixel with non-zero alpha; all 0 for an empty image.
struct TrimBox {
  int64_t Top = 0, Bottom = 0, Left = 0, Right = 0;
};
TrimBox FindTrimBox(const renderer::image::Image& img);

// The picture cropped to [min(left, right), max(left, right)) × [min(top, bottom), max(top, bottom))
// and resized (Resize) to Width pixels wide when the crop is wider than Width : Height, otherwise
// to Height pixels high, the other side in proportion. Fails on an empty crop.
Result<renderer::image::Image> CropAndShrink(const renderer::image::Image& img, const TrimBox& box);

// The w × h rectangle at (x0, y0) of a non-premultiplied RGBA picture resized to ow × oh: each
// output pixel is the alpha-weighted mean of the input pixels under a tent one output pixel wide on
// either side (bilinear interpolation when enlarging), its weights normalised to sum to one, so any
// ratio of sizes works and a uniform picture stays uniform. The rectangle must lie in the picture.
renderer::image::Image Resize(const renderer::image::Image& img, int64_t x0, int64_t y0, int64_t w, int64_t h,
                              int64_t ow, int64_t oh);

}  // namespace qv::slicer::preview
