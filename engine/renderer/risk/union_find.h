// Union-find over numbered runs, shared by the island and cavity searches: the smaller index becomes
// the root, so a set's root is its first member.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::renderer::risk {

inline uint32_t FindRoot(std::vector<uint32_t>& parent, uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];  // path halving
    i = parent[i];
  }
  return i;
}

inline void Unite(std::vector<uint32_t>& parent, uint32_t a, uint32_t b) {
  a = FindRoot(parent, a);
  b = FindRoot(parent, b);
  if (a < b)
    parent[b] = a;
  else if (b < a)
    parent[a] = b;
}

}  // namespace qv::renderer::risk
