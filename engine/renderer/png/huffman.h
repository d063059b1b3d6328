// Length-limited Huffman codes for the Deflate writers of the PNG encoder.
#pragma once

#include <cstdint>

namespace qv::renderer::png::detail {

// Computes code lengths (at most maxLen bits) for n symbols with the given frequencies; symbols of
// frequency 0 get length 0. When fewer than two symbols are used, lengths are still assigned so that
// the code is complete (Deflate decoders reject incomplete codes): the used symbol and one more get
// one bit each.
void BuildLengths(const uint32_t* freq, int n, int maxLen, uint8_t* lens);

// Canonical Deflate codes for the lengths, bit-reversed so they can be written LSB first.
void BuildCodes(const uint8_t* lens, int n, uint16_t* codes);

// Reverses the low `len` bits of `code`.
inline uint32_t ReverseBits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

}  // namespace qv::renderer::png::detail
