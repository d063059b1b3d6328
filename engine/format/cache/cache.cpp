/*
 * Indexes a layer's triangles by the grid cells of their vertices. Add fills the buckets, the
 * addition order and the size entries; Find reads one bucket, while Pop and Remove withdraw
 * triangles by clearing their flag and bucket entries. Scores are stored by Add, so SortBySize
 * orders only what was added before it.
 */
#include "format/cache/cache.h"

#include <algorithm>
#include <cmath>

#include "format/numeric.h"

namespace qv::format::cache {

void Bucket::push_back(uint32_t id) {
  if (n_ == cap_) {
    uint32_t cap = cap_ * 2;
    auto* grown = new uint32_t[cap];
    std::copy(begin(), end(), grown);
    // The copy comes first because heap_ shares its storage with inline_, and release frees an old
    // heap array.
    release();
    heap_ = grown;
    cap_ = cap;
  }
  data()[n_++] = id;
}

void Bucket::eraseAt(size_t i) {
  uint32_t* d = data();
  std::copy(d + i + 1, d + n_, d + i);
  --n_;
}

void Bucket::take(Bucket& o) {
  n_ = o.n_;
  cap_ = o.cap_;
  if (cap_ > inlineCap) {
    heap_ = o.heap_;
  } else {
    std::copy(o.inline_, o.inline_ + n_, inline_);
  }
  // Leaves o with inline capacity, so its release cannot free the array now held here.
  o.n_ = 0;
  o.cap_ = inlineCap;
}

void Bucket::release() {
  if (cap_ > inlineCap) delete[] heap_;
  cap_ = inlineCap;
}

int32_t Key(float x, float y) {
  float fx = 10.0f * x;
  float fy = 10.0f * y;
  uint32_t kx = static_cast<uint32_t>(TruncToInt32(fx));
  uint32_t ky = static_cast<uint32_t>(TruncToInt32(fy));
  // Key(1.25, 2.5) is 12 + 25 × 10000 = 250012, while (1000, 0) and (0, 1) both give 10000.
  // Unsigned arithmetic makes the wrapping defined.
  return static_cast<int32_t>(kx + ky * 10000u);
}

float SizeScore(const tri::Tri& t) {
  float s0 = t.V0.X + t.V0.Y, s1 = t.V1.X + t.V1.Y, s2 = t.V2.X + t.V2.Y;
  return std::max({s0, s1, s2}) - std::min({s0, s1, s2});
}

void Layer::Add(uint32_t id) {
  ++Length;
  sortedTri.push_back(id);
  const tri::Tri& tr = t[id];
  sizes[id] = Entry{SizeScore(tr), true};
  int32_t k0 = Key(tr.V0.X, tr.V0.Y), k1 = Key(tr.V1.X, tr.V1.Y), k2 = Key(tr.V2.X, tr.V2.Y);
  m[k0].push_back(id);
  // A triangle with two corners in one cell is listed there once, so Remove has one entry per cell
  // to erase.
  if (k1 != k0) m[k1].push_back(id);
  if (k2 != k0 && k2 != k1) m[k2].push_back(id);
}

void Layer::Remove(uint32_t id) {
  --Length;
  if (Entry* e = sizes.find(id)) e->available = false;
  const tri::Tri& tr = t[id];
  removeQuickAccess(id, Key(tr.V0.X, tr.V0.Y));
  removeQuickAccess(id, Key(tr.V1.X, tr.V1.Y));
  removeQuickAccess(id, Key(tr.V2.X, tr.V2.Y));
}

void Layer::removeQuickAccess(uint32_t id, int32_t key) {
  Bucket* bucket = m.find(key);
  if (!bucket) return;
  auto it = std::find(bucket->begin(), bucket->end(), id);
  if (it != bucket->end()) bucket->eraseAt(static_cast<size_t>(it - bucket->begin()));
}

std::span<const uint32_t> Layer::Find(float x, float y, float /*z*/) const {
  const Bucket* bucket = m.find(Key(x, y));
  if (!bucket) return {};
  return {bucket->data(), bucket->size()};
}

uint32_t Layer::Pop() {
  for (; head_ < sortedTri.size(); ++head_) {
    uint32_t id = sortedTri[head_];
    // Skips triangles that Remove has withdrawn, since they stay in sortedTri. head_ remains on
    // the one returned, and the next call steps over it as unavailable.
    if (Available(id)) {
      Remove(id);
      return id;
    }
  }
  return 0;
}

void Layer::SortBySize() {
  std::vector<std::pair<float, uint32_t>> scratch;
  m.forEach([&](int32_t, Bucket& bucket) {
    if (bucket.size() < 2) return;
    scratch.clear();
    for (uint32_t id : bucket) {
      const Entry* e = sizes.find(id);
      scratch.emplace_back(e ? e->size : 0.0f, id);
    }
    // Largest first; a NaN score (a triangle with broken coordinates) counts as smallest.
    auto larger = [](const auto& a, const auto& b) {
      // A plain > on NaN would break the strict weak ordering that stable_sort requires.
      return !std::isnan(a.first) && (std::isnan(b.first) || a.first > b.first);
    };
    if (scratch.size() > 32) {
      std::stable_sort(scratch.begin(), scratch.end(), larger);
    } else {
      // Insertion sort: stable and fastest for the handful of triangles a cell usually holds.
      for (size_t i = 1; i < scratch.size(); ++i) {
        auto cur = scratch[i];
        size_t j = i;
        for (; j > 0 && larger(cur, scratch[j - 1]); --j) scratch[j] = scratch[j - 1];
        scratch[j] = cur;
      }
    }
    for (size_t i = 0; i < bucket.size(); ++i) bucket[i] = scratch[i].second;
  });
}

}  // namespace qv::format::cache
