/*
 * Parses a GOO file front to back with one bounds-checked cursor, In, which Read hands to the
 * helpers in file order. Read takes the header, checks its length, calls readLayer once per
 * declared layer and last compares the end marker. readLayer checks framing and checksum before
 * decodeRuns expands the run-length chunks. A read past the end gives zero or an empty value and
 * sets a flag that stays set, so a group of fields can be read first and tested once. The first
 * problem ends the parse, with the parts stored so far left in `out`.
 */
#include "tests/printfile/goo_reader.h"

#include <cstring>
#include <sstream>

namespace qv::tests::goo {

namespace {

// Reads big-endian fields from a byte span, remembering the first read past the end.
class In {
 public:
  explicit In(std::span<const uint8_t> b) : b_(b) {}
  // Once bad_ is set this is false for any n, so every later read fails too and at_ stays where
  // the first failure happened.
  bool has(size_t n) const { return !bad_ && at_ + n <= b_.size(); }
  size_t at() const { return at_; }
  bool bad() const { return bad_; }
  uint64_t be(size_t n) {
    if (!has(n)) {
      bad_ = true;
      return 0;
    }
    uint64_t v = 0;
    // The first byte ends up highest: 0x01 0x2c gives 1 << 8 | 0x2c = 300. n must not exceed 8,
    // the bytes of v.
    for (size_t i = 0; i < n; ++i) v = v << 8 | b_[at_ + i];
    at_ += n;
    return v;
  }
  float f32() {
    const uint32_t u = static_cast<uint32_t>(be(4));
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  std::string text(size_t n) {
    if (!has(n)) {
      bad_ = true;
      return "";
    }
    const char* p = reinterpret_cast<const char*>(b_.data() + at_);
    at_ += n;
    // The cursor has moved over the whole field, but the string stops at the first zero byte; a
    // field filled to its last byte has none, hence strnlen with its limit.
    return std::string(p, strnlen(p, n));
  }
  std::span<const uint8_t> bytes(size_t n) {
    if (!has(n)) {
      bad_ = true;
      return {};
    }
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
  bool bad_ = false;
};

// At the end of the data be() gives 0, which is not 0x0d, so a cut-off file shows up as a missing
// delimiter. After a mismatch in the first byte the second is not consumed; callers give up then,
// so the position no longer matters.
bool delimiter(In& in) {
  return in.be(1) == 0x0d && in.be(1) == 0x0a;
}

// The fields after the previews, in the order of the description (index 15 to 61), with their sizes
// in bytes (f: a 4-byte float).
struct FieldSpec {
  const char* name;
  char kind;  // 'u' unsigned of `size` bytes, 'f' float, 't' text of `size` bytes
  size_t size;
};
// The order is the order of the bytes in the file: a wrong size or a swapped row shifts or
// mislabels what follows. The names become the keys of Header::numbers, so they must stay unique
// and match what the tests look up. The sizes add up to 167 bytes.
constexpr FieldSpec kAfterPreviews[] = {
    {"Total layers", 'u', 4},
    {"X resolution", 'u', 2},
    {"Y resolution", 'u', 2},
    {"X mirror", 'u', 1},
    {"Y mirror", 'u', 1},
    {"X size of platform", 'f', 4},
    {"Y size of platform", 'f', 4},
    {"Z size of platform", 'f', 4},
    {"Layer thickness", 'f', 4},
    {"Common exposure time", 'f', 4},
    {"Exposure delay mode", 'u', 1},
    {"Turn off time", 'f', 4},
    {"Bottom before lift time", 'f', 4},
    {"Bottom after lift time", 'f', 4},
    {"Bottom after retract time", 'f', 4},
    {"Before lift time", 'f', 4},
    {"After lift time", 'f', 4},
    {"After retract time", 'f', 4},
    {"Bottom exposure time", 'f', 4},
    {"Bottom layers", 'u', 4},
    {"Bottom lift distance", 'f', 4},
    {"Bottom lift speed", 'f', 4},
    {"Lift distance", 'f', 4},
    {"Lift speed", 'f', 4},
    {"Bottom retract distance", 'f', 4},
    {"Bottom retract speed", 'f', 4},
    {"Retract distance", 'f', 4},
    {"Retract speed", 'f', 4},
    {"Bottom second lift distance", 'f', 4},
    {"Bottom second lift speed", 'f', 4},
    {"Second lift distance", 'f', 4},
    {"Second lift speed", 'f', 4},
    {"Bottom second retract distance", 'f', 4},
    {"Bottom second retract speed", 'f', 4},
    {"Second retract distance", 'f', 4},
    {"Second retract speed", 'f', 4},
    {"Bottom light PWM", 'u', 2},
    {"Light PWM", 'u', 2},
    {"Advance mode", 'u', 1},
    {"Printing time", 'u', 4},
    {"Total volume", 'f', 4},
    {"Total weight", 'f', 4},
    {"Total price", 'f', 4},
    {"Price unit", 't', 8},
    {"Offset of LayerContent", 'u', 4},
    {"Gray scale level", 'u', 1},
    {"Transition layers", 'u', 2},
};

// These fields take 64 bytes in front of each layer's first delimiter. Some names also occur in
// the header table, which is fine because each Layer has a map of its own.
constexpr FieldSpec kLayerDefinition[] = {
    {"Pause flag", 'u', 2},
    {"Pause position Z", 'f', 4},
    {"Layer position Z", 'f', 4},
    {"Layer exposure time", 'f', 4},
    {"Layer off time", 'f', 4},
    {"Before lift time", 'f', 4},
    {"After lift time", 'f', 4},
    {"After retract time", 'f', 4},
    {"Lift distance", 'f', 4},
    {"Lift speed", 'f', 4},
    {"Second lift distance", 'f', 4},
    {"Second lift speed", 'f', 4},
    {"Retract distance", 'f', 4},
    {"Retract speed", 'f', 4},
    {"Second retract distance", 'f', 4},
    {"Second retract speed", 'f', 4},
    {"Light PWM", 'u', 2},
};

// Walks the table in order, so the cursor ends right behind its last field. A 't' field is
// consumed only when `text` is given; a table read with nullptr must therefore hold no text, as
// kLayerDefinition does. Running out of data is not reported here: the values become 0 and the
// caller has to notice.
template <size_t N>
void fields(In& in, const FieldSpec (&spec)[N], std::map<std::string, double>& out, std::string* text) {
  for (const FieldSpec& f : spec) {
    if (f.kind == 'f')
      out[f.name] = in.f32();
    else if (f.kind == 'u')
      out[f.name] = static_cast<double>(in.be(f.size));
    else if (text)
      *text = in.text(f.size);
  }
}

// Decodes a layer's image data (between the 0x55 and the checksum) into exactly `count` pixels.
bool decodeRuns(std::span<const uint8_t> runs, uint64_t count, std::vector<uint8_t>* pixels,
                std::string& problem) {
  // Pixels accounted for so far; it stays at or below `count`, also when `pixels` is null and
  // nothing is stored.
  uint64_t done = 0;
  int value = -1;  // the value of the chunk before; none at the start
  size_t i = 0;
  auto need = [&](size_t n) {
    if (i + n > runs.size()) {
      problem = "a chunk runs past the layer's data at byte " + std::to_string(i);
      return false;
    }
    return true;
  };
  while (i < runs.size()) {
    const uint8_t b0 = runs[i++];
    const int kind = b0 >> 6;
    uint64_t length = 0;
    // A difference chunk holds the step in its low four bits, the sign in 0x20, and in 0x10
    // whether a length byte follows; without one it covers a single pixel. After grey 100, the
    // byte 0xa3 means 100 - 3 = 97 for one pixel.
    if (kind == 2) {
      if (value < 0) {
        problem = "a difference chunk with no value before it";
        return false;
      }
      const int diff = b0 & 0x0f;
      value += (b0 & 0x20) ? -diff : diff;
      if (value < 0 || value > 255) {
        problem = "a difference chunk leaves the grey range";
        return false;
      }
      length = 1;
      if (b0 & 0x10) {
        if (!need(1)) return false;
        length = runs[i++];
      }
    } else {
      if (kind == 0) value = 0;
      if (kind == 3) value = 255;
      if (kind == 1) {
        if (!need(1)) return false;
        value = runs[i++];
        if (value == 0 || value == 255) {
          problem =
              "a grey-value chunk holds " + std::to_string(value) + ", which has a chunk kind of its own";
          return false;
        }
      }
      // The low four bits of the length sit in the first byte and up to three more bytes hold the
      // higher ones, so a chunk reaches at most 28 bits. For 0xd2 0x01 the kind is 3 (white), one
      // byte follows, and the length is 1 << 4 | 2 = 18.
      const int extra = (b0 >> 4) & 3;
      if (!need(static_cast<size_t>(extra))) return false;
      for (int k = 0; k < extra; ++k) length = length << 8 | runs[i++];
      length = length << 4 | (b0 & 0x0f);
    }
    if (length == 0) {
      problem = "a run of length 0";
      return false;
    }
    // Checked before the insert, so a damaged length cannot grow `pixels` beyond the layer.
    if (done + length > count) {
      problem = "the runs give more than the " + std::to_string(count) + " pixels of the layer";
      return false;
    }
    if (pixels) pixels->insert(pixels->end(), static_cast<size_t>(length), static_cast<uint8_t>(value));
    done += length;
  }
  // Too many pixels were refused in the loop, so what is caught here is a layer that ends early,
  // including one with no chunks at all.
  if (done != count) {
    problem = "the runs give " + std::to_string(done) + " pixels, not the layer's " + std::to_string(count);
    return false;
  }
  return true;
}

bool readLayer(In& in, uint64_t pixelCount, bool decode, Layer& l, std::string& problem) {
  fields(in, kLayerDefinition, l.numbers, nullptr);
  if (!delimiter(in)) {
    problem = "no delimiter after the layer definition";
    return false;
  }
  l.dataSize = static_cast<uint32_t>(in.be(4));
  // The size counts the 0x55, the runs and the checksum byte, so 2 is the least possible. Having
  // has() confirm it first makes data[0] and data.back() valid below.
  if (in.bad() || l.dataSize < 2 || !in.has(l.dataSize)) {
    problem = "the data size " + std::to_string(l.dataSize) + " does not fit the file";
    return false;
  }
  const auto data = in.bytes(l.dataSize);
  if (data[0] != 0x55) {
    problem = "the image data does not start with 0x55";
    return false;
  }
  // Drops the leading 0x55 and the trailing checksum; neither is part of the sum. A single run
  // byte 0x05 sums to 5, so its checksum is ~5 = 0xfa.
  const auto runs = data.subspan(1, data.size() - 2);
  uint8_t sum = 0;
  for (uint8_t b : runs) sum = static_cast<uint8_t>(sum + b);
  l.checksum = data.back();
  if (static_cast<uint8_t>(~sum) != l.checksum) {
    problem = "the checksum does not match the runs";
    return false;
  }
  if (decode) l.pixels.reserve(static_cast<size_t>(pixelCount));
  // Without `decode` the chunks are still walked and their pixels counted; they are just not
  // stored.
  if (!decodeRuns(runs, pixelCount, decode ? &l.pixels : nullptr, problem)) return false;
  if (!delimiter(in)) {
    problem = "no delimiter after the image data";
    return false;
  }
  return true;
}

}  // namespace

bool Read(std::span<const uint8_t> bytes, bool decode, File& out, std::string& problem) {
  out = File{};
  In in(bytes);
  Header& h = out.header;
  h.version = in.text(4);
  static constexpr uint8_t magic[8] = {0x07, 0x00, 0x00, 0x00, 0x44, 0x4c, 0x50, 0x00};
  const auto m = in.bytes(8);
  // bad() has to come first: after a failed read `m` is empty and memcmp would have no 8 bytes to
  // look at.
  if (in.bad() || std::memcmp(m.data(), magic, 8) != 0) {
    problem = "no magic tag at byte 4";
    return false;
  }
  h.software = in.text(32);
  h.softwareVersion = in.text(24);
  h.fileTime = in.text(24);
  h.printerName = in.text(32);
  h.printerType = in.text(32);
  h.profileName = in.text(32);
  h.numbers["Anti-aliasing level"] = static_cast<double>(in.be(2));
  h.numbers["Grey level"] = static_cast<double>(in.be(2));
  h.numbers["Blur level"] = static_cast<double>(in.be(2));
  // Each preview is side × side two-byte values and a delimiter: 116 × 116 takes 26914 bytes and
  // 290 × 290 takes 168202.
  for (auto [side, preview] : {std::pair{116, &h.smallPreview}, std::pair{290, &h.bigPreview}}) {
    for (int k = 0; k < side * side; ++k) preview->push_back(static_cast<uint16_t>(in.be(2)));
    if (!delimiter(in)) {
      problem = "no delimiter after the " + std::to_string(side) + " x " + std::to_string(side) + " preview";
      return false;
    }
  }
  std::string priceUnit;
  fields(in, kAfterPreviews, h.numbers, &priceUnit);
  if (in.bad()) {
    problem = "the file ends inside the header";
    return false;
  }
  h.layerContentOffset = static_cast<uint32_t>(h.numbers["Offset of LayerContent"]);
  // The header has a fixed length: 194 bytes before the previews, 26914 and 168202 for them, and
  // 167 after, together 195477 = 0x2FB95. The offset stored in the file must agree with the
  // position really reached.
  if (in.at() != 0x2FB95 || h.layerContentOffset != in.at()) {
    problem = "the header is " + std::to_string(in.at()) + " bytes and says the layers start at " +
              std::to_string(h.layerContentOffset) + ", not 0x2FB95";
    return false;
  }
  const uint64_t pixelCount =
      static_cast<uint64_t>(h.numbers["X resolution"]) * static_cast<uint64_t>(h.numbers["Y resolution"]);
  // The limit of 2^28 pixels holds only when they are stored, one byte each; larger layers can
  // still be checked with `decode` false.
  if (decode && pixelCount > (uint64_t{1} << 28)) {
    problem = "a layer of " + std::to_string(pixelCount) + " pixels is too large to decode here";
    return false;
  }
  const auto layers = static_cast<uint64_t>(h.numbers["Total layers"]);
  for (uint64_t n = 0; n < layers; ++n) {
    Layer l;
    if (!readLayer(in, pixelCount, decode, l, problem)) {
      problem = "layer " + std::to_string(n + 1) + ": " + problem;
      return false;
    }
    out.layers.push_back(std::move(l));
  }
  static constexpr uint8_t ending[11] = {0, 0, 0, 7, 0, 0, 0, 0x44, 0x4c, 0x50, 0};
  const auto e = in.bytes(11);
  // Comparing the position with the size also refuses bytes after the marker.
  if (in.bad() || std::memcmp(e.data(), ending, 11) != 0 || in.at() != bytes.size()) {
    problem = "the file does not end with the 11-byte end marker right after the last layer";
    return false;
  }
  h.priceUnit = priceUnit;
  return true;
}

std::string Describe(const Header& h) {
  std::ostringstream o;
  o << "Version: " << h.version << "\n"
    << "Software info: " << h.software << "\n"
    << "Software version: " << h.softwareVersion << "\n"
    << "File time: " << h.fileTime << "\n"
    << "Printer name: " << h.printerName << "\n"
    << "Printer type: " << h.printerType << "\n"
    << "Profile name: " << h.profileName << "\n"
    << "Small preview: " << h.smallPreview.size() << " pixels (116 x 116 RGB565)\n"
    << "Big preview: " << h.bigPreview.size() << " pixels (290 x 290 RGB565)\n"
    << "Price unit: " << h.priceUnit << "\n";
  // The map is sorted, so these lines come out by name and not in file order.
  for (const auto& [name, value] : h.numbers) o << name << ": " << value << "\n";
  return o.str();
}

}  // namespace qv::tests::goo
