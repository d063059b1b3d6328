/*
 * Makes printer thumbnails in two steps. PreviewPicture draws the mesh and cuts the drawing down
 * to the model, and Fit scales that picture into a frame of the wanted size. Fit only reads its
 * input, so one drawing can serve several sizes.
 */
#include "printfile/thumbnail.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "slicer/preview/preview.h"

namespace qv::printfile {

namespace preview = slicer::preview;
using renderer::image::Image;

Result<Image> PreviewPicture(const format::tri::Tris& mesh) {
  // hardware_concurrency may return 0 when the count is unknown.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  const Image big = preview::Draw(mesh, threads);
  if (big.empty()) return Error("the 3D preview could not be drawn");
  const preview::TrimBox box = preview::FindTrimBox(big);
  // The box's last row and column hold the model too.
  const int64_t x0 = std::min(box.Left, box.Right), x1 = std::max(box.Left, box.Right) + 1;
  const int64_t y0 = std::min(box.Top, box.Bottom), y1 = std::max(box.Top, box.Bottom) + 1;
  // A one-pixel box can mean a tiny model or none at all; the pixel's alpha, the fourth of its
  // four bytes, decides.
  if (x1 - x0 == 1 && y1 - y0 == 1 && big.row(y0)[4 * x0 + 3] == 0)
    return Error("the model shows nothing in the 3D preview");
  Image out = renderer::image::New(renderer::image::Model::NRGBA, x1 - x0, y1 - y0);
  for (int64_t y = y0; y < y1; ++y)
    std::memcpy(out.row(y - y0), big.row(y) + 4 * x0, static_cast<size_t>(4 * (x1 - x0)));
  return out;
}

Result<Image> Fit(const Image& picture, int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width > 4096 || height > 4096)
    return Error("a thumbnail of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  if (picture.empty()) return Error("no picture to make a thumbnail of");
  const double fit = std::min(static_cast<double>(width) / static_cast<double>(picture.width),
                              static_cast<double>(height) / static_cast<double>(picture.height));
  // The lower bound keeps very thin pictures visible: 1000 x 1 fitted into 400 x 400 scales by
  // 0.4, and the height would round to 0.
  const int64_t w = std::clamp<int64_t>(std::llround(static_cast<double>(picture.width) * fit), 1, width);
  const int64_t h = std::clamp<int64_t>(std::llround(static_cast<double>(picture.height) * fit), 1, height);
  const Image fitted = preview::Resize(picture, 0, 0, picture.width, picture.height, w, h);
  Image out = renderer::image::New(renderer::image::Model::NRGBA, width, height);
  // A 400 x 300 result in a 400 x 400 frame starts at row 50; an odd spare pixel goes to the right
  // or bottom.
  const int64_t ox = (width - w) / 2, oy = (height - h) / 2;
  for (int64_t y = 0; y < h; ++y)
    std::memcpy(out.row(oy + y) + 4 * ox, fitted.row(y), static_cast<size_t>(4 * w));
  return out;
}

}  // namespace qv::printfile
