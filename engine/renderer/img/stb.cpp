#include "renderer/img/stb.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace qv::renderer::img::stb {

namespace {

// A failed internal check of the decoder.
struct CheckFailed {
  const char* what;
};

[[noreturn]] void checkFailed(const char* what) {
  throw CheckFailed{what};
}

// The decoder's allocations are kept in a list per thread, so that those of a decode that a failed
// check cut short can be freed. Each block starts with its list links.
struct Block {
  Block* prev;
  Block* next;
  size_t size;
  alignas(std::max_align_t) unsigned char data[1];
};
// Not sizeof(Block), which also counts data[1] and tail padding: with 8-byte pointers and 16-byte
// maximum alignment data starts at 32, while sizeof is 48.
constexpr size_t header = offsetof(Block, data);
thread_local Block* blocks = nullptr;

Block* blockOf(void* p) {
  return reinterpret_cast<Block*>(static_cast<unsigned char*>(p) - header);
}

void link(Block* b) {
  b->prev = nullptr;
  b->next = blocks;
  if (blocks) blocks->prev = b;
  blocks = b;
}

void unlink(Block* b) {
  if (b->prev) b->prev->next = b->next;
  if (b->next) b->next->prev = b->prev;
  if (blocks == b) blocks = b->next;
}

// Every block the decoder gets is zeroed, grown ones in their new part too: the JPEG decoder reads
// the Huffman tables a scan names whether or not the file defined them, and a table that was never
// defined must not be whatever the heap held before (it indexes the decoder's arrays).
void* allocate(size_t n) {
  if (n > SIZE_MAX - header) return nullptr;
  auto* b = static_cast<Block*>(std::calloc(1, header + n));
  if (!b) return nullptr;
  b->size = n;
  link(b);
  return b->data;
}

void release(void* p) {
  if (!p) return;
  Block* b = blockOf(p);
  unlink(b);
  std::free(b);
}

void* reallocate(void* p, size_t n) {
  if (!p) return allocate(n);
  if (n > SIZE_MAX - header) return nullptr;
  Block* b = blockOf(p);
  const size_t had = b->size;
  unlink(b);
  auto* grown = static_cast<Block*>(std::realloc(b, header + n));
  if (!grown) {
    link(b);
    return nullptr;
  }
  if (n > had) std::memset(grown->data + had, 0, n - had);
  grown->size = n;
  link(grown);
  return grown->data;
}

// Frees what the decoder left allocated when the scope ends, unless it was kept.
class Scope {
 public:
  // Setting the outer list aside keeps the destructor from freeing blocks that belong to an
  // enclosing scope.
  Scope() : outer_(blocks) { blocks = nullptr; }
  ~Scope() {
    while (blocks) release(blocks->data);
    blocks = outer_;
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Block* outer_;
};

}  // namespace

}  // namespace qv::renderer::img::stb

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
// These macros must precede the include; #x is a string literal, so the thrown text outlives the
// unwinding.
#define STBI_ASSERT(x) ((x) ? (void)0 : qv::renderer::img::stb::checkFailed(#x))
#define STBI_MALLOC(n) qv::renderer::img::stb::allocate(n)
#define STBI_REALLOC(p, n) qv::renderer::img::stb::reallocate(p, n)
#define STBI_FREE(p) qv::renderer::img::stb::release(p)
#include <stb_image.h>

namespace qv::renderer::img::stb {

namespace {

Error failure(const CheckFailed& f) {
  return Error(std::string("the decoder's check \"") + f.what + "\" failed: the file is damaged");
}

Result<Info> probe(std::span<const uint8_t> data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return Error("file too large");
  Info info;
  if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &info.Width, &info.Height,
                             &info.Channels))
    return Error(stbi_failure_reason());
  return info;
}

}  // namespace

Result<Info> Probe(std::span<const uint8_t> data) {
  Scope scope;
  try {
    return probe(data);
  } catch (const CheckFailed& f) {
    return failure(f);
  }
}

Result<std::vector<uint8_t>> Load(std::span<const uint8_t> data, int channels, Info& info) {
  Scope scope;
  try {
    auto announced = probe(data);
    if (!announced.ok()) return announced.err;
    info = announced.value;
    // probe has already refused sizes above INT_MAX, so the cast keeps the value. info.Channels
    // still receives the file's own count, not `channels`.
    stbi_uc* px = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &info.Width, &info.Height,
                                        &info.Channels, channels);
    if (!px) return Error(stbi_failure_reason());
    const size_t n =
        static_cast<size_t>(info.Width) * static_cast<size_t>(info.Height) * static_cast<size_t>(channels);
    // Copied because the Scope frees px on return; 100 × 50 pixels at 4 channels give 20000 bytes.
    std::vector<uint8_t> out(px, px + n);
    return out;
  } catch (const CheckFailed& f) {
    return failure(f);
  }
}

}  // namespace qv::renderer::img::stb
