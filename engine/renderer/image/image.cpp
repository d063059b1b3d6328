#include "renderer/image/image.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include "core/memory.h"
#include "pool/pool.h"

namespace qv::renderer::image {

const char* ModelName(Model m) {
  switch (m) {
    case Model::Gray:
      return "Gray";
    case Model::Gray16:
      return "Gray16";
    case Model::RGBA:
      return "RGBA";
    case Model::NRGBA:
      return "NRGBA";
    case Model::RGBA64:
      return "RGBA64";
    case Model::NRGBA64:
      return "NRGBA64";
    case Model::Paletted:
      return "Paletted";
  }
  return "?";
}

int BytesPerPixel(Model m) {
  switch (m) {
    case Model::Gray:
    case Model::Paletted:
      return 1;
    case Model::Gray16:
      return 2;
    case Model::RGBA:
    case Model::NRGBA:
      return 4;
    case Model::RGBA64:
    case Model::NRGBA64:
      return 8;
  }
  return 4;
}

Image New(Model m, int64_t width, int64_t height) {
  Image img;
  img.model = m;
  if (width <= 0 || height <= 0) return img;
  img.width = width;
  img.height = height;
  img.stride = width * BytesPerPixel(m);
  img.pix.assign(static_cast<size_t>(img.stride * height), 0);
  return img;
}

namespace {

inline uint32_t be16(const uint8_t* p) {
  return uint32_t(p[0]) << 8 | p[1];
}

// Premultiplies 16-bit non-premultiplied channels.
inline Color64 premul16(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return {r * a / 0xffff, g * a / 0xffff, b * a / 0xffff, a};
}

inline Color64 fromNRGBA8(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return premul16(r * 0x101u, g * 0x101u, b * 0x101u, a * 0x101u);
}

}  // namespace

Color64 Image::At(int64_t x, int64_t y) const {
  const uint8_t* p = row(y) + x * BytesPerPixel(model);
  switch (model) {
    case Model::Gray: {
      uint32_t v = p[0] * 0x101u;
      return {v, v, v, 0xffff};
    }
    case Model::Gray16: {
      uint32_t v = be16(p);
      return {v, v, v, 0xffff};
    }
    case Model::RGBA:
      return {p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u, p[3] * 0x101u};
    case Model::NRGBA:
      return fromNRGBA8(p[0], p[1], p[2], p[3]);
    case Model::RGBA64:
      return {be16(p), be16(p + 2), be16(p + 4), be16(p + 6)};
    case Model::NRGBA64:
      return premul16(be16(p), be16(p + 2), be16(p + 4), be16(p + 6));
    case Model::Paletted: {
      if (p[0] >= palette.size()) return {0, 0, 0, 0xffff};  // out-of-range index: opaque black
      const RGBA& c = palette[p[0]];
      return fromNRGBA8(c.R, c.G, c.B, c.A);
    }
  }
  return {};
}

namespace {

struct Pool {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> free;  // oldest first
  size_t bytes = 0;                       // their capacity
};

Pool& pool() {
  static Pool p;
  return p;
}

// Buffers kept: enough for the layer workers that run at once, each holding two.
size_t poolLimit() {
  // Asked once: each call reads a system file, and this runs for every layer.
  static const size_t limit = 2 * (pool::Processors() + 1);
  return limit;
}

constexpr size_t kPoolMinBytes = 1 << 20;  // small buffers are cheap to allocate

}  // namespace

std::vector<uint8_t> TakeBuffer(size_t n, bool sparse) {
  if (n >= kPoolMinBytes) {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    auto fits = [&](const std::vector<uint8_t>& b) { return b.capacity() >= n && b.capacity() / 2 <= n; };
    auto take = [&](auto it) {
      std::vector<uint8_t> b = std::move(*it);
      p.bytes -= b.capacity();
      p.free.erase(it);
      b.resize(n);
      return b;
    };
    // A sparse caller takes the buffer given back last: the same few buffers go round, and the
    // pages they hold stay those of the last layers.
    if (sparse) {
      for (auto it = p.free.rbegin(); it != p.free.rend(); ++it)
        if (fits(*it)) return take(std::next(it).base());
    } else {
      for (auto it = p.free.begin(); it != p.free.end(); ++it)
        if (fits(*it)) return take(it);
    }
  }
  if (sparse) return TakeZeroBuffer(n);
  std::vector<uint8_t> b;
  b.reserve(n);
  AdviseHugePages(b.data(), n);  // a fresh canvas is first painted page by page
  b.resize(n);
  return b;
}

std::vector<uint8_t> TakeZeroBuffer(size_t n) {
  // The vector zeroes what it grows into: grown a step at a time, each step's pages are given back
  // at once, so at most one step is ever held. Huge pages make the rows written later cost a fault
  // per 2 MiB instead of one per 4 KiB.
  constexpr size_t step = HugePage;
  std::vector<uint8_t> b;
  b.reserve(n);
  AdviseHugePages(b.data(), n);
  while (b.size() < n) {
    const size_t from = b.size();
    b.resize(std::min(n, from + step));
    ReleasePages(b.data() + from, b.size() - from);
  }
  return b;
}

void GiveBuffer(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() < kPoolMinBytes) return;
  Pool& p = pool();
  std::vector<uint8_t> dropped;  // freed after the lock
  std::lock_guard lk(p.mu);
  p.bytes += buffer.capacity();
  p.free.push_back(std::move(buffer));
  if (p.free.size() > poolLimit()) {
    dropped = std::move(p.free.front());
    p.bytes -= dropped.capacity();
    p.free.pop_front();
  }
}

void ReleaseBuffers(bool inBackground) {
  auto drop = std::make_shared<std::deque<std::vector<uint8_t>>>();
  {
    std::lock_guard lk(pool().mu);
    drop->swap(pool().free);
    pool().bytes = 0;
  }
  if (inBackground && !drop->empty()) qv::pool::Run([d = std::move(drop)] { d->clear(); });
}

size_t PooledBuffers() {
  std::lock_guard lk(pool().mu);
  return pool().free.size();
}

size_t PooledBytes() {
  std::lock_guard lk(pool().mu);
  return pool().bytes;
}

size_t TrimBuffers(size_t atMost) {
  std::deque<std::vector<uint8_t>> drop;  // freed after the lock
  size_t left;
  {
    Pool& p = pool();
    std::lock_guard lk(p.mu);
    while (p.bytes > atMost && !p.free.empty()) {
      p.bytes -= p.free.front().capacity();
      drop.push_back(std::move(p.free.front()));
      p.free.pop_front();
    }
    left = p.bytes;
  }
  return left;
}

Image ToRGBA(const Image& src) {
  Image dst = NewRGBA(src.width, src.height);
  for (int64_t y = 0; y < src.height; ++y) {
    uint8_t* d = dst.row(y);
    if (src.model == Model::RGBA) {
      std::copy_n(src.row(y), src.width * 4, d);
      continue;
    }
    for (int64_t x = 0; x < src.width; ++x, d += 4) {
      Color64 c = src.At(x, y);
      d[0] = uint8_t(c.R >> 8);
      d[1] = uint8_t(c.G >> 8);
      d[2] = uint8_t(c.B >> 8);
      d[3] = uint8_t(c.A >> 8);
    }
  }
  return dst;
}

}  // namespace qv::renderer::image
