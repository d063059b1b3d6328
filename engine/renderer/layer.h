// The layer rasterizer: turns the closed contours of one layer into its layer image. A slicer feeds
// a LayerDrawer with points in pixels, closes each contour as a solid or a hole, and calls Render,
// which fills, offsets, dims, masks, corrects distortion, saves the PNG and records statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "renderer/area/area.h"
#include "renderer/canvas.h"
#include "renderer/color.h"
#include "renderer/image/image.h"
#include "renderer/point.h"

namespace qv::renderer {

struct Polygon {
  std::vector<Point> Points;  // the contour, without a repeated closing point
  bool Filled = false;        // solid material, or a hole
  float Area = 0;             // enclosed area in square pixels, never negative
};

// The polygons of a layer, sortable largest area first.
struct Area {
  std::vector<::qv::renderer::Polygon> Polygon;

  size_t Len() const { return Polygon.size(); }
  bool Less(size_t i, size_t j) const { return Polygon[i].Area > Polygon[j].Area; }
  void Swap(size_t i, size_t j) { std::swap(Polygon[i], Polygon[j]); }
  // Largest first; the order of equal areas is not defined.
  void Sort();
};

// Winding accumulator; the mesh slicers leave it at zero.
struct angelCount {
  float sum = 0;
  float prevX = 0, prevY = 0;
  int64_t counter = 0;
};

struct LayerDrawer {
  image::Image dest;               // the layer's RGBA image, created by Render
  std::unique_ptr<Canvas> canvas;  // vector canvas drawing on dest
  Polygon poly;                    // the polygon under construction
  Area Areas;                      // the closed polygons of the layer
  angelCount Angel;
  RGBA FillColor, BlankColor;
  int64_t AreaCount = 0;  // statistics gathered while filling, in square pixels
  float TotalSolidArea = 0, SmallestArea = 0, LargestArea = 0;
  float MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;  // bounding box of every accepted point
  bool notFirstPoint = false;
  float PxToML = 0;  // area of one pixel in square millimetres
  int64_t LayerID = 0;
  bool AntiAlias = false;
  uint8_t ImageRotate = 0;  // 0 none, anything else rotates
  uint8_t ImageMirror = 0;  // 0 none, 1 x, 2 y, 3 both
  bool Debug = false;
  // The job's mask (if any) darkens the channels of a pixel alike (mask::IsGrey): a layer with it
  // can still be drawn with one byte per pixel.
  bool MaskGrey = false;

  // Appends a vertex; a point equal to the last vertex is ignored (bounding box included).
  void AddPoint(float x, float y);
  // Finishes the polygon under construction as solid (fill) or hole and starts a new one.
  void CloseArea(bool fill);

  // Draws and saves the layer (see the steps in layer.cpp). Failures are returned (one inside the
  // rasterizer is also logged, "Render"); statistics are recorded whatever happened to the file. The
  // image buffer is handed on for reuse by later layers: dest is empty afterwards.
  Error Render(int64_t layerNumber, const std::string& file, area::AreaStruct* ar,
               std::span<const uint8_t> maskPix, int64_t width, int64_t height, uint8_t dimmingType,
               int64_t wall, uint8_t dimAmount, uint64_t dimSkip, uint8_t hatching, int64_t hatchingOuterWall,
               float offset, int64_t supportLayerNum, float supportOffset);

  // Offsets every polygon by `offset` pixels (solids grow, holes shrink for positive values); the
  // pieces keep their source's Filled and Area, in their source's order.
  Area OffsetPolygons(const Area& areas, double offset) const;

  // Fills the polygons in order; holes lying on nothing solid are drawn as solids. Returns how many.
  int64_t renderArea(Area& areas, int64_t wall);
  // (x, y) becomes (−y, x) when ImageRotate is set.
  void rotateArea();
  // x becomes width − x for ImageMirror 1 and 3; y becomes height − y for 2 and 3.
  void mirrorArea(float width, float height);
};

// Frees the layer canvases kept painted in a background colour between layers (see Render).
void ReleaseLayerCanvases();
// How many such canvases are kept now.
size_t KeptLayerCanvases();

// Whether layers take the shortcuts that save memory and time (on by default): one byte per pixel
// for layers without full-colour corrections, and corrections that work only near drawn material.
// The layer files are the same either way; off, every layer takes the plain full RGBA path.
void SetLayerShortcuts(bool on);

}  // namespace qv::renderer
