// stb_image's JPEG, GIF and BMP decoders, built into this module so that a file that trips one of
// their internal checks gives an error instead of ending the process (a job decodes files that
// come from outside: a printer's mask may be any of these formats).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace qv::renderer::img::stb {

struct Info {
  int Width = 0, Height = 0;
  int Channels = 0;  // in the file: 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
};

// The size and channels the file announces, without decoding it.
Result<Info> Probe(std::span<const uint8_t> data);

// Decodes the file (a GIF's first frame) into `channels` bytes per pixel (1 or 4), rows of
// Width × channels bytes. Everything the decoder allocated is freed again on every way out.
Result<std::vector<uint8_t>> Load(std::span<const uint8_t> data, int channels, Info& info);

}  // namespace qv::renderer::img::stb
