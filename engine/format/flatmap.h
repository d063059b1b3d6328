// A small open-addressing hash map for integer keys (linear probing, no erase). The mesh code builds
// one per layer or per pass and drops it whole, so entries are never removed; values that need a
// "gone" state carry it themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/memory.h"

namespace qv::format {

template <class K, class V>
class FlatMap {
 public:
  explicit FlatMap(size_t expected = 0) { rehash(capacityFor(expected)); }

  size_t size() const { return size_; }

  // The value of key, or nullptr. Pointers stay valid until the next insertion.
  V* find(K key) {
    size_t i = slot(key);
    while (slots_[i].used) {
      if (slots_[i].key == key) return &slots_[i].value;
      i = (i + 1) & mask_;
    }
    return nullptr;
  }
  const V* find(K key) const { return const_cast<FlatMap*>(this)->find(key); }

  // Starts fetching the slot where a look-up of key begins (a hint for look-ups soon after).
  void prefetch(K key) const { __builtin_prefetch(&slots_[slot(key)]); }

  // The value of key, inserted value-initialised when missing.
  V& operator[](K key) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    size_t i = slot(key);
    while (slots_[i].used) {
      if (slots_[i].key == key) return slots_[i].value;
      i = (i + 1) & mask_;
    }
    slots_[i].used = true;
    slots_[i].key = key;
    ++size_;
    return slots_[i].value;
  }

  // Calls f(key, value) for every entry, in no particular order.
  template <class F>
  void forEach(F&& f) {
    for (auto& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    K key{};
    bool used = false;
    V value{};
  };

  static size_t capacityFor(size_t n) {
    size_t c = 16;
    while (c < n * 2) c *= 2;
    return c;
  }

  size_t slot(K key) const {
    // Fibonacci hashing spreads grid keys (x + 10000·y) and consecutive indices alike.
    uint64_t h = static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> shift_);
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_ = std::vector<Slot>();
    slots_.reserve(capacity);
    AdviseHugePages(slots_.data(), capacity * sizeof(Slot));  // slots are touched in scattered order
    slots_.resize(capacity);
    mask_ = capacity - 1;
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift_;
    size_ = 0;
    for (auto& s : old) {
      if (!s.used) continue;
      size_t i = slot(s.key);
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i].used = true;
      slots_[i].key = s.key;
      slots_[i].value = std::move(s.value);
      ++size_;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
};

}  // namespace qv::format
