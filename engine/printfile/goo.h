// Elegoo's GOO printer file, version 3.0 (Elegoo's printers from the Mars 4 and Saturn 3 on, and
// some Phrozen ones): a header of fixed size with two previews and the print's settings, one record
// per layer (the layer's settings and its pixels, run-length coded) and an end marker.
//
// What the printers rely on beyond the published field list: every number is big-endian; the header
// is HeaderSize bytes and the first layer follows it at once; a layer's data size counts the 0x55
// lead byte and the checksum; the checksum is the bitwise NOT of the 8-bit sum of the run bytes; the
// file ends with Ending; the header's X and Y resolution equal the printer's display, or the printer
// refuses the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "printfile/grey.h"
#include "renderer/image/image.h"

namespace qv::printfile::goo {

inline constexpr size_t HeaderSize = 0x2FB95;
inline constexpr int64_t SmallPreviewSide = 116, BigPreviewSide = 290;
inline constexpr size_t LayerDefinitionSize = 66;  // a layer's settings and their delimiter
inline constexpr uint8_t LayerLead = 0x55;         // the first byte of every layer's image data
inline constexpr std::array<uint8_t, 2> Delimiter{0x0d, 0x0a};
inline constexpr std::array<uint8_t, 8> Magic{0x07, 0x00, 0x00, 0x00, 0x44, 0x4c, 0x50, 0x00};
inline constexpr std::array<uint8_t, 11> Ending{0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                                                0x00, 0x44, 0x4c, 0x50, 0x00};
// The longest run one chunk can say (28 bits); longer runs take several chunks.
inline constexpr uint64_t MaxChunkRun = 0x0fffffff;

// The moves after exposing a layer: lift the plate off the film, wait, lower it again. Distances in
// millimetres, speeds in millimetres per minute; the second stage follows the first when its
// distance is above 0.
struct Moves {
  float LiftDistance = 0, LiftSpeed = 0;
  float SecondLiftDistance = 0, SecondLiftSpeed = 0;
  float RetractDistance = 0, RetractSpeed = 0;
  float SecondRetractDistance = 0, SecondRetractSpeed = 0;
};

// The waits around one layer, in seconds: after the retract (before exposing), after exposing
// (before the lift), after the lift.
struct Waits {
  float BeforeLift = 0, AfterLift = 0, AfterRetract = 0;
};

// The header, field by field. Texts longer than their field (less its closing zero byte) are cut.
struct Header {
  std::string Version = "V3.0";
  std::string SoftwareInfo;     // 32 bytes
  std::string SoftwareVersion;  // 24
  std::string FileTime;         // 24, "YYYY-MM-DD HH:MM:SS"
  std::string PrinterName;      // 32
  std::string PrinterType;      // 32
  std::string ProfileName;      // 32
  uint16_t AntiAliasingLevel = 0, GreyLevel = 0, BlurLevel = 0;
  std::vector<uint16_t> SmallPreview;  // 116 × 116 RGB565, row after row; empty: black
  std::vector<uint16_t> BigPreview;    // 290 × 290
  uint32_t LayerCount = 0;
  uint16_t XResolution = 0, YResolution = 0;  // the display's pixels
  bool XMirror = false, YMirror = false;      // the layers were mirrored by the slicer
  float XSize = 0, YSize = 0, ZSize = 0;      // the build volume in millimetres
  float LayerThickness = 0;                   // millimetres
  float ExposureTime = 0;                     // seconds, normal layers
  bool StaticWaits = true;                    // 1: the waits below apply; 0: TurnOffTime does
  float TurnOffTime = 0;
  Waits BottomWaits, NormalWaits;
  float BottomExposureTime = 0;
  uint32_t BottomLayers = 0;
  Moves BottomMoves, NormalMoves;
  uint16_t BottomLightPWM = 255, LightPWM = 255;  // 0 … 255
  bool AdvanceMode = false;                       // the printer takes each layer's own settings
  uint32_t PrintingTime = 0;                      // seconds
  float TotalVolume = 0;                          // cubic millimetres
  float TotalWeight = 0;                          // grams
  float TotalPrice = 0;
  std::string PriceUnit;     // 8
  bool GreyScale256 = true;  // pixel values run 0 … 0xff (else 0 … 0xf)
  uint16_t TransitionLayers = 0;
};

// One layer's settings.
struct LayerDefinition {
  uint16_t PauseFlag = 0;    // 1: pause printing at this layer
  float PausePositionZ = 0;  // where the plate goes for a pause, millimetres
  float PositionZ = 0;       // the layer's height, millimetres
  float ExposureTime = 0;    // seconds
  float OffTime = 0;         // seconds, when the header's StaticWaits is 0
  Waits LayerWaits;          // when the header's StaticWaits is 1
  Moves LayerMoves;
  uint16_t LightPWM = 255;
};

// The header as the file holds it: exactly HeaderSize bytes. Fails when a preview is neither empty
// nor of its size.
Result<std::vector<uint8_t>> EncodeHeader(const Header& h);

// A layer's record: its settings, the data size, the image data (from LayerEncoder) and the delimiter.
void AppendLayer(std::vector<uint8_t>& out, const LayerDefinition& d, std::span<const uint8_t> data);

// Encodes one layer's pixels, given in raster order (row after row, a row's runs left to right), as the
// layer's image data: the lead byte, the chunks, the checksum. Runs of one value that meet across rows
// are one chunk. Grey values other than 0 and 0xff close to the value before them (anti-aliased edges)
// are written as differences, one or two bytes each.
class LayerEncoder {
 public:
  LayerEncoder();
  // `n` pixels of grey value `value`.
  void Add(uint8_t value, uint64_t n);
  // One row of runs (see ForEachGreyRow).
  void AddRow(std::span<const GreyRun> runs);
  // The image data; the encoder is spent afterwards.
  std::vector<uint8_t> Finish();
  uint64_t Pixels() const { return pixels_; }

 private:
  void flush();
  void put(uint8_t b) {
    out_.push_back(b);
    sum_ = static_cast<uint8_t>(sum_ + b);
  }

  std::vector<uint8_t> out_;
  uint8_t sum_ = 0;
  uint8_t value_ = 0, last_ = 0;  // the pending run's value; the value of the last chunk written
  bool written_ = false;          // a chunk has been written (differences need one before them)
  uint64_t pending_ = 0, pixels_ = 0;
};

// Encodes a whole layer (ForEachGreyRow through a LayerEncoder).
Result<std::vector<uint8_t>> EncodeLayer(const LayerPixels& layer);

// A picture as a preview: its pixels in RGB565 (red in the top 5 bits), row after row. The picture
// must be RGBA or NRGBA; transparent pixels show `background`.
std::vector<uint16_t> ToRGB565(const renderer::image::Image& picture, renderer::RGBA background);

}  // namespace qv::printfile::goo
