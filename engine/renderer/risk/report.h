// The print-risk report of one plate: islands and specks, resin traps and suction cups, and the peel
// area. Stored as JSON with stable keys whose names carry their units; told to the user as one line.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "setting/record.h"

namespace qv::renderer::risk {

// How the pixels of a layer image map back onto the model: the placement the slicer drew it with
// (pixel pitch, the pixel position of the model's origin, rotation and mirroring) and the height of
// the bottom of layer 1.
struct Placement {
  double pixelX = 0.05, pixelY = 0.05;  // millimetres per pixel
  double offsetX = 0, offsetY = 0;      // pixel x of model x = 0, pixel y of model y = 0
  uint8_t rotate = 0;                   // 0 none, anything else: (x, y) was drawn at (−y, x)
  uint8_t mirror = 0;                   // 1 x, 2 y, 3 both (after rotation)
  int64_t width = 0, height = 0;        // image size in pixels
  double layerMM = 0.05;                // layer thickness
  double z0 = 0;                        // model z of the bottom of layer 1

  // The model point (millimetres) drawn at image position (px, py), in pixels.
  std::pair<double, double> ToModel(double px, double py) const;
  // The image position (pixels) where model point (x, y) is drawn: ToModel undone.
  std::pair<double, double> ToPixel(double x, double y) const;
  // The model z of the bottom of a layer.
  double LayerZ(int64_t layer) const { return z0 + static_cast<double>(layer - 1) * layerMM; }

  static constexpr auto Fields() {
    return std::tuple{setting::Field("pixel_x_mm", &Placement::pixelX),
                      setting::Field("pixel_y_mm", &Placement::pixelY),
                      setting::Field("origin_x_px", &Placement::offsetX),
                      setting::Field("origin_y_px", &Placement::offsetY),
                      setting::Field("rotate", &Placement::rotate),
                      setting::Field("mirror", &Placement::mirror),
                      setting::Field("width_px", &Placement::width),
                      setting::Field("height_px", &Placement::height),
                      setting::Field("layer_mm", &Placement::layerMM),
                      setting::Field("z0_mm", &Placement::z0)};
  }
};

struct IslandEntry {
  int64_t Layer = 0;
  int64_t Pixels = 0;
  double AreaMM2 = 0;
  double XMM = 0, YMM = 0, ZMM = 0;  // middle of its bounding box, bottom of its layer

  static constexpr auto Fields() {
    return std::tuple{
        setting::Field("layer", &IslandEntry::Layer),      setting::Field("pixels", &IslandEntry::Pixels),
        setting::Field("area_mm2", &IslandEntry::AreaMM2), setting::Field("x_mm", &IslandEntry::XMM),
        setting::Field("y_mm", &IslandEntry::YMM),         setting::Field("z_mm", &IslandEntry::ZMM)};
  }
};

struct IslandList {
  int64_t Count = 0;
  std::vector<int64_t> Layers;       // sorted, each layer once
  std::vector<IslandEntry> Regions;  // the first ones in layer order (at most MaxListed)

  static constexpr auto Fields() {
    return std::tuple{setting::Field("count", &IslandList::Count),
                      setting::Field("layers", &IslandList::Layers),
                      setting::Field("regions", &IslandList::Regions)};
  }
};

struct CavityEntry {
  double VolumeMM3 = 0;
  int64_t LowestLayer = 0, HighestLayer = 0;
  double XMM = 0, YMM = 0, ZMM = 0;           // its lowest point: where a drain hole would go
  double TopXMM = 0, TopYMM = 0, TopZMM = 0;  // its highest point (the top of its highest layer): a vent

  static constexpr auto Fields() {
    return std::tuple{setting::Field("volume_mm3", &CavityEntry::VolumeMM3),
                      setting::Field("lowest_layer", &CavityEntry::LowestLayer),
                      setting::Field("highest_layer", &CavityEntry::HighestLayer),
                      setting::Field("x_mm", &CavityEntry::XMM),
                      setting::Field("y_mm", &CavityEntry::YMM),
                      setting::Field("z_mm", &CavityEntry::ZMM),
                      setting::Field("top_x_mm", &CavityEntry::TopXMM),
                      setting::Field("top_y_mm", &CavityEntry::TopYMM),
                      setting::Field("top_z_mm", &CavityEntry::TopZMM)};
  }
};

struct CavityList {
  int64_t Count = 0;
  double VolumeMM3 = 0;               // of all of them
  std::vector<CavityEntry> Cavities;  // the largest first (at most MaxListed)

  static constexpr auto Fields() {
    return std::tuple{setting::Field("count", &CavityList::Count),
                      setting::Field("volume_mm3", &CavityList::VolumeMM3),
                      setting::Field("cavities", &CavityList::Cavities)};
  }
};

// A region that rests on the layer below but is held badly: weakly (resting on a small share of its
// area) or with an overhang (area past the band the layer below holds).
struct HoldEntry {
  int64_t Layer = 0;
  int64_t Pixels = 0;
  double AreaMM2 = 0;
  double HeldPct = 0;                // the lit pixels right below it, as a share of its own
  double OverhangMM2 = 0;            // its area past the band around the layer below
  double XMM = 0, YMM = 0, ZMM = 0;  // weakly held: the middle of its box; overhang: of its overhang's

  static constexpr auto Fields() {
    return std::tuple{setting::Field("layer", &HoldEntry::Layer),
                      setting::Field("pixels", &HoldEntry::Pixels),
                      setting::Field("area_mm2", &HoldEntry::AreaMM2),
                      setting::Field("held_pct", &HoldEntry::HeldPct),
                      setting::Field("overhang_mm2", &HoldEntry::OverhangMM2),
                      setting::Field("x_mm", &HoldEntry::XMM),
                      setting::Field("y_mm", &HoldEntry::YMM),
                      setting::Field("z_mm", &HoldEntry::ZMM)};
  }
};

struct HoldList {
  int64_t Count = 0;
  std::vector<int64_t> Layers;     // sorted, each layer once
  std::vector<HoldEntry> Regions;  // in layer order (at most MaxListed: weakly held the first ones,
                                   // overhangs the largest ones)

  static constexpr auto Fields() {
    return std::tuple{setting::Field("count", &HoldList::Count), setting::Field("layers", &HoldList::Layers),
                      setting::Field("regions", &HoldList::Regions)};
  }
};

// A stretch of layers during which a cavity is sealed against the film: each peel pulls on it.
struct FilmCupEntry {
  double VolumeMM3 = 0;  // sealed at its highest layer
  int64_t LowestLayer = 0, HighestLayer = 0;
  double SealedAreaMM2 = 0;          // its largest section against the film
  int64_t SealedLayer = 0;           // where
  double XMM = 0, YMM = 0, ZMM = 0;  // its lowest point

  static constexpr auto Fields() {
    return std::tuple{setting::Field("volume_mm3", &FilmCupEntry::VolumeMM3),
                      setting::Field("lowest_layer", &FilmCupEntry::LowestLayer),
                      setting::Field("highest_layer", &FilmCupEntry::HighestLayer),
                      setting::Field("sealed_area_mm2", &FilmCupEntry::SealedAreaMM2),
                      setting::Field("sealed_layer", &FilmCupEntry::SealedLayer),
                      setting::Field("x_mm", &FilmCupEntry::XMM),
                      setting::Field("y_mm", &FilmCupEntry::YMM),
                      setting::Field("z_mm", &FilmCupEntry::ZMM)};
  }
};

struct FilmCupList {
  int64_t Count = 0;
  double VolumeMM3 = 0;            // of all of them
  std::vector<FilmCupEntry> Cups;  // the largest first (at most MaxListed)

  static constexpr auto Fields() {
    return std::tuple{setting::Field("count", &FilmCupList::Count),
                      setting::Field("volume_mm3", &FilmCupList::VolumeMM3),
                      setting::Field("cups", &FilmCupList::Cups)};
  }
};

struct Peel {
  double LargestAreaMM2 = 0;
  int64_t LargestAreaLayer = 0;
  double LargestJumpMM2 = 0;  // the largest change of lit area from one layer to the next
  int64_t LargestJumpLayer = 0;
  double JumpFromMM2 = 0, JumpToMM2 = 0;

  static constexpr auto Fields() {
    return std::tuple{setting::Field("largest_area_mm2", &Peel::LargestAreaMM2),
                      setting::Field("largest_area_layer", &Peel::LargestAreaLayer),
                      setting::Field("largest_jump_mm2", &Peel::LargestJumpMM2),
                      setting::Field("largest_jump_layer", &Peel::LargestJumpLayer),
                      setting::Field("jump_from_mm2", &Peel::JumpFromMM2),
                      setting::Field("jump_to_mm2", &Peel::JumpToMM2)};
  }
};

// A drain hole or vent the job drilled: a straight bore from inside the cavity to outside the model.
struct BoreEntry {
  double FromXMM = 0, FromYMM = 0, FromZMM = 0, ToXMM = 0, ToYMM = 0, ToZMM = 0;
  double DiameterMM = 0;
  bool Vent = false;

  static constexpr auto Fields() {
    return std::tuple{setting::Field("from_x_mm", &BoreEntry::FromXMM),
                      setting::Field("from_y_mm", &BoreEntry::FromYMM),
                      setting::Field("from_z_mm", &BoreEntry::FromZMM),
                      setting::Field("to_x_mm", &BoreEntry::ToXMM),
                      setting::Field("to_y_mm", &BoreEntry::ToYMM),
                      setting::Field("to_z_mm", &BoreEntry::ToZMM),
                      setting::Field("diameter_mm", &BoreEntry::DiameterMM),
                      setting::Field("vent", &BoreEntry::Vent)};
  }
};

// What the job's automatic supports made (all zero when it made none).
struct SupportsMade {
  bool Enabled = false;
  double ElevationMM = 0;  // the model's bottom above the plate
  int64_t Points = 0, Pillars = 0, Bridges = 0, Landings = 0, Braces = 0;
  int64_t Unreached = 0;  // points no support could reach
  double SupportVolumeMM3 = 0, BaseVolumeMM3 = 0;
  int64_t Rounds = 0;  // slicings the job made until the check found no island it could support
  double Seconds = 0;  // spent placing the points and making the supports and holes (not slicing)

  static constexpr auto Fields() {
    return std::tuple{setting::Field("enabled", &SupportsMade::Enabled),
                      setting::Field("elevation_mm", &SupportsMade::ElevationMM),
                      setting::Field("points", &SupportsMade::Points),
                      setting::Field("pillars", &SupportsMade::Pillars),
                      setting::Field("bridges", &SupportsMade::Bridges),
                      setting::Field("landings", &SupportsMade::Landings),
                      setting::Field("braces", &SupportsMade::Braces),
                      setting::Field("unreached", &SupportsMade::Unreached),
                      setting::Field("support_volume_mm3", &SupportsMade::SupportVolumeMM3),
                      setting::Field("base_volume_mm3", &SupportsMade::BaseVolumeMM3),
                      setting::Field("rounds", &SupportsMade::Rounds),
                      setting::Field("seconds", &SupportsMade::Seconds)};
  }
};

// What the job's drain holes made.
struct DrainsMade {
  bool Enabled = false;
  int64_t Holes = 0, Vents = 0;
  double DrainedMM3 = 0;  // the liquid resin of the cavities that drain through them
  std::vector<BoreEntry> Bores;

  static constexpr auto Fields() {
    return std::tuple{
        setting::Field("enabled", &DrainsMade::Enabled), setting::Field("holes", &DrainsMade::Holes),
        setting::Field("vents", &DrainsMade::Vents), setting::Field("drained_mm3", &DrainsMade::DrainedMM3),
        setting::Field("bores", &DrainsMade::Bores)};
  }
};

struct Report {
  static constexpr size_t MaxListed = 1000;  // entries kept per list; counts cover all

  int64_t Layers = 0;
  bool Complete = true;                // every layer was looked at
  std::vector<int64_t> MissingLayers;  // layers never seen (at most MaxListed)
  std::string Problem;                 // why the report is incomplete, if it is
  int64_t SpeckPixels = 4;
  int64_t CellPixels = 4;
  IslandList Islands, Specks;
  CavityList ResinTraps, SuctionCups;
  Peel PeelArea;
  // How the later findings were judged: the level from which a pixel is material, the overhang
  // angle (from the vertical), the share below which a region is weakly held, the overhang area from
  // which an overhang is listed, the size from which an opening drains a film-side cup, and the side
  // of that search's grid cells.
  int64_t LitLevel = 128;
  double OverhangAngleDeg = 75;
  double HeldSharePct = 25;
  double OverhangMinMM2 = 1;
  double DrainMM = 1;
  int64_t FilmCellPixels = 4;
  HoldList WeaklyHeld, Overhangs;
  FilmCupList FilmCups;
  SupportsMade Supports;
  DrainsMade Drains;
  // How the findings' model coordinates map onto the layer images, so that a reader can find them on
  // a layer (Placement::ToPixel).
  Placement Drawn;
  std::vector<double> LayerAreasMM2;  // lit area per layer (layer n at n − 1); not in the JSON

  static constexpr auto Fields() {
    return std::tuple{setting::Field("layers", &Report::Layers),
                      setting::Field("complete", &Report::Complete),
                      setting::Field("missing_layers", &Report::MissingLayers),
                      setting::Field("problem", &Report::Problem),
                      setting::Field("speck_pixels", &Report::SpeckPixels),
                      setting::Field("cell_pixels", &Report::CellPixels),
                      setting::Field("islands", &Report::Islands),
                      setting::Field("specks", &Report::Specks),
                      setting::Field("resin_traps", &Report::ResinTraps),
                      setting::Field("suction_cups", &Report::SuctionCups),
                      setting::Field("peel", &Report::PeelArea),
                      setting::Field("lit_level", &Report::LitLevel),
                      setting::Field("overhang_angle_deg", &Report::OverhangAngleDeg),
                      setting::Field("held_share_pct", &Report::HeldSharePct),
                      setting::Field("overhang_min_mm2", &Report::OverhangMinMM2),
                      setting::Field("drain_mm", &Report::DrainMM),
                      setting::Field("film_cell_pixels", &Report::FilmCellPixels),
                      setting::Field("weakly_held", &Report::WeaklyHeld),
                      setting::Field("overhangs", &Report::Overhangs),
                      setting::Field("film_suction_cups", &Report::FilmCups),
                      setting::Field("supports", &Report::Supports),
                      setting::Field("drain_holes", &Report::Drains),
                      setting::Field("placement", &Report::Drawn)};
  }

  // The layers where an island starts, for the plate record's OverHangs.
  const std::vector<int64_t>& OverHangs() const { return Islands.Layers; }
  bool Risky() const { return !Islands.Layers.empty(); }
};

// Largest area and largest jump from per-layer lit areas (layer n at n − 1).
Peel PeelOf(const std::vector<double>& areasMM2);

// One report for a plate printed from two: islands, specks, weakly held regions and overhangs are
// joined (their layer lists united), cavities and film-side cups put side by side, the lit areas of
// a layer added up.
Report Merge(const Report& a, const Report& b);

// The user's line, such as "3 islands starting at layers 12, 40, 41; 1 resin trap of 2,310 mm³ at
// layers 31–389; largest area 1,204 mm² at layer 80", followed by the weakly held regions, the
// overhangs and the film-side suction cups when there are any. With `hollowed` the liquid resin that
// resin traps hold is stated in millilitres. Supports and drain holes, when the job made them, follow:
// "supports: 120 points, 96 pillars, 310 mm³ of supports and 900 mm³ of base; 2 drain holes and 2
// vents: 8.19 ml of liquid resin drains".
std::string Summary(const Report& r, bool hollowed = false);

// A number with thousands separated by commas: whole above 10, else with two significant digits.
std::string Amount(double v);

}  // namespace qv::renderer::risk
