// LayerPicture: one layer image (a PNG file held in memory) decoded for display within a bounded
// size. The rows are inflated and unfiltered one at a time and reduced on the fly by a whole factor
// (the mean of each factor × factor block), so what a layer costs is its file, two rows and the
// picture shown, however many pixels its header claims.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <functional>

namespace qv::studio {

struct LayerPictureLimits {
  int maxSide = 16384;                       // longest side of the picture shown
  qint64 maxPixels = qint64(64) << 20;       // pixels of the picture shown
  qint64 maxSourceSide = 65535;              // a layer wider or higher is refused
  qint64 maxWholePixels = qint64(16) << 20;  // interlaced files are decoded whole up to this
};

struct LayerPicture {
  QImage image;   // Format_Grayscale8: each pixel the brightest channel (what the printer lights)
  int width = 0;  // the layer's own size in pixels
  int height = 0;
  int factor = 1;  // the picture is the layer reduced by this factor
  QString error;   // why there is no picture
};

// The PNG file's size from its header alone; false when it is not a PNG file.
bool PngSize(const QByteArray& png, int* width, int* height);

// The rows of a PNG file, each as the brightest channel of every pixel, top to bottom: `begin` is
// called once with the size (a non-empty text stops with that error), then `row` for every row.
// Returns why the file could not be read to its end (empty when it was).
using PngBeginFn = std::function<QString(int width, int height)>;
using PngRowFn = std::function<void(const uchar* brightness)>;
QString ReadPngRows(const QByteArray& png, const LayerPictureLimits& limits, const PngBeginFn& begin,
                    const PngRowFn& row);

// Decodes `png`; the reduction factor is the smallest that keeps the picture within `limits`.
LayerPicture DecodeLayerPicture(const QByteArray& png, const LayerPictureLimits& limits = {});

}  // namespace qv::studio
