#include "renderer/placement.h"

namespace qv::renderer {

// The rasterizer turns a rotated layer by (x, y) → (−y, x): a quarter turn clockwise on the image,
// so model x runs down the image and model y to the right. The rotated offsets put the model where
// the unrotated offsets would put it on the same display turned a quarter clockwise: the origin on
// the top-left corner instead of the bottom-left one, the centre on the centre, a centred bounding
// box centred again.
std::pair<float, float> OffsetCalcSTL(const Placing& p) {
  const double w = static_cast<double>(p.Width), h = static_cast<double>(p.Height);
  const double xPixelSize = p.XPixelSize, yPixelSize = p.YPixelSize;
  const base::Boundries& bounds = p.Bounds;
  const uint8_t positionMode = p.PositionMode;
  const bool rotated = p.Rotate != 0;
  if (positionMode == 2)
    return rotated ? std::pair<float, float>{0.0f, 0.0f} : std::pair{0.0f, static_cast<float>(h)};
  if (positionMode == 1)
    return rotated ? std::pair{static_cast<float>(0.5 * h), static_cast<float>(-0.5 * w)}
                   : std::pair{static_cast<float>(0.5 * w), static_cast<float>(h - 0.5 * h)};
  const double b = (static_cast<double>(bounds.Xmax) - bounds.Xmin) / xPixelSize;
  const double c = (static_cast<double>(bounds.Ymax) - bounds.Ymin) / yPixelSize;
  // Rotated: image x = y / yPixelSize − YOffset runs from 0.5 × (w − c) to 0.5 × (w + c), image y =
  // x / xPixelSize + XOffset from 0.5 × (h − b) to 0.5 × (h + b).
  if (rotated)
    return {static_cast<float>(0.5 * (h - b) - bounds.Xmin / xPixelSize),
            static_cast<float>(-(0.5 * (w - c) - bounds.Ymin / yPixelSize))};
  return {static_cast<float>(0.5 * (w - b) - bounds.Xmin / xPixelSize),
          static_cast<float>(h - (0.5 * (h - c) - bounds.Ymin / yPixelSize))};
}

}  // namespace qv::renderer
