// The plate folder: every layer as "<n>.png" (8-bit RGB PNG at best speed, written complete or not at
// all), and the plate's "info.json" and "plate.json" beside them. With a spool, each file is
// compressed for the ".quorvex" archive by the thread that writes it, so packing the folder only
// copies.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "output/output.h"
#include "renderer/png/png.h"

namespace qv::compress {
class Spool;
}

namespace qv::output {

// Where a plate folder's layer files go.
enum class LayerFiles {
  OnDisk,  // written into the folder
  // Held by the spool for the archive (compress::Spool::Hold), for a folder that is only packed:
  // nothing is written or read back, and the packer finds them in the folder all the same. A layer
  // the spool cannot hold is written into the folder.
  Held,
};

class PlateFolder final : public Output {
 public:
  // The folder must exist; `spool`, when given, must outlive the object. Layers are held only with
  // a spool.
  explicit PlateFolder(std::string folder, compress::Spool* spool = nullptr,
                       LayerFiles layers = LayerFiles::OnDisk)
      : folder_(std::move(folder)), spool_(spool), held_(spool != nullptr && layers == LayerFiles::Held) {}

  // Encodes the layer as PNG (from its pixels, offering the rows it reads, or from its runs: the
  // same bytes) and saves it as LayerPath(folder, n).
  Error Write(const Layer& layer) override;
  // Writes "info.json" and "plate.json" (PlateStruct::SaveInfoJSON) into the plate's folder.
  Error Finish(const Records& records) override;

  const std::string& Folder() const { return folder_; }

 private:
  std::string folder_;
  compress::Spool* spool_;
  bool held_;
  renderer::png::SimpleBufferPool buffers_;  // the encoders' working memory, kept from layer to layer
  // The encoded files' buffers, kept from layer to layer: one per writer at work, each as large as
  // the largest file it held.
  std::mutex filesMu_;
  std::vector<std::vector<uint8_t>> files_;
};

// Encodes a layer as its PNG file into `png` (cleared first): best speed, the same bytes for its
// pixels as for its runs.
Error EncodePNG(const Layer& layer, std::vector<uint8_t>& png,
                renderer::png::EncoderBufferPool* buffers = nullptr);

}  // namespace qv::output
