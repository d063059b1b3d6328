/*
 * Encodes layers as PNG and stores each in the spool or in the plate folder, then saves the
 * plate's records. Write borrows a buffer from a shared list, fills it, stores it and gives it
 * back; filesMu_ guards just that list, so threads encode and save side by side.
 */
#include "output/folder.h"

#include "compress/compress.h"
#include "core/trace.h"
#include "plate/plate.h"
#include "renderer/img/img.h"

namespace qv::output {

namespace png = renderer::png;

Error EncodePNG(const Layer& layer, std::vector<uint8_t>& out, png::EncoderBufferPool* buffers) {
  out.clear();
  png::Encoder enc{png::BestSpeed, buffers, layer.Uniform, layer.RowRead, layer.Window, layer.Rows};
  // Appends, so the file comes out whole however many pieces the encoder delivers.
  const png::Writer write = [&](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return Ok();
  };
  if (layer.Runs) return enc.EncodeRuns(write, *layer.Runs);
  if (!layer.Pixels) return Error("layer " + std::to_string(layer.Number) + " has no pixels");
  return enc.Encode(write, *layer.Pixels);
}

Error PlateFolder::Write(const Layer& layer) {
  std::vector<uint8_t> file;
  {
    // An empty list leaves the caller with a new buffer, so the list grows to the number of
    // writers that were at work together.
    std::lock_guard lk(filesMu_);
    if (!files_.empty()) {
      file = std::move(files_.back());
      files_.pop_back();
    }
  }
  // The early returns leave only this lambda, so the buffer goes back to the list after a failure
  // too.
  const Error written = [&] {
    {
      core::trace::Span encoding("encode", layer.Number);
      if (Error e = EncodePNG(layer, file, &buffers_)) return e;
    }
    core::trace::Span saving("save", layer.Number);
    // A layer the spool cannot hold (no room for its stream) is written as usual.
    if (held_ && spool_->Hold(folder_, LayerFileName(layer.Number), file).ok()) return Ok();
    return renderer::img::SaveLayerFile(LayerPath(folder_, layer.Number), file, spool_);
  }();
  std::lock_guard lk(filesMu_);
  files_.push_back(std::move(file));
  return written;
}

Error PlateFolder::Finish(const Records& r) {
  return r.Plate.SaveInfoJSON(static_cast<float>(r.LayerHeight));
}

}  // namespace qv::output
