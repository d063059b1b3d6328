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

struct Layer {
  // Buckets: for each grid key, the available triangles having a vertex with that key, in order of
  // addition (after SortBySize: largest score first, ties in order of addition).
  FlatMap<int32_t, std::vector<uint32_t>> m;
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

  explicit Layer(const tri::Tris& mesh, size_t expected = 0) : m(expected * 2), sizes(expected), t(mesh) {}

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
