// Large working arrays (layer canvases, the triangle list of a big mesh, its hash tables) are first
// touched page by page, and on many machines a page fault per 4 KiB costs more than the work done
// on the page. Asking for huge pages turns most of those faults into one per 2 MiB.
#pragma once

#include <cstddef>

namespace qv {

// The size of a huge page.
constexpr size_t HugePage = size_t{2} << 20;

// Asks that the whole 2 MiB pages inside [p, p + bytes) be backed by huge pages. Only a hint: the
// system may ignore it.
void AdviseHugePages(void* p, size_t bytes);

// Sets the bytes [p, p + bytes) of a heap buffer to zero and gives its whole pages back to the
// system: they read as zero and take no memory until written again. A large buffer that a layer
// writes in a few rows then costs only those rows.
void ReleasePages(void* p, size_t bytes);

}  // namespace qv
