#include "renderer/png/huffman.h"

#include <algorithm>
#include <numeric>
#include <vector>

namespace qv::renderer::png::detail {

namespace {

// In-place minimum-redundancy code lengths (Moffat and Katajainen) for frequencies sorted ascending.
// On return a[i] holds the code length of the i-th symbol.
void minimumRedundancy(uint64_t* a, int n) {
  if (n == 0) return;
  if (n == 1) {
    a[0] = 1;
    return;
  }
  a[0] += a[1];
  int root = 0, leaf = 2;
  for (int next = 1; next < n - 1; ++next) {
    if (leaf >= n || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<uint64_t>(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= n || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = static_cast<uint64_t>(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  a[n - 2] = 0;
  for (int next = n - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  int avbl = 1, used = 0, dpth = 0;
  int root2 = n - 2, next = n - 1;
  while (avbl > 0) {
    while (root2 >= 0 && a[root2] == static_cast<uint64_t>(dpth)) {
      ++used;
      --root2;
    }
    while (avbl > used) {
      a[next--] = static_cast<uint64_t>(dpth);
      --avbl;
    }
    avbl = 2 * used;
    ++dpth;
    used = 0;
  }
}

}  // namespace

void BuildLengths(const uint32_t* freq, int n, int maxLen, uint8_t* lens) {
  std::fill(lens, lens + n, 0);
  std::vector<int> syms;
  for (int i = 0; i < n; ++i)
    if (freq[i]) syms.push_back(i);
  if (syms.size() < 2) {
    // One or no symbol: give it (or symbol 0) and a neighbour one bit each, a complete code.
    int a = syms.empty() ? 0 : syms[0];
    int b = a == 0 ? 1 : 0;
    lens[a] = 1;
    lens[b] = 1;
    return;
  }
  std::stable_sort(syms.begin(), syms.end(), [&](int x, int y) { return freq[x] < freq[y]; });
  const int m = static_cast<int>(syms.size());
  std::vector<uint64_t> a(m);
  for (int i = 0; i < m; ++i) a[i] = freq[syms[i]];
  minimumRedundancy(a.data(), m);

  // Count codes per length and fold everything longer than maxLen back under the Kraft limit.
  std::vector<int> count(std::max<int>(maxLen + 1, 64), 0);
  for (int i = 0; i < m; ++i) count[std::min<uint64_t>(a[i], 63)]++;
  for (int l = maxLen + 1; l < static_cast<int>(count.size()); ++l) {
    count[maxLen] += count[l];
    count[l] = 0;
  }
  uint64_t total = 0;
  for (int l = 1; l <= maxLen; ++l) total += static_cast<uint64_t>(count[l]) << (maxLen - l);
  while (total > (uint64_t{1} << maxLen)) {
    count[maxLen]--;
    for (int l = maxLen - 1; l > 0; --l) {
      if (count[l]) {
        count[l]--;
        count[l + 1] += 2;
        break;
      }
    }
    total--;
  }
  // Least frequent symbols get the longest codes.
  int j = 0;
  for (int l = maxLen; l >= 1; --l)
    for (int k = 0; k < count[l]; ++k) lens[syms[j++]] = static_cast<uint8_t>(l);
}

void BuildCodes(const uint8_t* lens, int n, uint16_t* codes) {
  int blCount[16] = {};
  for (int i = 0; i < n; ++i) blCount[lens[i]]++;
  blCount[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = (code + blCount[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int i = 0; i < n; ++i) {
    int l = lens[i];
    codes[i] = l ? static_cast<uint16_t>(ReverseBits(next[l]++, l)) : 0;
  }
}

}  // namespace qv::renderer::png::detail
