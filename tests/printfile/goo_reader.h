// A reader of GOO files written for the tests from Elegoo's description of the format ("Goo Format
// Spec V1.2") and what the printers are known to expect, not from our writer: the header field by
// field, every layer's framing and checksum, the layers' pixels, the end marker. Every check that
// fails is a problem of the file; the reader never trusts a length before checking it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace qv::tests::goo {

struct Header {
  std::string version, software, softwareVersion, fileTime, printerName, printerType, profileName, priceUnit;
  std::map<std::string, double> numbers;  // every numeric field by its name in the description
  std::vector<uint16_t> smallPreview, bigPreview;
  uint32_t layerContentOffset = 0;
};

struct Layer {
  std::map<std::string, double> numbers;  // the layer definition's fields
  uint32_t dataSize = 0;
  uint8_t checksum = 0;
  std::vector<uint8_t> pixels;  // x resolution × y resolution grey values, when decoded
};

struct File {
  Header header;
  std::vector<Layer> layers;
};

// Reads a whole file. With decode, each layer's pixels are decoded (and their count checked against
// the resolution). On any problem returns false and says what and where in `problem`.
bool Read(std::span<const uint8_t> bytes, bool decode, File& out, std::string& problem);

// The header as text, one "name: value" line per field (previews as their size).
std::string Describe(const Header& h);

}  // namespace qv::tests::goo
