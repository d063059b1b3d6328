// Gathers what the format slicers and renderers need for one job into a slicing options record,
// from the printer's machine configuration, the plate record and the resin profile. The plate's own
// values override the profile's where the plate has them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "format/options.h"
#include "machine/machine.h"
#include "plate/plate.h"
#include "profile/profile.h"

namespace qv::slicer {

// Pixel width, pixel height and layer height in microns.
struct Resolution {
  double X = 0, Y = 0, Z = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// The resolutions Options gives for these records (fallbacks included), without its log lines.
Resolution ResolutionOf(const machine::Configuration& configuration, const plate::PlateStruct& plate,
                        const profile::Struct& profile);

// Builds the options of one job. `folder` is the plate folder whose "mask.png" the mask comes from
// (the agent passes empty text). File and Type are left to the caller; the job measures the model
// itself (the plate's own bounds and layer count are not read).
// Never fails: missing resolutions fall back to 100 microns with an Error line under "Slicer",
// a missing mask file gives an empty mask.
std::unique_ptr<format::Options> Options(const machine::Configuration& configuration,
                                         const std::string& folder, plate::PlateStruct plate,
                                         profile::Struct profile, int64_t startLayer);

}  // namespace qv::slicer
