// The layer rasterizer: turns the closed contours of one layer into its layer image. A slicer feeds
// a LayerDrawer with points in pixels, closes each contour as a solid or a hole, and calls Render,
// which takes the layer through the layer pipeline (renderer/pipeline.h): draw, correct, look, write
// through the job's output, and record the layer's statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/area.h"
#include "core/error.h"
#include "renderer/canvas.h"
#include "renderer/color.h"
#include "renderer/correct.h"
#include "renderer/frame.h"
#include "renderer/image/image.h"
#include "renderer/point.h"

namespace qv::output {
class Output;
}
namespace qv::renderer::risk {
class Collector;
}

namespace qv::renderer {

struct Polygon {
  std::vector<Point> Points;  // the contour, without a repeated closing point
  bool Filled = false;        // solid material, or a hole
  float Area = 0;             // enclosed area in square pixels, never negative
  // A hole drilled through the layer (a drain hole): cleared after every contour, whatever lies
  // under it, and left out of the layer's statistics.
  bool Cut = false;
};

// The polygons of a layer, sortable largest area first.
struct Area {
  std::vector<::qv::renderer::Polygon> Polygon;

  size_t Len() const { return Polygon.size(); }
  bool Less(size_t i, size_t j) const { return Polygon[i].Area > Polygon[j].Area; }
  void Swap(size_t i, size_t j) { std::swap(Polygon[i], Polygon[j]); }
  // Largest first, drilled holes after every contour; the order of equal areas is not defined.
  void Sort();
};

// Winding accumulator; the mesh slicers leave it at zero.
struct angelCount {
  float sum = 0;
  float prevX = 0, prevY = 0;
  int64_t counter = 0;
};

// The display the layers of a job are drawn for: its size, and how contours are turned onto it.
struct Display {
  int64_t Width = 0, Height = 0;  // pixels
  uint8_t ImageRotate = 0;        // 0 none, anything else a quarter turn
  uint8_t ImageMirror = 0;        // 0 none, 1 x, 2 y, 3 both
  float PxToML = 0;               // area of one pixel in square millimetres
};

// How the layers of a job look.
struct Look {
  RGBA FillColor, BlankColor;
  bool AntiAlias = false;
  bool Debug = false;  // translucent random fills with outlines
};

// The contour offset of a job: solids grow and holes shrink by this many millimetres (shrink and
// grow for negative values).
struct ContourOffset {
  float Offset = 0;             // ordinary layers
  float SupportOffset = 0;      // support layers; 0 takes Offset
  int64_t SupportLayerNum = 0;  // layers up to and including this number are support layers

  // The offset of layer `layerNumber`, in millimetres.
  float For(int64_t layerNumber) const {
    return layerNumber <= SupportLayerNum && SupportOffset != 0 ? SupportOffset : Offset;
  }
};

struct LayerDrawer;

// Everything the layers of one job are rendered with, built once per job and shared read-only by
// its layer workers.
struct LayerSettings {
  ::qv::renderer::Display Display;
  ::qv::renderer::Look Look;
  ::qv::renderer::ContourOffset Offset;
  ::qv::renderer::Corrections Corrections;
  base::AreaStruct* Area = nullptr;  // receives each layer's statistics; not owned
  output::Output* Output =
      nullptr;  // takes each finished layer (the plate folder, a printer file); not owned
  // The job's print-risk check, which looks at each layer as it is handed to the output; none: no
  // check. Not owned.
  risk::Collector* Risk = nullptr;
  // Whether layers take the shortcuts that save memory and time, and with them may be held as the
  // window they draw in (the job's choice: the layer files are the same either way).
  bool Shortcuts = true;
  bool Windows = true;
  // The job's frame budget (see budget.h): each frame is admitted before it is taken, and a frame
  // larger than a worker's share is drawn in bands where its corrections allow. None: unbounded.
  // Not owned.
  FrameBudget* Budget = nullptr;

  // A fresh drawer for layer `layerID` with this job's look and display.
  LayerDrawer Drawer(int64_t layerID) const;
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
  int64_t originX = 0, originY = 0;  // while drawing, where dest's pixel (0, 0) lies in the layer
  // While a layer drawn in bands is recorded: its fills go here, and dest holds no pixels.
  CoverageRecord* record = nullptr;

  // Appends a vertex; a point equal to the last vertex is ignored (bounding box included).
  void AddPoint(float x, float y);
  // Finishes the polygon under construction as solid (fill) or hole and starts a new one.
  void CloseArea(bool fill);
  // Finishes it as a drilled hole (see Polygon::Cut).
  void CloseCut();

  // Takes the layer through the pipeline: draws it on the settings' display with this drawer's
  // colours, turning and edges, offsets its contours, corrects it, has the print-risk check look at
  // it, writes it through the settings' output and records its statistics into the settings' area
  // record whatever happened to the file. Failures are logged ("Render") and returned. The pixel
  // buffers are handed on for reuse by later layers.
  Error Render(int64_t layerNumber, const LayerSettings& settings);

  // The draw step alone: a frame of the settings' display with the layer drawn into it (shaped,
  // offset and filled), taking the shortcuts the settings' corrections allow. Throws on a display
  // size no layer can have.
  LayerFrame Draw(int64_t layerNumber, const LayerSettings& settings);

  // Offsets every polygon by `offset` pixels (solids grow, holes shrink for positive values); the
  // pieces keep their source's Filled and Area, in their source's order.
  Area OffsetPolygons(const Area& areas, double offset) const;

  // Sorts, turns, mirrors and offsets the polygons of layer `number` for a width × height display,
  // and returns the pixels filling them can touch (with a margin for anti-aliased edges).
  distortion::Region shape(int64_t number, int64_t width, int64_t height, const ContourOffset& offset);
  // The draw step: fills the shaped polygons into the frame's pixels (which hold the frame's window
  // of the layer), noting `drawn` (shape's box) as the drawn box. Returns how many holes were drawn
  // as solids.
  int64_t draw(LayerFrame& frame, const distortion::Region& drawn);
  // The same for a frame drawn in bands of `bandRows` rows (made with NoPixels): the fills are
  // recorded into the frame's Bands.
  int64_t drawBands(LayerFrame& frame, const distortion::Region& drawn, int64_t bandRows);
  // Fills the polygons in order; holes lying on nothing solid are drawn as solids. Returns how many.
  int64_t renderArea(Area& areas, int64_t wall);
  // (x, y) becomes (−y, x) when ImageRotate is set.
  void rotateArea();
  // x becomes width − x for ImageMirror 1 and 3; y becomes height − y for 2 and 3.
  void mirrorArea(float width, float height);
  // The statistics gathered so far, in square millimetres and whole pixels.
  base::LayerInfo Statistics() const;
};

}  // namespace qv::renderer
