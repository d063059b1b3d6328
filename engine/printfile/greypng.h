// 8-bit greyscale PNG files written straight from runs of grey values, as Prusa's SL1 printers
// take their layers. Every row has filter None, so the image data is the rows' bytes one after the
// other; a run of equal bytes (which goes on across rows where a row ends and the next begins in
// black, the filter byte being 0 too) is one literal and matches of distance 1, coded with
// Huffman codes made for each block. A layer costs its runs, not its pixels.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "printfile/grey.h"

namespace qv::printfile::greypng {

class Encoder {
 public:
  // An image of width × height pixels (each 1 … 2^31 − 1).
  Encoder(int64_t width, int64_t height);
  // The next row's runs (see ForEachGreyRow): they must end at the width.
  void Row(std::span<const GreyRun> runs);
  // The PNG file. Fails when the rows given were not `height` rows of `width` pixels.
  Result<std::vector<uint8_t>> Finish();

 private:
  struct Token {
    uint8_t value;
    uint64_t count;  // the value's bytes in a row of the stream: one literal, then matches
  };
  void byteRun(uint8_t value, uint64_t n);
  void token();
  void block(bool final);
  void adler(uint8_t value, uint64_t n);

  int64_t width_, height_, rows_ = 0;
  bool bad_ = false;
  uint8_t value_ = 0;
  uint64_t pending_ = 0;  // bytes of value_ not yet made a token
  std::vector<Token> tokens_;
  uint32_t freq_[286] = {};
  uint64_t s1_ = 1, s2_ = 0;  // Adler-32 of the image data
  std::vector<uint8_t> zlib_;
  uint64_t acc_ = 0;
  unsigned bits_ = 0;
};

// A whole layer as a greyscale PNG file.
Result<std::vector<uint8_t>> EncodeLayer(const LayerPixels& layer);

}  // namespace qv::printfile::greypng
