#include "renderer/infill/infill.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mlog/mlog.h"
#include "output/folder.h"
#include "pool/pool.h"
#include "renderer/balance/balance.h"
#include "renderer/blackout/blackout.h"
#include "renderer/distortion/distortion.h"
#include "renderer/image/image.h"
#include "renderer/img/img.h"
#include "renderer/infill/runs.h"
#include "renderer/layer.h"
#include "renderer/pipeline.h"
#include "renderer/risk/collector.h"

namespace qv::renderer::infill {

namespace {

constexpr const char* module = "Infill";

// Counters are bytes: the caps are compared modulo 256.
inline uint8_t asByte(int64_t v) {
  return static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xff);
}

// The lattice kept as its distinct rows: a layer-sized pattern repeats every hexagon height, so a few
// dozen rows stand for all of it.
struct Pattern {
  int64_t width = 0;
  std::vector<uint32_t> rowOf;  // row y of the image is rows[rowOf[y]]
  std::vector<uint8_t> rows;    // distinct rows, 4 × width bytes each
  png::RunImage runs;           // the distinct rows as runs, in the same order

  const uint8_t* row(int64_t y) const {
    return rows.data() + static_cast<size_t>(rowOf[static_cast<size_t>(y)]) * static_cast<size_t>(4 * width);
  }
  std::span<const png::Run> rowRuns(int64_t y) const { return runs.row(rowOf[static_cast<size_t>(y)]); }

  // Fills `runs` from `rows`.
  void makeRuns() {
    image::Image img;
    img.width = width;
    img.height = width > 0 ? static_cast<int64_t>(rows.size() / static_cast<size_t>(4 * width)) : 0;
    img.stride = 4 * width;
    img.pix = rows;
    runs = png::RunsOf(img);
  }
};

Pattern compact(std::span<const uint8_t> pix, int64_t width, int64_t height) {
  Pattern p;
  p.width = width;
  p.rowOf.resize(static_cast<size_t>(height));
  const size_t stride = static_cast<size_t>(4 * width);
  std::unordered_map<std::string_view, uint32_t> seen;
  for (int64_t y = 0; y < height; ++y) {
    std::string_view row(reinterpret_cast<const char*>(pix.data()) + static_cast<size_t>(y) * stride, stride);
    auto [it, fresh] = seen.try_emplace(row, static_cast<uint32_t>(seen.size()));
    if (fresh) p.rows.insert(p.rows.end(), row.begin(), row.end());
    p.rowOf[static_cast<size_t>(y)] = it->second;
  }
  p.makeRuns();
  return p;
}

// The blank pattern of hollow plates: one row.
Pattern blankPattern(int64_t width, int64_t height, RGBA blank) {
  Pattern p;
  p.width = width;
  p.rowOf.assign(static_cast<size_t>(height), 0);
  p.rows.resize(static_cast<size_t>(4 * width));
  for (int64_t x = 0; x < width; ++x) std::memcpy(p.rows.data() + 4 * x, &blank, 4);
  p.makeRuns();
  return p;
}

// The counters of addLayerPix kept as streaks: per row, the stretches of pixels that have been
// material (red non-zero) in every layer added since a given one. A pixel's counter is the length of
// its streak, held to the cap, so a layer costs its runs, not its pixels, and rows without material
// take no memory.
class Streaks {
 public:
  Streaks(int64_t width, int64_t height, int64_t cap)
      : width_(static_cast<int32_t>(width)), cap_(cap), rows_(static_cast<size_t>(height)) {}

  // addLayerPix for one more layer.
  void add(const LayerRuns& l) {
    ++added_;
    if (cap_ <= 0) return;  // counters held to 0 never change
    // Streaks that have reached the cap all count the same from now on: they are held to start at
    // `full`, so that they join, and a row keeps at most one streak per counter value at each edge.
    const int64_t full = added_ - cap_ + 1;
    for (int64_t y = 0; y < l.height && y < static_cast<int64_t>(rows_.size()); ++y) {
      std::vector<Streak>& old = rows_[static_cast<size_t>(y)];
      const auto runs = l.row(y);
      next_.clear();
      size_t j = 0;
      for (size_t i = 0; i < runs.size();) {
        if (runs[i].r == 0) {
          ++i;
          continue;
        }
        const int32_t a = runs[i].x0;
        int32_t b = runs[i].x1;
        while (++i < runs.size() && runs[i].r != 0) b = runs[i].x1;
        // [a, b) is material: where it was already, the streak goes on; elsewhere one starts now.
        while (j < old.size() && old[j].x1 <= a) ++j;
        for (int32_t x = a; x < b;) {
          if (j < old.size() && old[j].x0 <= x) {
            const int32_t e = std::min(old[j].x1, b);
            put(x, e, std::max(old[j].since, full));
            x = e;
            if (old[j].x1 <= x) ++j;
          } else {
            const int32_t e = j < old.size() ? std::min(old[j].x0, b) : b;
            put(x, e, added_);
            x = e;
          }
        }
      }
      old.swap(next_);
    }
  }

  // The stretches of row y whose counters equal the cap, left to right, into `out`.
  void met(int64_t y, std::vector<std::pair<int32_t, int32_t>>& out) const {
    out.clear();
    if (cap_ <= 0) {  // a counter held to 0 is always 0
      out.push_back({0, width_});
      return;
    }
    for (const Streak& s : rows_[static_cast<size_t>(y)])
      if (added_ - s.since + 1 >= cap_) {
        if (!out.empty() && out.back().second == s.x0)
          out.back().second = s.x1;
        else
          out.push_back({s.x0, s.x1});
      }
  }

 private:
  struct Streak {
    int32_t x0, x1;
    int64_t since;  // the add from which these pixels have been material
  };
  void put(int32_t a, int32_t b, int64_t since) {
    if (!next_.empty() && next_.back().x1 == a && next_.back().since == since)
      next_.back().x1 = b;
    else
      next_.push_back({a, b, since});
  }

  int32_t width_;
  int64_t cap_;
  int64_t added_ = 0;
  std::vector<std::vector<Streak>> rows_;
  std::vector<Streak> next_;
};

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Holds a worker slot taken on one task and given back on another, whatever happens there.
struct SlotRelease {
  bool held = false;
  SlotRelease() = default;
  explicit SlotRelease(bool h) : held(h) {}
  SlotRelease(SlotRelease&& o) noexcept : held(o.held) { o.held = false; }
  SlotRelease& operator=(SlotRelease&&) = delete;
  ~SlotRelease() {
    if (held) balance::WorkerRemove();
  }
};

Error readWhole(const std::string& path, std::vector<uint8_t>& out) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error("cannot open " + path + ": " + std::strerror(errno));
  out.clear();
  uint8_t buf[65536];
  for (size_t k; (k = std::fread(buf, 1, sizeof buf, f.get())) > 0;) out.insert(out.end(), buf, buf + k);
  if (std::ferror(f.get())) return Error("cannot read " + path);
  return Error();
}

// An RGBA image as runs of equal pixels.
void toRuns(const image::Image& img, LayerRuns& out) {
  out.width = img.width;
  out.height = img.height;
  out.runs.clear();
  out.rowStart.assign(static_cast<size_t>(img.height) + 1, 0);
  for (int64_t y = 0; y < img.height; ++y) {
    out.rowStart[static_cast<size_t>(y)] = static_cast<uint32_t>(out.runs.size());
    const uint8_t* p = img.row(y);
    for (int64_t x = 0; x < img.width; ++x, p += 4) {
      if (x > 0 && p[0] == p[-4] && p[1] == p[-3] && p[2] == p[-2]) {
        out.runs.back().x1++;
      } else {
        out.runs.push_back({static_cast<int32_t>(x), static_cast<int32_t>(x + 1), p[0], p[1], p[2]});
      }
    }
  }
  out.rowStart[static_cast<size_t>(img.height)] = static_cast<uint32_t>(out.runs.size());
}

// The state of one run of the pass.
struct Pass {
  Infill& in;
  const PassLayers& layers;
  const Corrections& corrections;
  std::string folder;
  int64_t width, height;

  std::mutex mu;
  Error first;                            // the failure of the lowest layer, returned by Process
  int64_t firstLayer = INT64_MAX;         // its layer (INT64_MAX: a failure of no one layer)
  std::vector<pool::Future<void>> saves;  // destroyed first, waiting for the tasks
  // The layers go to an output other than the folder they are read from: the layers the pass leaves
  // as they are must be handed over too.
  bool handOver = false;

  // Layers are read and saved on several tasks at once: the failure kept is that of the lowest
  // layer, so that the message does not depend on which task came first.
  void failed(const Error& e, int64_t layer = INT64_MAX) {
    std::lock_guard lk(mu);
    if (!first || layer < firstLayer) {
      first = e;
      firstLayer = layer;
    }
  }

  std::string path(int64_t n) const { return output::LayerPath(folder, n); }

  // Waits until layer file n exists. False when the pass is killed, or when the slicer has finished
  // without writing it (then a layer it did write is an error; one beyond its last layer is not).
  bool waitFor(int64_t n, bool& missing) {
    missing = false;
    if (n < in.FirstLayer) return false;  // never rendered
    const std::string p = path(n);
    for (int64_t sleep = 1;; sleep = std::min<int64_t>(2 * sleep, 20)) {
      if (fileExists(p)) return true;
      if (in.Kill) return false;
      const int64_t written = in.LayersWritten;
      if (written >= 0) {
        if (fileExists(p)) return true;
        missing = n <= written;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
    }
  }

  // Layer n as runs; false when it is not there (logged and remembered as a failure when it should
  // be; `beyond`, if given, tells a layer past the slicer's last or a kill). Files of the layer
  // encoder are read as runs; anything else through the image decoders.
  bool load(int64_t n, LayerRuns& out, bool* beyond = nullptr) {
    bool missing = false;
    if (beyond) *beyond = false;
    if (!waitFor(n, missing)) {
      if (beyond) *beyond = !missing;
      if (missing) {
        mlog::Add(module, mlog::Level::Error, "Layer missing", n, path(n));
        failed(Error("layer " + std::to_string(n) + " was not written: " + path(n)), n);
      }
      return false;
    }
    Error e = read(path(n), out);
    if (!e && (out.width != width || out.height != height)) {
      e = Error(std::to_string(out.width) + "x" + std::to_string(out.height) + " pixels, not " +
                std::to_string(width) + "x" + std::to_string(height));
    }
    if (e) {
      mlog::Add(module, mlog::Level::Error, "Layer not loaded", n, e);
      failed(Error("layer " + std::to_string(n) + " cannot be read: " + e.message()), n);
      return false;
    }
    return true;
  }

  static Error read(const std::string& file, LayerRuns& out) {
    std::vector<uint8_t> data;
    if (Error e = readWhole(file, data)) return e;
    if (ReadRuns(data, out)) return Error();
    auto d = img::Decode(data);
    if (!d.ok()) return d.err;
    image::Image rgba =
        d.value.image.model == image::Model::RGBA ? std::move(d.value.image) : image::ToRGBA(d.value.image);
    toRuns(rgba, out);
    return Error();
  }

  // Hands the risk check, if any, the lit pixels of layer n as `lit()` gives them. The check never
  // costs a layer: when they cannot be had the layer is reported as not looked at.
  template <class Lit>
  void seen(int64_t n, Lit&& lit) noexcept {
    if (!in.Risk) return;
    try {
      in.Risk->Add(n, lit());
    } catch (const std::exception&) {
      try {
        in.Risk->Missing(n);
      } catch (const std::exception&) {
      }
    }
  }

  // Layer n stays as the rasterizer wrote it (read as `l`): the risk check sees it as it is, and an
  // output other than the pass's folder (a printer's file) takes it as it is.
  void unchanged(int64_t n, const LayerRuns& l) {
    if (handOver) {
      saveRuns(n, [l] {
        png::RunImage out;
        out.width = l.width, out.height = l.height;
        out.starts.reserve(static_cast<size_t>(l.height) + 1);
        out.starts.push_back(0);
        std::vector<png::Run> row;
        for (int64_t y = 0; y < l.height; ++y) {
          row.clear();
          for (const Run& r : l.row(y))
            row.push_back(
                {static_cast<uint32_t>(r.x1), uint32_t(r.r) | uint32_t(r.g) << 8 | uint32_t(r.b) << 16});
          out.addRow(row.data(), row.size());
        }
        return out;
      });
      return;
    }
    seen(n, [&] {
      risk::LitRunsBuilder lit(static_cast<int32_t>(l.width), static_cast<int32_t>(l.height));
      for (int64_t y = 0; y < l.height; ++y)
        for (const Run& r : l.row(y))
          if (in.Risk->Lit(RGBA{r.r, r.g, r.b, 255})) lit.Add(static_cast<int32_t>(y), r.x0, r.x1);
      return lit.Take();
    });
  }

  // Collects the save tasks that have finished.
  void reap(bool all) {
    std::erase_if(saves, [all](pool::Future<void>& f) {
      if (!all && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      f.get();
      return true;
    });
  }

  // Corrects, encodes and saves layer n from its RGBA bytes, the way the rasterizer finishes its
  // layers (a failure is logged here and returned).
  Error finish(int64_t n, std::vector<uint8_t> bytes) const {
    LayerFrame frame = FrameOf(n, width, height, layers.Fill, layers.Blank, std::move(bytes));
    LayerSettings s;
    s.Corrections = corrections;
    s.Output = layers.Output;
    s.Risk = in.Risk;
    Error e = WriteLayer(frame, {}, s);
    Release(frame);
    if (!e) return Error();
    mlog::Add(module, mlog::Level::Error, "Error saving layer", n, e);
    return Error("layer " + std::to_string(n) + " not saved: " + e.message());
  }

  // Finishes layer n on a task of its own, holding a worker slot until it is written.
  void save(int64_t n, std::vector<uint8_t> bytes) {
    balance::WorkerAdd();
    SlotRelease slot(true);
    reap(false);
    saves.push_back(pool::Async([this, n, b = std::move(bytes), s = std::move(slot)]() mutable {
      SlotRelease held = std::move(s);
      try {
        if (Error e = finish(n, std::move(b))) failed(e, n);
      } catch (const std::exception& e) {
        mlog::Add(module, mlog::Level::Error, "Error saving layer", n, e.what());
        failed(Error("layer " + std::to_string(n) + " not saved: " + e.what()), n);
      }
    }));
  }

  // Makes layer n as runs with `make`, then encodes and saves it, on a task of its own holding a
  // worker slot until the layer is written; the risk check sees the same runs.
  template <class Make>
  void saveRuns(int64_t n, Make&& make) {
    balance::WorkerAdd();
    SlotRelease slot(true);
    reap(false);
    saves.push_back(pool::Async([this, n, m = std::forward<Make>(make), s = std::move(slot)]() mutable {
      SlotRelease held = std::move(s);
      try {
        const png::RunImage r = m();
        if (in.Risk) in.Risk->AddRuns(n, r);
        output::Layer layer;
        layer.Number = n;
        layer.Width = r.width;
        layer.Height = r.height;
        layer.Runs = &r;
        if (Error e = layers.Output ? layers.Output->Write(layer) : Error("no output for the layers")) {
          mlog::Add(module, mlog::Level::Error, "Error saving layer", n, e);
          failed(Error("layer " + std::to_string(n) + " not saved: " + e.message()), n);
        }
      } catch (const std::exception& e) {
        mlog::Add(module, mlog::Level::Error, "Error saving layer", n, e.what());
        failed(Error("layer " + std::to_string(n) + " not saved: " + e.what()), n);
      }
    }));
  }
};

// Intervals [a, b) of the pixels of one row whose red byte is 255, left to right.
using Intervals = std::vector<std::pair<int32_t, int32_t>>;

// The full red intervals of rows [y0, y1) of a layer whose other rows hold none.
struct FullRows {
  int64_t y0 = 0, y1 = 0;
  std::vector<Intervals> rows;

  void add(int64_t y, int32_t a, int32_t b) {
    auto& r = rows[static_cast<size_t>(y - y0)];
    if (!r.empty() && r.back().second == a)
      r.back().second = b;
    else
      r.push_back({a, b});
  }
};

FullRows fullRows(const LayerRuns& l, int64_t y0, int64_t y1) {
  FullRows f{y0, y1, std::vector<Intervals>(static_cast<size_t>(y1 - y0))};
  for (int64_t y = y0; y < y1; ++y)
    for (const Run& r : l.row(y))
      if (r.r == 255) f.add(y, r.x0, r.x1);
  return f;
}

FullRows fullRows(std::span<const uint8_t> pix, int64_t width, int64_t height) {
  FullRows f{0, height, std::vector<Intervals>(static_cast<size_t>(height))};
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = pix.data() + 4 * y * width;
    for (int64_t x = 0; x < width; ++x)
      if (row[4 * x] == 255) f.add(y, static_cast<int32_t>(x), static_cast<int32_t>(x + 1));
  }
  return f;
}

// The first x in [a, b) where c[x] >= side is `reached`, or b.
inline int64_t seekCount(const int32_t* c, int64_t a, int64_t b, int32_t side, bool reached) {
  int64_t x = a;
#if defined(__SSE2__)
  // Sixteen columns at a time: a bit per column, set where the count has reached side.
  const __m128i below = _mm_set1_epi32(side - 1);
  auto at = [&](int64_t k) {
    return _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + x + k)), below);
  };
  for (; x + 16 <= b; x += 16) {
    const __m128i m = _mm_packs_epi16(_mm_packs_epi32(at(0), at(4)), _mm_packs_epi32(at(8), at(12)));
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(m));
    if (!reached) bits ^= 0xFFFF;
    if (bits != 0) return x + std::countr_zero(bits);
  }
#endif
  while (x < b && (c[x] >= side) != reached) ++x;
  return x;
}

// The deep pixels of a layer as the dimming scan (red channel, value 255) lists them, found from its
// full red intervals: fn(y, a, b) for each interval of deep pixels, rows top to bottom.
//
// The scan passes a pixel when the 2 × wall + 1 pixels centred on it along the flat pixel sequence
// (each row's end joined to the next row's start) are full in each of the 2 × wall + 1 rows centred
// on it, and the pixel lies in a section of the scan: sections are wall / 2 pixels square, and the
// outer band (3 sections at the top and left, 2 at the bottom and right) is never scanned. A section
// around a passing pixel is full by itself. Work is proportional to the material, not the image.
template <class Fn>
void forDeep(int64_t width, int64_t height, int64_t wall, const FullRows& f, Fn&& fn) {
  int64_t hWall = wall / 2, w = wall;
  if (hWall < 1) hWall = 1, w = 1;
  const int64_t y0 = f.y0, y1 = f.y1, W = width;
  if (w >= height || y0 >= y1) return;
  const int64_t side = 2 * w + 1;
  const int64_t sx0 = 3 * hWall, sx1 = hWall * (width / hWall - 2);
  const int64_t sy0 = 3 * hWall, sy1 = hWall * (height / hWall - 2);
  if (sx0 >= sx1 || sy0 >= sy1) return;
  auto row = [&](int64_t y) -> const Intervals& { return f.rows[static_cast<size_t>(y - y0)]; };
  // Flat runs across row ends: where the run holding pixel (0, y) ends, where the one holding
  // (W − 1, y) starts; −1 when that pixel is not full.
  const size_t n = static_cast<size_t>(y1 - y0);
  std::vector<int64_t> startEnd(n, -1), endStart(n, -1);
  for (int64_t y = y1 - 1; y >= y0; --y) {
    const Intervals& r = row(y);
    if (r.empty() || r.front().first != 0) continue;
    const int64_t b = r.front().second;
    startEnd[static_cast<size_t>(y - y0)] =
        b == W && y + 1 < y1 && startEnd[static_cast<size_t>(y + 1 - y0)] >= 0
            ? startEnd[static_cast<size_t>(y + 1 - y0)]
            : y * W + b;
  }
  for (int64_t y = y0; y < y1; ++y) {
    const Intervals& r = row(y);
    if (r.empty() || r.back().second != W) continue;
    const int64_t a = r.back().first;
    endStart[static_cast<size_t>(y - y0)] = a == 0 && y > y0 && endStart[static_cast<size_t>(y - 1 - y0)] >= 0
                                                ? endStart[static_cast<size_t>(y - 1 - y0)]
                                                : y * W + a;
  }
  // Each row's intervals shrunk by the wall along the flat sequence.
  std::vector<Intervals> eroded(n);
  int64_t X0 = W, X1 = 0;
  for (int64_t y = y0; y < y1; ++y) {
    for (auto [a, b] : row(y)) {
      const int64_t fa = a == 0 && y > y0 && endStart[static_cast<size_t>(y - 1 - y0)] >= 0
                             ? endStart[static_cast<size_t>(y - 1 - y0)]
                             : y * W + a;
      const int64_t fb = b == W && y + 1 < y1 && startEnd[static_cast<size_t>(y + 1 - y0)] >= 0
                             ? startEnd[static_cast<size_t>(y + 1 - y0)]
                             : y * W + b;
      const int64_t ea = std::max<int64_t>(fa + w - y * W, 0), eb = std::min<int64_t>(fb - w - y * W, W);
      if (ea >= eb) continue;
      eroded[static_cast<size_t>(y - y0)].push_back({static_cast<int32_t>(ea), static_cast<int32_t>(eb)});
      X0 = std::min(X0, ea), X1 = std::max(X1, eb);
    }
  }
  X0 = std::max(X0, sx0), X1 = std::min(X1, sx1);
  if (X0 >= X1) return;
  // Down each column: how many rows in a row have passed; a pixel w rows up is deep once that
  // reaches 2 × wall + 1.
  std::vector<int32_t> count(static_cast<size_t>(X1 - X0), 0);
  int32_t* c = count.data() - X0;
  for (int64_t y = y0; y < y1; ++y) {
    int64_t x = X0;
    for (auto [a, b] : eroded[static_cast<size_t>(y - y0)]) {
      const int64_t lo = std::max<int64_t>(a, X0), hi = std::min<int64_t>(b, X1);
      if (lo >= hi) continue;
      for (; x < lo; ++x) c[x] = 0;
      for (; x < hi; ++x) c[x] = std::min<int32_t>(c[x] + 1, static_cast<int32_t>(side));
    }
    for (; x < X1; ++x) c[x] = 0;
    const int64_t r = y - w;
    if (r < sy0 || r >= sy1 || r >= height - w) continue;
    for (int64_t a = seekCount(c, X0, X1, static_cast<int32_t>(side), true); a < X1;) {
      const int64_t b = seekCount(c, a, X1, static_cast<int32_t>(side), false);
      fn(r, a, b);
      a = seekCount(c, b, X1, static_cast<int32_t>(side), true);
    }
  }
}

// Paints the pattern over the deep pixels whose counters equal the caps; patternRow(y) gives the
// pattern's row y. Returns the material removed, in pixels; `painted` counts the pixels painted.
template <class PatternRow>
double paintDeep(int64_t width, int64_t height, int64_t wall, const FullRows& full,
                 std::span<const uint8_t> before, std::span<const uint8_t> after, int64_t topCap,
                 int64_t bottomCap, std::span<uint8_t> layer, uint8_t blankRed, PatternRow&& patternRow,
                 int64_t* painted = nullptr) {
  const uint8_t top = asByte(topCap), bottom = asByte(bottomCap);
  const size_t n = std::min({before.size(), after.size(), layer.size() / 4});
  uint64_t fell = 0;  // sum of the red bytes' falls
  forDeep(width, height, wall, full, [&](int64_t y, int64_t a, int64_t b) {
    const uint8_t* pat = patternRow(y);
    const size_t k0 = static_cast<size_t>(y * width);
    for (int64_t x = a; x < b; ++x) {
      const size_t k = k0 + static_cast<size_t>(x);
      if (k >= n || before[k] != bottom || after[k] != top) continue;
      uint8_t* p = layer.data() + 4 * k;
      fell += static_cast<uint64_t>(p[0] - pat[4 * x]);
      std::memcpy(p, pat + 4 * x, 3);
      if (painted) ++*painted;
    }
  });
  return static_cast<double>(fell) / (blankRed < 255 ? 255.0 - blankRed : 1.0);
}

// Stretches of pixels [a, b) of row y.
struct Span {
  int64_t y, a, b;
};

// What a layer offers to hollowing, found from the layer alone (while it waits in the window for the
// layers above it): its deep pixels, row by row, left to right. Blank: every row is background.
struct Depth {
  bool blank = true;
  std::vector<Span> deep;
};

Depth depthOf(const LayerRuns& l, int64_t wall, RGBA background) {
  Depth d;
  // Only rows that differ from the background can hold material.
  int64_t y0 = 0, y1 = l.height;
  while (y0 < y1 && l.uniform(y0, background.R, background.G, background.B)) ++y0;
  while (y1 > y0 && l.uniform(y1 - 1, background.R, background.G, background.B)) --y1;
  if (y0 == y1) return d;
  d.blank = false;
  forDeep(l.width, l.height, wall, fullRows(l, y0, y1), [&](int64_t y, int64_t a, int64_t b) {
    d.deep.push_back({y, a, b});
  });
  return d;
}

// The stretches of the deep pixels whose counters equal the caps: the pixels to paint.
std::vector<Span> capped(const std::vector<Span>& deep, const Streaks& below, const Streaks& above) {
  std::vector<Span> out;
  std::vector<std::pair<int32_t, int32_t>> b, a, both;
  for (size_t k = 0; k < deep.size();) {
    const int64_t y = deep[k].y;
    below.met(y, b);
    above.met(y, a);
    both.clear();
    for (size_t i = 0, j = 0; i < b.size() && j < a.size();) {
      const int32_t lo = std::max(b[i].first, a[j].first), hi = std::min(b[i].second, a[j].second);
      if (lo < hi) both.push_back({lo, hi});
      (b[i].second < a[j].second ? i : j)++;
    }
    size_t i = 0;
    for (; k < deep.size() && deep[k].y == y; ++k) {
      const Span d = deep[k];
      while (i < both.size() && both[i].second <= d.a) ++i;
      for (size_t m = i; m < both.size() && both[m].first < d.b; ++m) {
        const int64_t lo = std::max<int64_t>(both[m].first, d.a), hi = std::min<int64_t>(both[m].second, d.b);
        if (lo < hi) out.push_back({y, lo, hi});
      }
    }
  }
  return out;
}

// Paints the pattern over `spans` of a layer held as runs; the painted layer goes to `out`. Deep
// pixels are full (red 255), so each painted pixel removes 255 less the pattern's red. Returns the
// material removed, in pixels.
double paintRuns(const LayerRuns& l, const std::vector<Span>& spans, const Pattern& pattern, uint8_t blankRed,
                 png::RunImage& out) {
  const int64_t width = l.width, height = l.height;
  auto rgb = [](const Run& r) { return uint32_t{r.r} | uint32_t{r.g} << 8 | uint32_t{r.b} << 16; };
  out.width = width;
  out.height = height;
  out.runs.clear();
  out.runs.reserve(l.runs.size() + 4 * spans.size());
  out.starts.clear();
  out.starts.reserve(static_cast<size_t>(height) + 1);
  out.starts.push_back(0);
  std::vector<png::Run> row;
  uint64_t fell = 0;  // sum of the red bytes' falls
  size_t k = 0;
  for (int64_t y = 0; y < height; ++y) {
    const auto src = l.row(y);
    row.clear();
    size_t j = 0;
    int64_t x = 0;
    auto copyTo = [&](int64_t to) {  // the layer's own pixels [x, to)
      while (x < to) {
        while (src[j].x1 <= x) ++j;
        const int64_t e = std::min<int64_t>(src[j].x1, to);
        row.push_back({static_cast<uint32_t>(e), rgb(src[j])});
        x = e;
      }
    };
    for (; k < spans.size() && spans[k].y == y; ++k) {
      const Span sp = spans[k];
      copyTo(sp.a);
      const auto pat = pattern.rowRuns(y);
      auto it = std::upper_bound(pat.begin(), pat.end(), static_cast<uint32_t>(sp.a),
                                 [](uint32_t v, const png::Run& r) { return v < r.end; });
      for (; x < sp.b; ++it) {
        const int64_t e = std::min<int64_t>(it->end, sp.b);
        row.push_back({static_cast<uint32_t>(e), it->rgb});
        fell += static_cast<uint64_t>(255 - (it->rgb & 0xff)) * static_cast<uint64_t>(e - x);
        x = e;
      }
    }
    copyTo(width);
    out.addRow(row.data(), row.size());
  }
  return static_cast<double>(fell) / (blankRed < 255 ? 255.0 - blankRed : 1.0);
}

// paintRuns on a layer's RGBA bytes.
double paintPixels(std::span<uint8_t> pix, const std::vector<Span>& spans, const Pattern& pattern,
                   uint8_t blankRed) {
  uint64_t fell = 0;
  for (const Span& sp : spans) {
    const uint8_t* pat = pattern.row(sp.y);
    for (int64_t x = sp.a; x < sp.b; ++x) {
      uint8_t* p = pix.data() + 4 * (sp.y * pattern.width + x);
      fell += static_cast<uint64_t>(p[0] - pat[4 * x]);
      std::memcpy(p, pat + 4 * x, 3);
    }
  }
  return static_cast<double>(fell) / (blankRed < 255 ? 255.0 - blankRed : 1.0);
}

// What hatching one layer takes: the pass, the pattern, and the counters of the layers below and
// above.
struct Hatcher {
  Pass& pass;
  const Pattern& pattern;
  const Streaks& below;
  const Streaks& above;
  RGBA blank;
  bool finish;  // every layer is corrected and written whole

  // Paints the pattern into layer n (its runs and depth) where its material lies deep enough and the
  // caps are met, and has the layer saved: whole (corrected) when `finish`, else from its runs, and
  // not at all when nothing was painted. Sets `removed` to the material removed, in pixels, once
  // known (the painting and saving may go on on a task of their own).
  void layer(int64_t n, LayerRuns l, const Depth& depth, double& removed) {
    removed = 0;
    if (depth.blank && !finish) {  // nothing to hollow, nothing to change
      pass.unchanged(n, l);
      return;
    }
    std::vector<Span> paint = capped(depth.deep, below, above);
    if (finish) {
      std::vector<uint8_t> pix = image::TakeBuffer(static_cast<size_t>(4 * pass.width * pass.height));
      PaintRows(l, 0, pass.height, pix);
      removed = paintPixels(pix, paint, pattern, blank.R);
      pass.save(n, std::move(pix));
      return;
    }
    if (paint.empty()) return pass.unchanged(n, l);  // the rasterizer's file is already this layer
    pass.saveRuns(n, [&pat = pattern, red = blank.R, &removed, l = std::move(l), p = std::move(paint)] {
      png::RunImage out;
      removed = paintRuns(l, p, pat, red, out);
      return out;
    });
  }
};

}  // namespace

bool Hollows(uint8_t hatching) {
  return hatching == 1 || hatching == 2;
}

uint8_t HatchingType(uint8_t hatching) {
  if (hatching == 0 || Hollows(hatching)) return hatching;
  mlog::Add(module, mlog::Level::Warning, "Unknown hatching type", static_cast<int>(hatching),
            "- slicing without hatching");
  return 0;
}

std::vector<uint8_t> hexagonGenerate(int64_t width, int64_t height, RGBA fillColor, RGBA blankColor,
                                     int64_t wall, int64_t space) {
  blackout::Image img = blackout::NewColor(width, height, fillColor, blankColor);
  const double w = static_cast<double>(wall);
  const double a = static_cast<double>(space), s = 1.15 * a;
  const int64_t stepX = static_cast<int64_t>(std::trunc(s)) + static_cast<int64_t>(std::trunc(0.5 * s));
  const int64_t stepY = static_cast<int64_t>(std::trunc(a));
  if (img.Dest.empty() || stepX < 1 || stepY < 1) return std::move(img.Dest.pix);
  for (int64_t x = 0; x <= width; x += stepX) {
    for (int64_t y = 0; y < height; y += stepY) {
      const double b = static_cast<double>(x), yy = static_cast<double>(y);
      img.Line(w, b + 0.25 * s, yy, b + 0.75 * s, yy);              // top edge
      img.Line(w, b + 0.75 * s, yy, b + s, yy + 0.5 * a);           // upper right edge
      img.Line(w, b + s, yy + 0.5 * a, b + 1.5 * s, yy + 0.5 * a);  // bar to the next column
      img.Line(w, b + s, yy + 0.5 * a, b + 0.75 * s, yy + a);       // lower right edge
      img.Line(w, b + 0.75 * s, yy + a, b + 0.25 * s, yy + a);      // bottom edge
      img.Line(w, b + 0.25 * s, yy + a, b, yy + 0.5 * a);           // lower left edge
      img.Line(w, b, yy + 0.5 * a, b + 0.25 * s, yy);               // upper left edge
    }
  }
  img.canvas.reset();
  return std::move(img.Dest.pix);
}

void addLayerPix(std::span<uint8_t> mask, std::span<const uint8_t> layer, int64_t cap) {
  const uint8_t c = asByte(cap);
  const size_t n = std::min(mask.size(), layer.size() / 4);
  uint8_t* m = mask.data();
  const uint8_t* p = layer.data();
  for (size_t k = 0; k < n; ++k) {
    if (p[4 * k] != 0) {
      if (m[k] != c) ++m[k];
    } else if (m[k] != 0) {
      m[k] = 0;  // written only when it changes: untouched counter pages stay unallocated
    }
  }
}

std::vector<int64_t> deepPositions(int64_t width, int64_t height, int64_t wall,
                                   std::span<const uint8_t> pix) {
  if (width <= 0 || height <= 0 || static_cast<int64_t>(pix.size()) / 4 / width < height) return {};
  std::vector<int64_t> pos;
  forDeep(width, height, wall, fullRows(pix, width, height), [&](int64_t y, int64_t a, int64_t b) {
    for (int64_t x = a; x < b; ++x) pos.push_back(4 * (y * width + x));
  });
  return pos;
}

double hatchingLayer(std::span<const uint8_t> beforeLayer, std::span<const uint8_t> afterLayer,
                     int64_t topCap, int64_t bottomCap, std::span<uint8_t> layer, int64_t pixs,
                     std::span<const uint8_t> pattern, int64_t width, int64_t height, int64_t wall,
                     uint8_t blankRed) {
  if (width <= 0 || height <= 0 || static_cast<int64_t>(layer.size()) / 4 / width < height ||
      static_cast<int64_t>(pattern.size()) / 4 / width < height)
    return 0;
  const size_t n =
      std::min(static_cast<size_t>(std::max<int64_t>(pixs, 0)), static_cast<size_t>(width * height));
  return paintDeep(width, height, wall, fullRows(layer, width, height),
                   beforeLayer.first(std::min(n, beforeLayer.size())),
                   afterLayer.first(std::min(n, afterLayer.size())), topCap, bottomCap, layer, blankRed,
                   [&](int64_t y) { return pattern.data() + 4 * y * width; });
}

namespace {

// The caps and the hexagon height a pass works with, each logged when it had to change: caps count
// layers with byte counters (held to 0 … 255), and a lattice finer than minGap clogs.
struct PassLimits {
  int64_t TopCap = 0, BottomCap = 0, Gap = 0;
};

PassLimits limitsOf(const Hollowing& h) {
  PassLimits p{h.TopCap, h.BottomCap, h.Gap};
  for (int64_t* cap : {&p.TopCap, &p.BottomCap}) {
    if (*cap < 0 || *cap > 255) {
      mlog::Add(module, mlog::Level::Warning, "Cap of", *cap, "layers held to",
                std::clamp<int64_t>(*cap, 0, 255));
      *cap = std::clamp<int64_t>(*cap, 0, 255);
    }
  }
  if (p.Gap < minGap) {
    mlog::Add(module, mlog::Level::Warning, "Increase gap to 20 as minimum");
    p.Gap = minGap;
  }
  return p;
}

// The pattern painted over deep pixels: the hexagon lattice (hatching 1) or the background.
Pattern patternOf(uint8_t hatching, const PassLayers& layers, const Hollowing& h, int64_t gap) {
  mlog::Add(module, mlog::Level::Warning, "Generating infill structure");
  Pattern pattern =
      hatching == 1
          ? compact(hexagonGenerate(layers.Width, layers.Height, layers.Fill, layers.Blank, h.Wall, gap),
                    layers.Width, layers.Height)
          : blankPattern(layers.Width, layers.Height, layers.Blank);
  mlog::Add(module, mlog::Level::Warning, "Infill structure generated");
  return pattern;
}

}  // namespace

Error Infill::Process(const PassLayers& layers, const Hollowing& h, const Corrections& corrections) {
  const uint8_t hatching = HatchingType(h.Type);
  const int64_t width = layers.Width, height = layers.Height;
  const RGBA blankColor = layers.Blank;
  if (hatching == 0) return Error();
  if (width < 1 || height < 1 || width > (int64_t{1} << 20) || height > (int64_t{1} << 20)) {
    mlog::Add(module, mlog::Level::Error, "Invalid layer size", width, height);
    return Error("infill: invalid layer size " + std::to_string(width) + "x" + std::to_string(height));
  }
  const PassLimits limits = limitsOf(h);
  const int64_t T = limits.TopCap, B = limits.BottomCap, L = std::max<int64_t>(layers.Count, 0);
  Removed.assign(static_cast<size_t>(L), 0.0);
  const Pattern pattern = patternOf(hatching, layers, h, limits.Gap);

  Streaks beforeLayer(width, height, B), afterLayer(width, height, T);
  // Without an output of the job's the layers are rewritten in their folder.
  output::PlateFolder ownFolder(layers.Folder);
  PassLayers into = layers;
  if (!into.Output) into.Output = &ownFolder;
  Pass pass{*this, into, corrections, layers.Folder, width, height, {}, {}, INT64_MAX, {}};
  const auto* intoFolder = dynamic_cast<const output::PlateFolder*>(into.Output);
  pass.handOver = !intoFolder || intoFolder->Folder() != layers.Folder;
  // Layers the pass does not hatch still need the corrections it gives the others.
  const bool finish = !corrections.Mask.empty() || (corrections.Lens && distortion::Active()) ||
                      corrections.Dimming.Type != 0;
  const size_t bytes = static_cast<size_t>(4 * width * height);

  Hatcher hatcher{pass, pattern, beforeLayer, afterLayer, blankColor, finish};
  // A layer that only needs the mask and the correction, if anything.
  auto finishLayer = [&](int64_t n, const LayerRuns& l) {
    if (!finish) return pass.unchanged(n, l);
    std::vector<uint8_t> pix = image::TakeBuffer(bytes);
    PaintRows(l, 0, height, pix);
    pass.save(n, std::move(pix));
  };
  auto end = [&]() {
    pass.reap(true);
    if (Kill) return Error("infill stopped");
    return pass.first;
  };

  try {
    // Each layer file is read once: a layer is loaded as the top of the window T steps before it is
    // hatched, and kept (as runs) until then. The next top layer is read while a layer is painted.
    struct Loaded {
      int64_t n = 0;
      bool ok = false, beyond = false;
      LayerRuns runs;
      Depth depth;  // for layers in the hatched range
    };
    auto fetch = [&](int64_t n, bool hatched) {
      Loaded l;
      l.n = n;
      l.ok = pass.load(n, l.runs, &l.beyond);
      if (l.ok && hatched) l.depth = depthOf(l.runs, h.OuterWall, blankColor);
      return l;
    };
    std::deque<Loaded> window;  // loaded layers above the one being hatched, in order
    auto take = [&](int64_t n, bool hatched) {
      if (!window.empty() && window.front().n == n) {
        Loaded l = std::move(window.front());
        window.pop_front();
        return l;
      }
      return fetch(n, hatched);
    };
    // The bottom window: layers 1 … B.
    for (int64_t n = 1; n <= B; ++n) {
      if (Kill) return end();
      Loaded l = fetch(n, false);
      if (!l.ok) continue;
      beforeLayer.add(l.runs);
      finishLayer(n, l.runs);
    }
    // The top window of the first hatched layer, less its last layer (read in the loop).
    for (int64_t n = B + 2; n <= B + T; ++n) {
      if (Kill) return end();
      window.push_back(fetch(n, n < L - T));
      if (window.back().ok) afterLayer.add(window.back().runs);
    }
    int64_t i = B + 1;
    // The next few top layers are read, and their depth found, on tasks of their own while a layer
    // is hatched. The worker slot of a save is taken after loading: holding it while waiting for a
    // layer could starve the rasterizer of the slot it needs to write that layer.
    constexpr int64_t readAhead = 4;
    std::deque<pool::Future<Loaded>> ahead;  // layers i + T, i + T + 1, … being read
    int64_t queued = i + T;                  // the next one to read
    for (; i < L - T && !Kill; ++i) {
      for (; queued < L && queued < i + T + readAhead; ++queued)
        ahead.push_back(
            pool::Async([&fetch, n = queued, hatched = queued < L - T] { return fetch(n, hatched); }));
      Loaded layer = take(i, true);
      Loaded top = ahead.front().get();
      ahead.pop_front();
      if (top.ok) afterLayer.add(top.runs);
      if (layer.ok) {
        mlog::Add(module, mlog::Level::Warning, "Hatching layer", i);
        beforeLayer.add(layer.runs);
      }
      window.push_back(std::move(top));
      if (Kill) break;
      if (!layer.ok) continue;
      hatcher.layer(i, std::move(layer.runs), layer.depth, Removed[static_cast<size_t>(i - 1)]);
    }
    ahead.clear();  // after a kill: waits for the reads still going on
    // The layers above the hatched range: only the mask and the correction, up to the slicer's last
    // (and what the risk check must see).
    if (finish || Risk) {
      for (int64_t n = std::max(i, B + 1); !Kill; ++n) {
        Loaded l = take(n, false);
        if (l.beyond) break;  // past the slicer's last layer (or killed)
        if (l.ok) finishLayer(n, l.runs);
      }
    }
  } catch (const std::exception& e) {
    mlog::Add(module, mlog::Level::Error, "Infill failed:", e.what());
    pass.failed(Error(std::string("infill failed: ") + e.what()));
  }
  return end();
}

}  // namespace qv::renderer::infill
