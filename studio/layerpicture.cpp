/*
 * Turns a PNG held in memory into rows of brightness and, for display, into a reduced grey
 * picture. ReadPngRows walks the chunks, has parseHeader work out the row layout and feeds the
 * image data to a RowInflater, which unfilters each row and passes its brightness to the row
 * callback; interlaced files go through readWhole instead. DecodeLayerPicture supplies the
 * callbacks: begin creates a Reducer from the header's size, and row fills it, so begin must have
 * succeeded before a row arrives. Errors travel as texts, an empty one meaning success.
 */
#include "studio/layerpicture.h"

#include <zlib.h>

#include <QBuffer>
#include <QImageReader>
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace qv::studio {

namespace {

constexpr uchar kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// PNG stores numbers with the high byte first. Shifting single bytes works on any host byte order
// and alignment, and widening each one first keeps the shift by 24 unsigned.
quint32 be32(const uchar* p) {
  return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

struct Header {
  qint64 width = 0, height = 0;
  int depth = 0, type = 0, interlace = 0;
  int channels = 0;
  qint64 rowBytes = 0;  // without the filter byte
  int filterStep = 1;   // bytes between a byte and the one of the pixel before it
};

QString parseHeader(const uchar* b, quint32 len, const LayerPictureLimits& limits, Header* h) {
  if (len != 13) return QStringLiteral("its header is damaged");
  // The 64-bit fields keep sizes of 2^31 and more positive, so that the range check below sees
  // them as too large.
  h->width = be32(b);
  h->height = be32(b + 4);
  h->depth = b[8];
  h->type = b[9];
  h->interlace = b[12];
  // Indexed by colour type: grey, RGB, palette, grey with alpha and RGBA have 1, 3, 1, 2 and 4
  // samples to a pixel. The zeros mark types 1 and 5, which PNG does not define.
  static const std::array<int, 7> channels = {1, 0, 3, 1, 2, 0, 4};
  h->channels = h->type < 7 ? channels[size_t(h->type)] : 0;
  const bool depthOk =
      h->type == 0   ? (h->depth == 1 || h->depth == 2 || h->depth == 4 || h->depth == 8 || h->depth == 16)
      : h->type == 3 ? (h->depth == 1 || h->depth == 2 || h->depth == 4 || h->depth == 8)
                     : (h->depth == 8 || h->depth == 16);
  if (h->channels == 0 || !depthOk || b[10] != 0 || b[11] != 0 || h->interlace > 1)
    return QStringLiteral("it is not a PNG image this viewer reads (colour type %1, %2 bits)")
        .arg(h->type)
        .arg(h->depth);
  if (h->width < 1 || h->height < 1 || h->width > limits.maxSourceSide || h->height > limits.maxSourceSide)
    return QStringLiteral("it is %1 × %2 pixels, larger than any printer's display")
        .arg(h->width)
        .arg(h->height);
  // Rows are padded to whole bytes: 10 grey pixels of 1 bit take (10 + 7) / 8 = 2 bytes. The
  // filter step is 6 for RGB with 16 bits and 1 for pixels smaller than a byte.
  const int bits = h->channels * h->depth;
  h->rowBytes = (h->width * bits + 7) / 8;
  h->filterStep = std::max(1, bits / 8);
  return {};
}

// Undoes one row's PNG filter in place; `prev` is the row above (zeros for the first row).
bool unfilter(uchar type, uchar* row, const uchar* prev, qint64 n, int step) {
  switch (type) {
    case 0:
      return true;
    case 1:
      // Going left to right matters: row[i - step] must already hold its unfiltered value. The
      // first pixel has no left neighbour and stays as it is.
      for (qint64 i = step; i < n; ++i) row[i] = uchar(row[i] + row[i - step]);
      return true;
    case 2:
      for (qint64 i = 0; i < n; ++i) row[i] = uchar(row[i] + prev[i]);
      return true;
    case 3:
      // The sum is formed as int, so 200 + 100 gives a mean of 150 instead of wrapping at 256.
      for (qint64 i = 0; i < n; ++i) row[i] = uchar(row[i] + ((i >= step ? row[i - step] : 0) + prev[i]) / 2);
      return true;
    case 4:
      for (qint64 i = 0; i < n; ++i) {
        const int a = i >= step ? row[i - step] : 0, b = prev[i], c = i >= step ? prev[i - step] : 0;
        // Predicts from whichever of left, above and upper left lies nearest to a + b - c, ties
        // going in that order. With a = 100, b = 120, c = 110, p is 110 and the distances are 10,
        // 10 and 0, so c is added.
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        row[i] = uchar(row[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
      }
      return true;
    default:
      return false;
  }
}

// Sample `x` of a row of `depth`-bit samples (1, 2, 4 or 8 bits) as stored.
int rawSample(const uchar* row, qint64 x, int depth) {
  if (depth == 8) return row[x];
  // The leftmost sample sits in the highest bits. For depth 2 and x = 5, bit is 10, so the sample
  // is byte 1 shifted right by 8 - 2 - 2 = 4 and masked with 3.
  const qint64 bit = x * depth;
  return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1);
}

// Sample `x` scaled to 8 bits (16-bit samples keep their high byte).
int sample(const uchar* row, qint64 x, int depth) {
  if (depth == 16) return row[2 * x];
  // Scaling maps the largest stored value to 255: at depth 2, a 2 becomes 2 * 255 / 3 = 170.
  // Palette indices must not be scaled, which is why brightness calls rawSample for them.
  return depth == 8 ? row[x] : rawSample(row, x, depth) * 255 / ((1 << depth) - 1);
}

// The brightest colour channel of each pixel of an unfiltered row (alpha is not light).
void brightness(const Header& h, const uchar* row, const std::vector<uchar>& palette, uchar* out) {
  const int colours = h.type == 2 || h.type == 6 ? 3 : 1;
  for (qint64 x = 0; x < h.width; ++x) {
    int v = 0;
    if (h.type == 3) {
      const int index = rawSample(row, x, h.depth);
      // An index beyond the palette leaves the pixel black instead of reading past the end.
      if (size_t(index) < palette.size()) v = palette[size_t(index)];
    } else {
      for (int c = 0; c < colours; ++c) v = std::max(v, sample(row, x * h.channels + c, h.depth));
    }
    out[x] = uchar(v);
  }
}

// Collects rows of brightness into the picture, `factor` rows and columns to a pixel.
class Reducer {
 public:
  // Sizes are rounded up so that a partial block at the right or bottom edge still gets a pixel:
  // width 10 with factor 4 gives 3 columns.
  Reducer(qint64 width, qint64 height, int factor)
      : width_(width),
        height_(height),
        factor_(factor),
        image_(int((width + factor - 1) / factor), int((height + factor - 1) / factor),
               QImage::Format_Grayscale8),
        sums_(size_t(image_.width()), 0) {}

  bool ok() const { return !image_.isNull(); }

  void add(const uchar* row) {
    if (factor_ == 1) {
      std::memcpy(image_.scanLine(int(rowsDone_)), row, size_t(width_));
    } else {
      for (qint64 x = 0; x < width_; ++x) sums_[size_t(x / factor_)] += row[x];
    }
    ++rowsDone_;
    // The last row also flushes, since a height that is no multiple of the factor leaves a band
    // unfinished.
    if (factor_ > 1 && (rowsDone_ % factor_ == 0 || rowsDone_ == height_)) flush();
  }
  qint64 rows() const { return rowsDone_; }
  // Moves the picture out, so this is called once, after the last row.
  QImage take() { return std::move(image_); }

 private:
  // Divides by the source pixels really summed, so that edge blocks are not darkened. For a 10 ×
  // 10 layer and factor 4, the last flush has outRow 2 and rowsIn 2, and its last column has cols
  // 2: that sum is divided by 4, not 16. Clearing the sums starts the next band.
  void flush() {
    const qint64 outRow = (rowsDone_ - 1) / factor_;
    const qint64 rowsIn = rowsDone_ - outRow * factor_;
    uchar* out = image_.scanLine(int(outRow));
    for (size_t x = 0; x < sums_.size(); ++x) {
      const qint64 cols = std::min<qint64>(factor_, width_ - qint64(x) * factor_);
      out[x] = uchar(sums_[x] / quint64(cols * rowsIn));
      sums_[x] = 0;
    }
  }

  qint64 width_, height_;
  int factor_;
  QImage image_;
  std::vector<quint64> sums_;
  qint64 rowsDone_ = 0;
};

// Tries factors upward from 1. With the default limits, 20000 × 10000 is too wide at 1, but at 2
// it becomes 10000 × 5000, which fits both the side and the pixel limit. The limits must be at
// least 1, or no factor would ever fit.
int reductionFor(qint64 width, qint64 height, const LayerPictureLimits& limits) {
  int f = 1;
  auto fits = [&](int k) {
    const qint64 w = (width + k - 1) / k, h = (height + k - 1) / k;
    return w <= limits.maxSide && h <= limits.maxSide && w * h <= limits.maxPixels;
  };
  while (!fits(f)) ++f;
  return f;
}

// Interlaced files cannot be read a row at a time: they are decoded whole when small enough.
QString readWhole(const QByteArray& png, const Header& h, const LayerPictureLimits& limits,
                  const PngRowFn& row) {
  if (h.width * h.height > limits.maxWholePixels)
    return QStringLiteral("it is an interlaced image of %1 × %2 pixels, too large to show")
        .arg(h.width)
        .arg(h.height);
  QByteArray bytes = png;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "png");
  const QImage whole = reader.read().convertToFormat(QImage::Format_RGB32);
  // The size must match the header's, because the row callback relies on getting as many pixels as
  // begin was told.
  if (whole.isNull() || whole.width() != h.width || whole.height() != h.height) return reader.errorString();
  std::vector<uchar> light(size_t(whole.width()));
  for (int y = 0; y < whole.height(); ++y) {
    const auto* px = reinterpret_cast<const QRgb*>(whole.constScanLine(y));
    for (int x = 0; x < whole.width(); ++x)
      light[size_t(x)] = uchar(std::max({qRed(px[x]), qGreen(px[x]), qBlue(px[x])}));
    row(light.data());
  }
  return {};
}

// Inflates the image data chunk after chunk and hands each unfiltered row on.
class RowInflater {
 public:
  // Header, palette and callback are kept by reference and must outlive this object. Each row
  // buffer has one byte more than rowBytes for the filter type that precedes the pixels.
  RowInflater(const Header& h, const std::vector<uchar>& palette, const PngRowFn& row)
      : h_(h),
        palette_(palette),
        row_(row),
        cur_(size_t(h.rowBytes) + 1),
        prev_(size_t(h.rowBytes) + 1),
        light_(size_t(h.width)) {
    // zlib reads the allocator and input fields during inflateInit; zeros select its own allocator
    // and no input yet.
    std::memset(&zs_, 0, sizeof zs_);
    ok_ = inflateInit(&zs_) == Z_OK;
  }
  ~RowInflater() {
    if (ok_) inflateEnd(&zs_);
  }
  RowInflater(const RowInflater&) = delete;
  RowInflater& operator=(const RowInflater&) = delete;

  qint64 rows() const { return rows_; }
  bool done() const { return rows_ == h_.height; }

  // Feeds one chunk of compressed data; an error text when the data is damaged.
  QString feed(const uchar* data, quint32 len) {
    if (!ok_) return QStringLiteral("there is no memory to read it");
    zs_.next_in = const_cast<uchar*>(data);
    zs_.avail_in = len;
    while (!done()) {
      // A row may span several chunks: filled_ keeps the part already inflated between calls, and
      // only the rest of the row is asked for.
      const size_t want = cur_.size() - filled_;
      zs_.next_out = cur_.data() + filled_;
      zs_.avail_out = uInt(want);
      const int ret = inflate(&zs_, Z_NO_FLUSH);
      filled_ += want - zs_.avail_out;
      if (filled_ == cur_.size()) {
        if (!unfilter(cur_[0], cur_.data() + 1, prev_.data() + 1, h_.rowBytes, h_.filterStep))
          return QStringLiteral("row %1 has an unknown filter").arg(rows_ + 1);
        brightness(h_, cur_.data() + 1, palette_, light_.data());
        row_(light_.data());
        ++rows_;
        // The unfiltered row becomes the one above for the next; the older buffer is overwritten.
        std::swap(cur_, prev_);
        filled_ = 0;
      }
      // Z_BUF_ERROR only means that no progress is possible without more input, so it is not
      // damage. A stream that ends early is noticed by the row count in ReadPngRows.
      if (ret == Z_STREAM_END || ret == Z_BUF_ERROR) break;
      if (ret != Z_OK) return QStringLiteral("its image data is damaged");
      // Room left in the row with no input left means waiting for the next chunk. When the row was
      // filled exactly, zlib may still hold output, so the loop goes on.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    return {};
  }

 private:
  const Header& h_;
  const std::vector<uchar>& palette_;
  const PngRowFn& row_;
  z_stream zs_;
  bool ok_ = false;
  std::vector<uchar> cur_, prev_, light_;
  size_t filled_ = 0;
  qint64 rows_ = 0;
};

}  // namespace

bool PngSize(const QByteArray& png, int* width, int* height) {
  const auto* p = reinterpret_cast<const uchar*>(png.constData());
  // 33 bytes are the signature (8), the header chunk's length, type and checksum (12) and its body
  // (13). The checksum is not verified here.
  if (png.size() < 33 || std::memcmp(p, kSignature, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0)
    return false;
  const quint32 w = be32(p + 16), h = be32(p + 20);
  if (w < 1 || h < 1 || w > 0x7fffffff || h > 0x7fffffff) return false;
  *width = int(w);
  *height = int(h);
  return true;
}

QString ReadPngRows(const QByteArray& png, const LayerPictureLimits& limits, const PngBeginFn& begin,
                    const PngRowFn& row) {
  const auto* p = reinterpret_cast<const uchar*>(png.constData());
  const qint64 size = png.size();
  if (size < 8 || std::memcmp(p, kSignature, 8) != 0) return QStringLiteral("it is not a PNG image");
  Header h;
  bool begun = false;
  std::vector<uchar> palette;
  std::unique_ptr<RowInflater> inflater;
  // A chunk takes at least 12 bytes: length, type and checksum around a body that may be empty.
  for (qint64 at = 8; at + 12 <= size;) {
    const quint32 len = be32(p + at);
    const uchar* type = p + at + 4;
    const uchar* body = type + 4;
    if (len > quint32(size - at - 12)) break;  // a chunk cut short: the rows are counted below
    // The checksum covers the type and the body but not the length, hence len + 4 bytes from type.
    if (crc32(0, type, uInt(len) + 4) != be32(body + len)) {
      return QStringLiteral("it is damaged (a %1 chunk fails its checksum)")
          .arg(QString::fromLatin1(reinterpret_cast<const char*>(type), 4));
    }
    at += qint64(len) + 12;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      // A repeated header is skipped, so begin runs once and the row layout never changes under
      // the inflater.
      if (begun) continue;
      if (QString why = parseHeader(body, len, limits, &h); !why.isEmpty()) return why;
      if (QString why = begin(int(h.width), int(h.height)); !why.isEmpty()) return why;
      begun = true;
      if (h.interlace) return readWhole(png, h, limits, row);
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      // Only the brightest channel of each entry is kept, as nothing else is needed later.
      // Leftover bytes short of a full triple are ignored.
      for (quint32 i = 0; i + 2 < len && palette.size() < 256; i += 3)
        palette.push_back(std::max({body[i], body[i + 1], body[i + 2]}));
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      if (!begun) break;
      // Created once and kept, because all IDAT chunks together form one compressed stream.
      if (!inflater) inflater = std::make_unique<RowInflater>(h, palette, row);
      if (QString why = inflater->feed(body, len); !why.isEmpty()) return why;
      if (inflater->done()) break;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
  }
  if (!begun) return QStringLiteral("it has no PNG header");
  const qint64 rows = inflater ? inflater->rows() : 0;
  if (rows < h.height) return QStringLiteral("it is cut short: %1 of its %2 rows").arg(rows).arg(h.height);
  return {};
}

LayerPicture DecodeLayerPicture(const QByteArray& png, const LayerPictureLimits& limits) {
  LayerPicture picture;
  std::unique_ptr<Reducer> reducer;
  picture.error = ReadPngRows(
      png, limits,
      [&](int width, int height) {
        picture.width = width;
        picture.height = height;
        picture.factor = reductionFor(width, height, limits);
        reducer = std::make_unique<Reducer>(width, height, picture.factor);
        // A text returned here ends ReadPngRows before any row is added to a picture that could
        // not be allocated.
        return reducer->ok() ? QString() : QStringLiteral("there is no memory to show it");
      },
      [&](const uchar* row) { reducer->add(row); });
  // The image is handed over only when every row came; after a later failure, width, height and
  // factor stay set beside the error.
  if (picture.error.isEmpty()) picture.image = reducer->take();
  return picture;
}

}  // namespace qv::studio
