#include "renderer/placement.h"

namespace qv::renderer {

std::pair<float, float> OffsetCalcSTL(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                      int64_t pHeight, int64_t pWidth, const Boundries& bounds,
                                      uint8_t rotate) {
  const double w = static_cast<double>(pWidth), h = static_cast<double>(pHeight);
  if (positionMode == 2) return {0.0f, static_cast<float>(h)};
  if (positionMode == 1) return {static_cast<float>(0.5 * w), static_cast<float>(h - 0.5 * h)};
  const double b = (static_cast<double>(bounds.Xmax) - bounds.Xmin) / xPixelSize;
  const double c = (static_cast<double>(bounds.Ymax) - bounds.Ymin) / yPixelSize;
  if (rotate == 1)
    return {static_cast<float>(0.5 * (h - b) - bounds.Xmin / xPixelSize),
            static_cast<float>(-(w - (0.5 * (w - c) - bounds.Ymin / yPixelSize)))};
  return {static_cast<float>(0.5 * (w - b) - bounds.Xmin / xPixelSize),
          static_cast<float>(h - (0.5 * (h - c) - bounds.Ymin / yPixelSize))};
}

std::pair<float, float> OffsetCalcOBJ(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                      int64_t pHeight, int64_t pWidth, const Boundries& bounds,
                                      uint8_t rotate) {
  return OffsetCalcSTL(positionMode, xPixelSize, yPixelSize, pHeight, pWidth, bounds, rotate);
}

}  // namespace qv::renderer
