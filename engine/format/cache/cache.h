// The per-layer triangle cache: the layer's candidate triangles, taken out one by one as the contour
// chaining uses them, with buckets on a 0.1 mm grid for finding a triangle's neighbours.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/flatmap.h"
#include "format/tri/tri.h"

namespace qv::format::cache {

// Grid key of (x, y): trunc(10·x) + trunc(10·y) × 10000 with 32-bit float products and wrapping
// 32-bit integer arithmetic. Truncation toward zero makes the cell at 0 span (−0.1, 0.1). Keys of
// distant points can coincide: a bucket lists candidates, never proof of adjacency.
int32_t Key(float x, float y);

// Size score of a triangle: the extent of its vertices along the diagonal, max(X + Y) − min(X + Y).
float SizeScore(const tri::Tri& t);

// A bucket's triangle list: up to six indices inline (most cells hold a few), more on the heap.
class Bucket {
 public:
  Bucket() = default;
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;
  Bucket(Bucket&& o) noexcept { take(o); }
  Bucket& operator=(Bucket&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~Bucket() { release(); }

  uint32_t* data() { return cap_ > inlineCap ? heap_ : inline_; }
  const uint32_t* data() const { return cap_ > inlineCap ? heap_ : inline_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  uint32_t* begin() { return data(); }
  uint32_t* end() { return data() + n_; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + n_; }
  uint32_t& operator[](size_t i) { return data()[i]; }

  void push_back(uint32_t id);
  // Deletes the element at position i, keeping the order of the others.
  void eraseAt(size_t i);

 private:
  static constexpr uint32_t inlineCap = 6;
  void take(Bucket& o);
  void release();

  uint32_t n_ = 0, cap_ = inlineCap;
  union {
    uint32_t inline_[inlineCap];
    uint32_t* heap_;
  };
};

struct Layer {
  // Buckets: for each grid key, the available triangles having a vertex with that key, in order of
  // addition (after SortBySize: largest score first, ties in order of addition).
  FlatMap<int32_t, Bucket> m;
  // Triangles in order of addition, consumed from the front by Pop (removal elsewhere is lazy).
  std::vector<uint32_t> sortedTri;
  // Size score of each triangle ever added, and whether it is still available.
  struct Entry {
    float size = 0;
    bool available = false;
  };
  FlatMap<uint32_t, Entry> sizes;
  const tri::Tris& t;  // the whole mesh, shared and only read
  int64_t Length = 0;  // number of available triangles

  // expected: about how many triangles will be added (sizes the tables once).
  explicit Layer(const tri::Tris& mesh, size_t expected = 0) : m(expected), sizes(expected), t(mesh) {}

  void Add(uint32_t id);
  // Takes id out of its buckets; Length counts Add calls minus Remove calls.
  void Remove(uint32_t id);
  // The bucket of (x, y) (z is not used), possibly empty. Valid until the next Add.
  std::span<const uint32_t> Find(float x, float y, float z) const;
  // The first triangle in order of addition that is still available, removed; 0 when none is.
  uint32_t Pop();
  // Sorts every bucket by size score, largest first, keeping the order of addition among equals.
  void SortBySize();
  bool Available(uint32_t id) const {
    const Entry* e = sizes.find(id);
    return e && e->available;
  }

 private:
  void removeQuickAccess(uint32_t id, int32_t key);
  size_t head_ = 0;  // sortedTri is cut here
};

}  // namespace qv::format::cache
