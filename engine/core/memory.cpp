/*
 * Rounds byte ranges to page boundaries and passes the whole pages inside to madvise.
 */
#include "core/memory.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace qv {

void AdviseHugePages(void* p, size_t bytes) {
  if (p == nullptr) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + HugePage - 1) & ~(HugePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void ReleasePages(void* p, size_t bytes) {
  if (p == nullptr || bytes == 0) return;
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p), end = begin + bytes;
  // With 4096-byte pages, begin 5000 and end 15000 give from 8192 and to 12288; the 3192 bytes
  // before and 2712 after are cleared by hand.
  const uintptr_t from = (begin + page - 1) & ~(page - 1), to = end & ~(page - 1);
  // Heap memory is private and anonymous: a page given back reads as zero when next touched.
  if (to <= from || ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) != 0) {
    // Without a whole page, or when madvise refuses, the range must still read as zero.
    std::memset(p, 0, bytes);
    return;
  }
  std::memset(p, 0, from - begin);
  std::memset(reinterpret_cast<void*>(to), 0, end - to);
}

}  // namespace qv
