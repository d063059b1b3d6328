#include "slicer/hollow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mlog/mlog.h"
#include "renderer/balance/balance.h"
#include "slicer/settings.h"

namespace qv::slicer {

namespace {

// The pixels whose centres lie inside the polygons (pixel coordinates; a polygon inside another is a
// hole in it, as the union of shapes gives them), row by row, clipped to a width × height layer.
std::vector<renderer::infill::CutSpan> spansOf(
    const std::vector<std::vector<std::pair<double, double>>>& polys, int64_t width, int64_t height) {
  std::vector<renderer::infill::CutSpan> spans;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const auto& poly : polys)
    for (const auto& p : poly) lo = std::min(lo, p.second), hi = std::max(hi, p.second);
  if (!(lo <= hi)) return spans;
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(lo - 0.5)));
  const int64_t y1 = std::min<int64_t>(height - 1, static_cast<int64_t>(std::floor(hi - 0.5)));
  std::vector<double> xs;
  for (int64_t y = y0; y <= y1; ++y) {
    const double yc = static_cast<double>(y) + 0.5;
    xs.clear();
    // Crossings of every edge of every polygon: inside between odd and even ones.
    for (const auto& poly : polys) {
      if (poly.size() < 3) continue;
      for (size_t i = 0; i < poly.size(); ++i) {
        const auto& a = poly[i];
        const auto& b = poly[(i + 1) % poly.size()];
        if ((a.second <= yc) != (b.second <= yc))
          xs.push_back(a.first + (yc - a.second) * (b.first - a.first) / (b.second - a.second));
      }
    }
    std::sort(xs.begin(), xs.end());
    for (size_t i = 0; i + 1 < xs.size(); i += 2) {
      const int64_t a = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(xs[i] - 0.5)));
      const int64_t b = std::min<int64_t>(width, static_cast<int64_t>(std::ceil(xs[i + 1] - 0.5)));
      if (a < b) spans.push_back({y, a, b});
    }
  }
  std::sort(spans.begin(), spans.end(),
            [](const auto& p, const auto& q) { return p.Y < q.Y || (p.Y == q.Y && p.A < q.A); });
  std::vector<renderer::infill::CutSpan> out;
  for (const auto& s : spans) {
    if (!out.empty() && out.back().Y == s.Y && s.A <= out.back().B)
      out.back().B = std::max(out.back().B, s.B);
    else
      out.push_back(s);
  }
  return out;
}

// The spans of polygons in model millimetres, placed, turned and mirrored as the slicer draws the
// model (its offsets are known once the slicer has placed the model, before any layer is written).
std::vector<renderer::infill::CutSpan> spansAt(format::Options::Polygons polys, const format::Options& o) {
  for (auto& poly : polys)
    for (auto& [x, y] : poly) {
      double px = x / o.XPixelSize + o.XOffset, py = o.YOffset - y / o.YPixelSize;
      if (o.ImageRotate != 0) std::tie(px, py) = std::pair{-py, px};
      if (o.ImageMirror == 1 || o.ImageMirror == 3) px = static_cast<double>(o.PWidth) - px;
      if (o.ImageMirror == 2 || o.ImageMirror == 3) py = static_cast<double>(o.PHeight) - py;
      x = px, y = py;
    }
  return spansOf(polys, o.PWidth, o.PHeight);
}

}  // namespace

double HollowPass::layerMiddle(int64_t n) const {
  const double step = o_.Thickness / 1000, z0 = o_.Boundry ? o_.Boundry->Zmin : 0;
  return z0 + (static_cast<double>(n) - 0.5) * step;
}

HollowPass::HollowPass(format::Options& options, base::AreaStruct& area) : o_(options), area_(area) {
  const uint8_t type = renderer::infill::HatchingType(o_.Hatching);
  if (type == 0) return;
  infill_.FirstLayer = o_.StartLayer > 1 ? o_.StartLayer : 1;
  layers_ = {area_.path, o_.PWidth, o_.PHeight, o_.LayerCount, o_.FillColor, o_.BlankColor, o_.Output};
  hollowing_ = {type,           o_.HatchingOuterWall, o_.HatchingWall,
                o_.HatchingGap, o_.HatchingTopCap,    o_.HatchingBottomCap};
  // Every layer of the plate gets the mask and the lens correction here, once; hollowed plates get
  // no dimming.
  corrections_ = CorrectionsFor(o_);
  corrections_.Dimming = {};
  infill_.Risk = o_.Risk;
  // Holes drilled after hollowing, and the supports that hollowing must not take for the model:
  // each layer's, from the height of its middle, drawn where the slicer draws the model.
  if (o_.LayerCuts) infill_.Cuts = [this](int64_t n) { return spansAt(o_.LayerCuts(layerMiddle(n)), o_); };
  if (o_.AddedMaterial)
    infill_.NotModel = [this](int64_t n, int counter) {
      return spansAt(o_.AddedMaterial(layerMiddle(n), counter), o_);
    };
  pass_ = pool::Async([this]() -> Error {
    try {
      return infill_.Process(layers_, hollowing_, corrections_);
    } catch (const std::exception& e) {
      mlog::Add("Infill", mlog::Level::Error, "Infill failed:", e.what());
      return Error(std::string("infill failed: ") + e.what());
    } catch (...) {
      mlog::Add("Infill", mlog::Level::Error, "Infill failed");
      return Error("infill failed");
    }
  });
}

HollowPass::~HollowPass() {
  if (!pass_.valid()) return;
  infill_.Kill = true;
  infill_.LayersWritten = 0;
  pass_.wait();
}

Error HollowPass::Finish(bool sliced, int64_t layers) {
  if (!pass_.valid()) return Error();
  infill_.LayersWritten = sliced ? std::max<int64_t>(layers, 0) : 0;
  if (!sliced) infill_.Kill = true;
  while (pass_.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (o_.IsKilled()) infill_.Kill = true;
  }
  Error e = pass_.get();
  if (e) return e;
  // Hollowed layers hold less resin than their contours say. The rasterizer records a layer's
  // statistics after writing its file, so its last workers are waited for first.
  renderer::balance::WorkerWait();
  const double pxToML = o_.XPixelSize * o_.YPixelSize;
  for (size_t n = 0; n < infill_.Removed.size() && n < area_.Layers.size(); ++n) {
    area_.Layers[n].TotalSolidArea -= static_cast<float>(infill_.Removed[n] * pxToML);
  }
  return Error();
}

}  // namespace qv::slicer
