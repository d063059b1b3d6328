// The printer library: one small JSON file per printer model that people own, shipped with the
// package (share/quorvex/printers). A file holds our machine record's fields at its top level (so it
// reads as a machine.json), plus what a printer's own file needs that no machine record carries: the
// native file format, the build height, a default resin profile (exposures, lift heights, waits) and
// the motion (lift and retract speeds, light power), and where each number comes from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "machine/machine.h"
#include "profile/profile.h"
#include "setting/record.h"

namespace qv::printers {

// The native file formats the library knows.
inline constexpr const char* FormatGoo = "goo";
inline constexpr const char* FormatSl1 = "sl1";
inline constexpr const char* FormatSl1s = "sl1s";

// The moves of one group of layers (the bottom layers, the others) that no resin profile holds.
// Speeds in millimetres per minute; the lift distance and the waits come from the profile.
struct Motion {
  float LiftSpeed = 0;
  float SecondLiftDistance = 0, SecondLiftSpeed = 0;  // a second, slower stage; 0: none
  float RetractDistance = 0;                          // 0: the lift distance
  float RetractSpeed = 0;
  float SecondRetractDistance = 0, SecondRetractSpeed = 0;
  int64_t LightPWM = 255;  // light power 0 … 255

  static constexpr auto Fields() {
    using M = Motion;
    using setting::Field;
    return std::tuple{Field("LiftSpeed", &M::LiftSpeed),
                      Field("SecondLiftDistance", &M::SecondLiftDistance),
                      Field("SecondLiftSpeed", &M::SecondLiftSpeed),
                      Field("RetractDistance", &M::RetractDistance),
                      Field("RetractSpeed", &M::RetractSpeed),
                      Field("SecondRetractDistance", &M::SecondRetractDistance),
                      Field("SecondRetractSpeed", &M::SecondRetractSpeed),
                      Field("LightPWM", &M::LightPWM)};
  }
};

// A vat that tilts to peel the layer instead of lifting the plate (Prusa's SL1 printers): a tilt
// takes FastSeconds, or SlowSeconds for a layer whose lit area passes SlowAreaPercent of the display,
// and the tower moves up one layer at TowerSecondsPerMm.
struct Tilt {
  float FastSeconds = 0, SlowSeconds = 0;
  float SlowAreaPercent = 0;  // 0: no tilting vat
  float TowerSecondsPerMm = 0;

  static constexpr auto Fields() {
    using T = Tilt;
    using setting::Field;
    return std::tuple{Field("FastSeconds", &T::FastSeconds), Field("SlowSeconds", &T::SlowSeconds),
                      Field("SlowAreaPercent", &T::SlowAreaPercent),
                      Field("TowerSecondsPerMm", &T::TowerSecondsPerMm)};
  }
};

// What a library file says besides the machine record.
struct Entry {
  std::string ID;         // the file's name without ".json"
  std::string Maker;      // "Elegoo"
  std::string Model;      // "Saturn 3 Ultra"
  std::string Format;     // the printer's own file: FormatGoo, FormatSl1, FormatSl1s
  float BuildHeight = 0;  // millimetres of Z travel
  // A display mounted upright (portrait): the layers are drawn a quarter turn round, as the plate's
  // own ImageRotate would turn them (1). 0: as the machine record draws them.
  uint8_t ImageRotate = 0;
  profile::Struct Profile;  // the default resin profile: exposures, lift heights, waits
  Motion Bottom, Normal;    // the bottom layers' moves (profile's SupportLayerNumber) and the others'
  // Layers after the bottom ones over which the exposure steps down to the normal one (0: at once).
  int64_t FadeLayers = 0;
  // A printer whose firmware exposes a fixed number of first layers at the bottom exposure, whatever
  // the profile says (0: the profile's SupportLayerNumber).
  int64_t FixedBottomLayers = 0;
  ::qv::printers::Tilt Tilt;
  std::map<std::string, std::string> Sources;  // where each group of numbers comes from

  static constexpr auto Fields() {
    using E = Entry;
    using setting::Field;
    return std::tuple{Field("ID", &E::ID),
                      Field("Maker", &E::Maker),
                      Field("Model", &E::Model),
                      Field("Format", &E::Format),
                      Field("BuildHeight", &E::BuildHeight),
                      Field("ImageRotate", &E::ImageRotate),
                      Field("Profile", &E::Profile),
                      Field("Bottom", &E::Bottom),
                      Field("Normal", &E::Normal),
                      Field("FadeLayers", &E::FadeLayers),
                      Field("FixedBottomLayers", &E::FixedBottomLayers),
                      Field("Tilt", &E::Tilt),
                      Field("Sources", &E::Sources)};
  }
};

// One printer of the library: its machine record and the rest of its file.
struct Printer {
  machine::Configuration Machine;
  ::qv::printers::Entry Entry;
};

// Reads one library file. Fails with a message naming the file when it is not JSON, lacks the display
// size or pixel pitch, names an unknown format, or its "ID" is not its file name.
Result<Printer> LoadPrinter(const std::string& path);

// Every "*.json" file of `folder`, sorted by ID. A file that does not read is skipped and named in
// `problems` (when given); a folder that cannot be read fails.
Result<std::vector<Printer>> LoadLibrary(const std::string& folder,
                                         std::vector<std::string>* problems = nullptr);

// The printer with this ID (compared without regard to case), or an error listing the IDs there are.
Result<Printer> Find(const std::vector<Printer>& library, const std::string& id);

// The library folder: $QUORVEX_PRINTERS when set, else share/quorvex/printers beside the program's
// installed or built location (`program`, the running executable's path). Empty when none exists.
std::string LibraryFolder(const std::string& program);

// The file extension of a format ("goo", "sl1", "sl1s"), and the format a path's extension names
// (empty when it names none).
std::string FormatOfPath(const std::string& path);

}  // namespace qv::printers
