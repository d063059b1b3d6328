// The output seam: where the finished layers of a plate go, and the plate's records after them. A
// slicing job hands every layer to one Output as the printer gets it (drawn, hollowed, corrected and
// looked at), then the plate's records once the last layer is in; what it makes of them (a folder of
// PNG files, a printer's own file) is the implementation's. Adding a printer file format is one new
// implementation and one line where a command chooses its output.
//
// The first implementation is the plate folder (output/folder.h): numbered PNG layers, "plate.json"
// and "info.json", with an optional spool that compresses each file for the ".quorvex" archive as it
// is written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/area.h"
#include "core/error.h"
#include "output/names.h"
#include "renderer/image/image.h"
#include "renderer/png/png.h"

namespace qv::plate {
struct PlateStruct;
}

namespace qv::output {

// ---- one finished layer ------------------------------------------------------------------------------

// How a layer is handed to an output: as the pixels the layer pipeline holds (rows of an image, see
// Layer), or as runs of equal pixels (png::RunImage). Every output takes both; Takes() says which it
// works from, so that the pipeline can make the runs once for the output and the print-risk check
// together.
enum class Form { Pixels, Runs };

// A finished layer as the printer gets it. Exactly one of Pixels and Runs is set. The layer is
// Width × Height pixels; its colours are red, green and blue (alpha does not reach any file).
struct Layer {
  int64_t Number = 0;  // counted from 1
  int64_t Width = 0, Height = 0;

  // The pixels: RGBA, or one byte per pixel (Paletted, its palette giving the colour). With Window,
  // Pixels hold only that window of the layer and every other pixel is Uniform's colour. With
  // Uniform, the rows outside [From, To) (and, when Right > Left, the columns outside [Left, Right)
  // of the other rows) are known to hold Uniform's colour and need not be read.
  const renderer::image::Image* Pixels = nullptr;
  const renderer::png::Window* Window = nullptr;
  const renderer::png::UniformRows* Uniform = nullptr;
  // When set, Pixels holds no pixels (only their kind, size, stride and palette): its rows come from
  // here, a band of rows at a time, in increasing order (see png::RowSource). A large layer is drawn
  // so, and never held whole.
  renderer::png::RowSource* Rows = nullptr;
  // When set, an output that reads the pixels row by row calls it with each row it has just read (in
  // increasing order; rows it skips by Uniform may be left out), so that the pipeline's look at the
  // layer shares the rows while they are in the cache. Optional: the pipeline reads whatever rows
  // were not offered. It must not throw.
  const std::function<void(int64_t y)>* RowRead = nullptr;

  // The layer as runs: row after row, every row from column 0 to Width.
  const renderer::png::RunImage* Runs = nullptr;

  base::LayerInfo Statistics;  // the layer's area statistics (square millimetres, pixels)
};

// The runs of a layer handed as pixels (every pixel as the layer's files hold it: red, green and
// blue of an RGBA pixel, the palette's colour of a one-byte pixel, Uniform's colour where the layer
// says so); a layer handed as runs is copied.
renderer::png::RunImage RunsOf(const Layer& layer);

// ---- the plate ---------------------------------------------------------------------------------------

// What the plate step receives once every layer has been written.
struct Records {
  // The finished record: LayersCount, bounds, FillAreas, TotalSolidArea (millilitres), OverHangs,
  // Risky, Processed.
  plate::PlateStruct& Plate;
  double LayerHeight = 0;  // microns
  // The job's plate folder: it holds the 3D preview picture "3d.png" when the job drew one.
  std::string Folder;
};

class Output {
 public:
  virtual ~Output() = default;

  // The form this output works from (see Form).
  virtual Form Takes() const { return Form::Pixels; }

  // Writes one finished layer. Called from the layer workers in any order, several at once, once per
  // layer. A failure fails the layer, and with it the job; the message names what could not be
  // written.
  virtual Error Write(const Layer& layer) = 0;

  // After the last layer: keeps the plate's records as the format does (and may complete the plate's
  // files). Called once, from one thread, after every Write has returned.
  virtual Error Finish(const Records& records) = 0;
};

}  // namespace qv::output
