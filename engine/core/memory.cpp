#include "core/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace qv {

void AdviseHugePages(void* p, size_t bytes) {
  if (p == nullptr) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + HugePage - 1) & ~(HugePage - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(HugePage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace qv
