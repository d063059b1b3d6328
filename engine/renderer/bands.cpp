#include "renderer/bands.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "renderer/image/image.h"

namespace qv::renderer {

LayerBands::LayerBands(CoverageRecord record, int64_t bandRows, RGBA blank)
    : record_(std::move(record)),
      bandRows_(std::clamp<int64_t>(bandRows, 1, std::max<int64_t>(record_.Height(), 1))),
      stride_(record_.Width() * (record_.Channel() >= 0 ? 1 : 4)),
      blank_{blank.R, blank.G, blank.B, blank.A} {
  if (record_.Channel() >= 0) blank_[0] = blank_[record_.Channel()];
  // Taken at once, so that the frame's budget counts it.
  band_ = image::TakeBuffer(static_cast<size_t>(bandRows_ * stride_));
}

const uint8_t* LayerBands::Row(int64_t y) {
  if (y < 0 || y >= record_.Height()) throw std::out_of_range("layer band: row outside the layer");
  if (y < y0_ || y >= y1_) {
    // The band starts at the row asked for: rows the writer passes over (known to be blank) are never
    // drawn.
    const int64_t rows = std::min(bandRows_, record_.Height() - y);
    const size_t bytes = static_cast<size_t>(rows * stride_);
    band_.resize(bytes);
    if (record_.Channel() >= 0) {
      std::memset(band_.data(), blank_[0], bytes);
    } else {
      for (size_t i = 0; i < bytes; i += 4) std::memcpy(band_.data() + i, blank_, 4);
    }
    record_.Replay(band_.data(), stride_, y, y + rows);
    y0_ = y, y1_ = y + rows;
    ++drawn_;
  }
  return band_.data() + (y - y0_) * stride_;
}

void LayerBands::Release() {
  image::GiveBuffer(std::move(band_));
  band_ = {};
  y0_ = y1_ = 0;
}

}  // namespace qv::renderer
