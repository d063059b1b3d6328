#include "printfile/goo.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv::printfile::goo {

namespace {

// Big-endian output into a byte list.
class BigEndian {
 public:
  explicit BigEndian(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
  }
  void f32(float v) { u32(std::bit_cast<uint32_t>(v)); }
  void flag(bool v) { u8(v ? 1 : 0); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // A text field of `size` bytes, zero-padded; a text that does not fit (with a closing zero, when
  // `closed`) is cut before the last whole UTF-8 character that fits.
  void text(const std::string& s, size_t size, bool closed = true) {
    size_t n = std::min(s.size(), closed ? size - 1 : size);
    if (n < s.size())
      while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xc0) == 0x80) --n;  // not inside a character
    out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    out_.insert(out_.end(), size - n, 0);
  }

 private:
  std::vector<uint8_t>& out_;
};

void moves(BigEndian& o, const Moves& m) {
  o.f32(m.LiftDistance);
  o.f32(m.LiftSpeed);
  o.f32(m.SecondLiftDistance);
  o.f32(m.SecondLiftSpeed);
  o.f32(m.RetractDistance);
  o.f32(m.RetractSpeed);
  o.f32(m.SecondRetractDistance);
  o.f32(m.SecondRetractSpeed);
}

Error preview(BigEndian& o, const std::vector<uint16_t>& px, int64_t side, const char* name) {
  const size_t n = static_cast<size_t>(side * side);
  if (!px.empty() && px.size() != n)
    return Error(std::string("the ") + name + " preview has " + std::to_string(px.size()) + " pixels, not " +
                 std::to_string(side) + " x " + std::to_string(side));
  for (size_t i = 0; i < n; ++i) o.u16(px.empty() ? 0 : px[i]);
  o.bytes(Delimiter);
  return Ok();
}

// The settings and the motion of the header interleave the bottom and the normal layers' values.
void motion(BigEndian& o, const Header& h) {
  const Moves &b = h.BottomMoves, &n = h.NormalMoves;
  o.f32(b.LiftDistance);
  o.f32(b.LiftSpeed);
  o.f32(n.LiftDistance);
  o.f32(n.LiftSpeed);
  o.f32(b.RetractDistance);
  o.f32(b.RetractSpeed);
  o.f32(n.RetractDistance);
  o.f32(n.RetractSpeed);
  o.f32(b.SecondLiftDistance);
  o.f32(b.SecondLiftSpeed);
  o.f32(n.SecondLiftDistance);
  o.f32(n.SecondLiftSpeed);
  o.f32(b.SecondRetractDistance);
  o.f32(b.SecondRetractSpeed);
  o.f32(n.SecondRetractDistance);
  o.f32(n.SecondRetractSpeed);
}

}  // namespace

Result<std::vector<uint8_t>> EncodeHeader(const Header& h) {
  std::vector<uint8_t> out;
  out.reserve(HeaderSize);
  BigEndian o(out);
  o.text(h.Version, 4, false);
  o.bytes(Magic);
  o.text(h.SoftwareInfo, 32);
  o.text(h.SoftwareVersion, 24);
  o.text(h.FileTime, 24);
  o.text(h.PrinterName, 32);
  o.text(h.PrinterType, 32);
  o.text(h.ProfileName, 32);
  o.u16(h.AntiAliasingLevel);
  o.u16(h.GreyLevel);
  o.u16(h.BlurLevel);
  if (Error e = preview(o, h.SmallPreview, SmallPreviewSide, "small")) return e;
  if (Error e = preview(o, h.BigPreview, BigPreviewSide, "big")) return e;
  o.u32(h.LayerCount);
  o.u16(h.XResolution);
  o.u16(h.YResolution);
  o.flag(h.XMirror);
  o.flag(h.YMirror);
  o.f32(h.XSize);
  o.f32(h.YSize);
  o.f32(h.ZSize);
  o.f32(h.LayerThickness);
  o.f32(h.ExposureTime);
  o.flag(h.StaticWaits);
  o.f32(h.TurnOffTime);
  o.f32(h.BottomWaits.BeforeLift);
  o.f32(h.BottomWaits.AfterLift);
  o.f32(h.BottomWaits.AfterRetract);
  o.f32(h.NormalWaits.BeforeLift);
  o.f32(h.NormalWaits.AfterLift);
  o.f32(h.NormalWaits.AfterRetract);
  o.f32(h.BottomExposureTime);
  o.u32(h.BottomLayers);
  motion(o, h);
  o.u16(h.BottomLightPWM);
  o.u16(h.LightPWM);
  o.flag(h.AdvanceMode);
  o.u32(h.PrintingTime);
  o.f32(h.TotalVolume);
  o.f32(h.TotalWeight);
  o.f32(h.TotalPrice);
  o.text(h.PriceUnit, 8);
  o.u32(static_cast<uint32_t>(HeaderSize));  // where the first layer starts
  o.flag(h.GreyScale256);
  o.u16(h.TransitionLayers);
  if (out.size() != HeaderSize)
    return Error("internal: the GOO header came out " + std::to_string(out.size()) + " bytes long");
  return out;
}

void AppendLayer(std::vector<uint8_t>& out, const LayerDefinition& d, std::span<const uint8_t> data) {
  out.reserve(out.size() + LayerDefinitionSize + 4 + data.size() + Delimiter.size());
  BigEndian o(out);
  o.u16(d.PauseFlag);
  o.f32(d.PausePositionZ);
  o.f32(d.PositionZ);
  o.f32(d.ExposureTime);
  o.f32(d.OffTime);
  o.f32(d.LayerWaits.BeforeLift);
  o.f32(d.LayerWaits.AfterLift);
  o.f32(d.LayerWaits.AfterRetract);
  moves(o, d.LayerMoves);
  o.u16(d.LightPWM);
  o.bytes(Delimiter);
  o.u32(static_cast<uint32_t>(data.size()));
  o.bytes(data);
  o.bytes(Delimiter);
}

LayerEncoder::LayerEncoder() {
  out_.push_back(LayerLead);  // not part of the checksum
}

void LayerEncoder::Add(uint8_t value, uint64_t n) {
  if (n == 0) return;
  pixels_ += n;
  if (pending_ > 0 && value == value_) {
    pending_ += n;
    return;
  }
  flush();
  value_ = value;
  pending_ = n;
}

void LayerEncoder::AddRow(std::span<const GreyRun> runs) {
  uint32_t at = 0;
  for (const GreyRun& r : runs) {
    Add(r.Value, r.End - at);
    at = r.End;
  }
}

// Byte 0 of a chunk: its kind in bits 7-6 (00 all 0x00, 01 a grey value in the next byte, 10 a
// difference from the value before, 11 all 0xff). For the other kinds bits 5-4 say how many bytes
// of run length follow (0 to 3, most significant first) and bits 3-0 hold the length's lowest four
// bits. A difference holds its size in bits 3-0, its sign in bit 5 (1: smaller) and in bit 4 whether
// a byte of run length follows (else the run is one pixel).
void LayerEncoder::flush() {
  if (pending_ == 0) return;
  const uint8_t v = value_;
  while (pending_ > 0) {
    const int diff = int{v} - int{last_};
    if (v != 0 && v != 0xff && written_ && diff >= -15 && diff <= 15 && pending_ <= 0xff) {
      const uint8_t b0 = static_cast<uint8_t>(0x80 | (diff < 0 ? 0x20 : 0) | (pending_ > 1 ? 0x10 : 0) |
                                              (diff < 0 ? -diff : diff));
      put(b0);
      if (pending_ > 1) put(static_cast<uint8_t>(pending_));
      pending_ = 0;
      break;
    }
    const uint64_t n = std::min(pending_, MaxChunkRun);
    const uint8_t kind = v == 0 ? 0 : v == 0xff ? 3 : 1;
    const int extra = n < 0x10 ? 0 : n < 0x1000 ? 1 : n < 0x100000 ? 2 : 3;
    put(static_cast<uint8_t>(kind << 6 | extra << 4 | (n & 0x0f)));
    if (kind == 1) put(v);
    for (int k = extra; k >= 1; --k) put(static_cast<uint8_t>(n >> (4 + 8 * (k - 1))));
    pending_ -= n;
  }
  last_ = v;
  written_ = true;
}

std::vector<uint8_t> LayerEncoder::Finish() {
  flush();
  out_.push_back(static_cast<uint8_t>(~sum_));
  return std::move(out_);
}

Result<std::vector<uint8_t>> EncodeLayer(const LayerPixels& layer) {
  LayerEncoder enc;
  if (Error e = ForEachGreyRow(layer, [&enc](int64_t, std::span<const GreyRun> runs) { enc.AddRow(runs); }))
    return e;
  return enc.Finish();
}

std::vector<uint16_t> ToRGB565(const renderer::image::Image& pic, renderer::RGBA bg) {
  std::vector<uint16_t> out;
  if (pic.model != renderer::image::Model::RGBA && pic.model != renderer::image::Model::NRGBA) return out;
  const bool premultiplied = pic.model == renderer::image::Model::RGBA;
  out.reserve(static_cast<size_t>(pic.width * pic.height));
  auto over = [&](uint32_t c, uint32_t a, uint32_t b) {
    const uint32_t fg = premultiplied ? c * 255 : c * a;
    return (fg + b * (255 - a) + 127) / 255;  // 0 … 255
  };
  for (int64_t y = 0; y < pic.height; ++y) {
    const uint8_t* p = pic.row(y);
    for (int64_t x = 0; x < pic.width; ++x, p += 4) {
      const uint32_t r = over(p[0], p[3], bg.R), g = over(p[1], p[3], bg.G), b = over(p[2], p[3], bg.B);
      out.push_back(static_cast<uint16_t>((r * 31 + 127) / 255 << 11 | (g * 63 + 127) / 255 << 5 |
                                          (b * 31 + 127) / 255));
    }
  }
  return out;
}

}  // namespace qv::printfile::goo
