/*
 * Handles resin profiles between their JSON form and a slice. Load copies a record out of the
 * shared Profiles list, which must be filled beforehand and is read without a lock; the resolution
 * and colour getters then derive values from that copy without changing it. ApplyHollowing edits
 * the hatching fields in place.
 */
#include "profile/profile.h"

#include "setting/setting.h"

namespace qv::profile {

ProfilesStruct Profiles;

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

bool IsHollowingKind(std::string_view kind) {
  return kind == "none" || kind == "lattice" || kind == "shell";
}

void ApplyHollowing(const Hollowing& h, Struct& p) {
  if (h.Kind == "none") p.HatchingType = 0;
  if (h.Kind == "lattice") p.HatchingType = 1;
  if (h.Kind == "shell") p.HatchingType = 2;
  if (h.Wall) p.HatchingOuterWall = *h.Wall;
  if (h.Caps) p.HatchingTopCap = p.HatchingBottomCap = *h.Caps;
  // Wall and Caps have been applied by now whatever the kind; the defaults below are skipped for
  // "none" and for an empty kind.
  if (h.Kind.empty() || h.Kind == "none") return;
  if (p.HatchingOuterWall <= 0) p.HatchingOuterWall = 40;
  // An explicit request for 0 caps is respected, and a profile with just one cap set keeps the
  // other at 0.
  if (!h.Caps && p.HatchingTopCap <= 0 && p.HatchingBottomCap <= 0)
    p.HatchingTopCap = p.HatchingBottomCap = 30;
  if (p.HatchingWall <= 0) p.HatchingWall = 12;
  if (p.HatchingGap <= 0) p.HatchingGap = 120;
}

RGB StrToRGB(std::string_view text) {
  RGB rgb;
  if (text.empty()) return rgb;
  // "#rgb" has one digit a channel, anything else is read as "#rrggbb".
  const size_t width = text.size() == 4 ? 1 : 2;
  if (text[0] != '#') return rgb;
  uint8_t* channels[3] = {&rgb.R, &rgb.G, &rgb.B};
  size_t pos = 1;
  for (uint8_t* ch : channels) {
    int value = 0;
    size_t digits = 0;
    while (digits < width && pos < text.size()) {
      int d = hexDigit(text[pos]);
      if (d < 0) break;
      value = value * 16 + d;
      ++digits;
      ++pos;
    }
    if (digits == 0) break;  // first mismatch: the remaining channels stay 255
    // A single digit stands for a full channel: "f" is 255 and "8" is 136, as in CSS colours.
    *ch = static_cast<uint8_t>(width == 1 ? value * 17 : value);
    // "#12345" therefore gives 18, 52 and 5: the lone last digit is taken as it is, not doubled.
    if (digits < width) break;  // the digit run ended early: nothing more can match
  }
  return rgb;
}

Error Struct::Load(int64_t profileID) {
  for (const Struct& p : Profiles) {
    if (p.ProfileID == profileID) {
      *this = p;
      correctColor();
      return Ok();
    }
  }
  // A record that already carries the identifier is kept unchanged, colours included; a fresh one
  // accepts 0.
  if (ProfileID == profileID) return Ok();
  return Error("Profile not found");
}

void Struct::correctColor() {
  // The texts are compared, so "#fff" and "#ffffff" count as different. This runs before the blank
  // checks, which turn the cleared pair into white and black.
  if (FillColor == BlankColor) {
    FillColor.clear();
    BlankColor.clear();
  }
  if (isBlank(FillColor)) FillColor = "#ffffff";
  if (isBlank(BlankColor)) BlankColor = "#000000";
}

double Struct::HRes(double machineXYRes, double plateXRes) const {
  if (plateXRes > 0) return plateXRes;
  double res = XYRes > 0 ? XYRes : machineXYRes;
  return res / (1 + XYResPerc / 100);
}

double Struct::VRes(double machineXYRes, double machineYRes, double plateYRes) const {
  if (plateYRes > 0) return plateYRes;
  // The profile's own XYRes is not consulted here; the fallback goes straight to the machine's
  // values.
  double res = YRes > 0 ? YRes : (machineYRes > 0 ? machineYRes : machineXYRes);
  return res / (1 + XYResPerc / 100);
}

double Struct::ZRes(double plateZRes) const {
  if (plateZRes > 0) return plateZRes;
  // A correction of 25 percent turns 50 microns into 40, since it divides rather than subtracts.
  return static_cast<double>(Depth) / (1 + static_cast<double>(ZResPerc) / 100);
}

base::RGBA Struct::FillRGB() const {
  RGB c = StrToRGB(FillColor);
  return {c.R, c.G, c.B, 255};
}

base::RGBA Struct::BlankRGB() const {
  RGB c = StrToRGB(BlankColor);
  return {c.R, c.G, c.B, 255};
}

Error Decode(std::string_view json, Struct& out) {
  return setting::FromJSON(json, out);
}

Error DecodeList(std::string_view json, ProfilesStruct& out) {
  return setting::FromJSON(json, out);
}

Result<std::string> Encode(const Struct& p) {
  return setting::ToJSON(p, "\t");
}

}  // namespace qv::profile
