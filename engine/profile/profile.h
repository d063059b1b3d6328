// The resin profile: the exposure recipe a printer keeps (layer thickness, exposure and wait times,
// lifts, pixel-size corrections, colours, dimming and hatching), read from the printer's
// profiles.json, and the process-wide profile list that an advanced slice fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/color.h"
#include "core/error.h"
#include "setting/record.h"

namespace qv::profile {

// Three 8-bit colour channels.
struct RGB {
  uint8_t R = 255, G = 255, B = 255;
  friend bool operator==(const RGB&, const RGB&) = default;
};

// Reads "#rrggbb" (or the short "#rgb") into three channels. Reading stops at the first character
// that does not fit; channels not read stay 255. An empty text is white. Never fails.
RGB StrToRGB(std::string_view text);

// One resin profile. Fields marked "carried" mean something only to the printer that prints the
// plate; they are read and written unchanged.
struct Struct {
  int64_t ProfileID = 0;  // 0: not yet stored
  std::string Title;
  std::string Desc;
  float ResinPrice = 0;   // carried
  int64_t ZStepWait = 0;  // carried
  float SlowSectionHeight = 0;
  int64_t SlowSectionStepWait = 0;
  float TopWait = 0;
  float WaitHeight = 0;
  float CureTime = 0;  // seconds, normal layers
  std::string DynamicWaitAfterLift;
  std::string DynamicCureTime;
  std::string DynamicSpeed;
  std::string DynamicLift;
  float Depth = 0;  // layer thickness in microns, normal layers
  float WaitBeforePrint = 0;
  float WaitAfterPrint = 0;
  float JumpHeight = 0;
  int64_t JumpPerLayer = 0;
  float SupportTopWait = 0;
  float SupportWaitHeight = 0;
  int64_t SupportLayerNumber = 0;  // layers 1..this are support layers
  float SupportCureTime = 0;
  float SupportDepth = 0;
  float SupportWaitBeforePrint = 0;
  float SupportWaitAfterPrint = 0;
  float LowQualityCureTime = 0;        // carried
  int64_t LowQualitySkipPerLayer = 0;  // carried
  double XYRes = 0;                    // pixel width in microns; 0 or less: the machine's value
  double YRes = 0;                     // pixel height in microns; 0 or less: the machine's value
  double XYResPerc = 0;                // X/Y size correction in percent
  float ZResPerc = 0;                  // Z size correction in percent
  float SupportOffset = 0;
  float Offset = 0;
  std::string FillColor = "#ffffff";
  std::string BlankColor = "#000000";
  std::string SyscallBeforeLayer;  // carried
  std::string ShieldBeforeLayer;   // carried
  std::string SyscallAfterLayer;   // carried
  std::string ShieldAfterLayer;    // carried
  uint8_t PixelDiming = 0;
  float DimAmount = 0;  // percent
  int64_t DimWall = 0;
  uint64_t DimSkip = 0;
  uint8_t HatchingType = 0;
  int64_t HatchingWall = 0;
  int64_t HatchingGap = 0;
  int64_t HatchingOuterWall = 0;
  int64_t HatchingTopCap = 0;
  int64_t HatchingBottomCap = 0;
  uint8_t AntiAlias = 0;  // 0 means anti-aliased edges
  uint8_t ImageRotate = 0;
  uint8_t IgnoreMask = 0;    // non-zero: the printer's mask is not applied
  std::string ShieldStart;   // carried
  std::string ShieldResume;  // carried
  std::string ShieldFinish;  // carried
  std::string LaserCode;     // carried
  uint64_t Updated = 0;      // Unix seconds of the last save

  // Copies the entry of the process-wide list with this identifier into the record and normalises
  // its colours. Fails with "Profile not found" unless the record already carries the identifier.
  Error Load(int64_t profileID);

  // Equal colours are both cleared; an empty (or blank) fill becomes white, an empty blank black.
  void correctColor();

  // Effective pixel width, pixel height and layer thickness in microns. A plate's own positive
  // value wins; otherwise the profile's value (or the machine's) shrunk by the percentage correction.
  double HRes(double machineXYRes, double plateXRes) const;
  double VRes(double machineXYRes, double machineYRes, double plateYRes) const;
  double ZRes(double plateZRes) const;

  base::RGBA FillRGB() const;
  base::RGBA BlankRGB() const;

  static constexpr auto Fields() {
    using S = Struct;
    using setting::Field;
    return std::tuple{
        Field("ProfileID", &S::ProfileID),
        Field("Title", &S::Title),
        Field("Desc", &S::Desc),
        Field("ResinPrice", &S::ResinPrice),
        Field("ZStepWait", &S::ZStepWait),
        Field("SlowSectionHeight", &S::SlowSectionHeight),
        Field("SlowSectionStepWait", &S::SlowSectionStepWait),
        Field("TopWait", &S::TopWait),
        Field("WaitHeight", &S::WaitHeight),
        Field("CureTime", &S::CureTime),
        Field("DynamicWaitAfterLift", &S::DynamicWaitAfterLift),
        Field("DynamicCureTime", &S::DynamicCureTime),
        Field("DynamicSpeed", &S::DynamicSpeed),
        Field("DynamicLift", &S::DynamicLift),
        Field("Depth", &S::Depth),
        Field("WaitBeforePrint", &S::WaitBeforePrint),
        Field("WaitAfterPrint", &S::WaitAfterPrint),
        Field("JumpHeight", &S::JumpHeight),
        Field("JumpPerLayer", &S::JumpPerLayer),
        Field("SupportTopWait", &S::SupportTopWait),
        Field("SupportWaitHeight", &S::SupportWaitHeight),
        Field("SupportLayerNumber", &S::SupportLayerNumber),
        Field("SupportCureTime", &S::SupportCureTime),
        Field("SupportDepth", &S::SupportDepth),
        Field("SupportWaitBeforePrint", &S::SupportWaitBeforePrint),
        Field("SupportWaitAfterPrint", &S::SupportWaitAfterPrint),
        Field("LowQualityCureTime", &S::LowQualityCureTime),
        Field("LowQualitySkipPerLayer", &S::LowQualitySkipPerLayer),
        Field("XYRes", &S::XYRes),
        Field("YRes", &S::YRes),
        Field("XYResPerc", &S::XYResPerc),
        Field("ZResPerc", &S::ZResPerc),
        Field("SupportOffset", &S::SupportOffset),
        Field("Offset", &S::Offset),
        Field("FillColor", &S::FillColor),
        Field("BlankColor", &S::BlankColor),
        Field("SyscallBeforeLayer", &S::SyscallBeforeLayer),
        Field("ShieldBeforeLayer", &S::ShieldBeforeLayer),
        Field("SyscallAfterLayer", &S::SyscallAfterLayer),
        Field("ShieldAfterLayer", &S::ShieldAfterLayer),
        Field("PixelDiming", &S::PixelDiming),
        Field("DimAmount", &S::DimAmount),
        Field("DimWall", &S::DimWall),
        Field("DimSkip", &S::DimSkip),
        Field("HatchingType", &S::HatchingType),
        Field("HatchingWall", &S::HatchingWall),
        Field("HatchingGap", &S::HatchingGap),
        Field("HatchingOuterWall", &S::HatchingOuterWall),
        Field("HatchingTopCap", &S::HatchingTopCap),
        Field("HatchingBottomCap", &S::HatchingBottomCap),
        Field("AntiAlias", &S::AntiAlias),
        Field("ImageRotate", &S::ImageRotate),
        Field("IgnoreMask", &S::IgnoreMask),
        Field("ShieldStart", &S::ShieldStart),
        Field("ShieldResume", &S::ShieldResume),
        Field("ShieldFinish", &S::ShieldFinish),
        Field("LaserCode", &S::LaserCode),
        Field("Updated", &S::Updated),
    };
  }
};

// The printer's profiles in the order it lists them.
using ProfilesStruct = std::vector<Struct>;

// The process-wide profile list; the advanced slice replaces it before reading from it.
extern ProfilesStruct Profiles;

// Hollowing asked for over the profile's own hatching (quorvex-slice --hollow, --hollow-wall and
// --hollow-caps; the agent's form fields "hollow" and "hollow_wall").
struct Hollowing {
  std::string Kind;  // "none", "lattice" (hexagon infill) or "shell" (empty); "" keeps the profile's
  std::optional<int64_t> Wall;  // the outer wall kept solid, in pixels (kHollowWallMin … kHollowWallMax)
  std::optional<int64_t> Caps;  // the solid layers kept at the bottom and at the top (0 … 255)
};
inline constexpr int64_t kHollowWallMin = 1, kHollowWallMax = 4096;

// Whether `kind` names a hollowing: "none", "lattice" or "shell".
bool IsHollowingKind(std::string_view kind);

// Sets the profile's hatching as `h` asks. Settings the profile leaves at 0 take values that make a
// sturdy print at common pixel sizes (~35-50 µm): a 40-pixel outer wall, 30 solid layers at each
// end, lattice lines 12 pixels wide in hexagons 120 pixels high.
void ApplyHollowing(const Hollowing& h, Struct& p);

// JSON helpers that keep the record's codec in one translation unit: one profile, or the printer's
// profile array. Decoding follows the record rules (keys in any case, unknown keys ignored).
Error Decode(std::string_view json, Struct& out);
Error DecodeList(std::string_view json, ProfilesStruct& out);
Result<std::string> Encode(const Struct& p);

}  // namespace qv::profile
