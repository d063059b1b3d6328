/*
 * Writes an SL1 archive from layers that may arrive from several threads in any order. Create
 * checks the settings and opens the archive; a Layer call encodes its picture as PNG, and put
 * deflates it on the same thread and parks it in prepared_ under mu_. InOrder then calls back
 * layer by layer, and the callback moves the parked entry into the archive, so the heavy work runs
 * in parallel while the entries stay in sequence. Finish has to be the last call: it closes the
 * sequence, adds the settings files and thumbnails, and commits.
 */
#include "printfile/sl1file.h"

#include <cstdio>
#include <filesystem>

#include "printfile/greypng.h"
#include "renderer/png/png.h"

namespace qv::printfile {

namespace {

// A number as PrusaSlicer writes its settings: the shortest text, no trailing zeros.
std::string num(double v) {
  char buf[64];
  // Six significant digits also hide the noise of widened floats: 0.1f prints as "0.1" and 120.0
  // as "120". From a million up the text switches to exponent form.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string iniText(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + " = " + v + "\n";
  return out;
}

std::string timestamp(std::time_t t) {
  std::tm u{};
  gmtime_r(&t, &u);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d at %H:%M:%S UTC", &u);
  return buf;
}

std::string jobDirOf(const Sl1Settings& s) {
  // Only the last extension goes: "/jobs/part.v2.sl1" gives "part.v2", and the first layer is then
  // "part.v200000.png".
  return s.JobDir.empty() ? std::filesystem::path(s.Path).stem().string() : s.JobDir;
}

// PrusaSlicer counts its display along the long side in landscape: a portrait display's pixels and
// millimetres are those of the layer images turned a quarter round.
struct Display {
  int64_t pixelsX, pixelsY;
  double widthMm, heightMm;
};
Display displayOf(const Sl1Settings& s) {
  const double w = static_cast<double>(s.Width) * s.XUm / 1000.0;
  const double h = static_cast<double>(s.Height) * s.YUm / 1000.0;
  // Pixels and millimetres have to swap together. A portrait job of 1440 x 2560 pixels at 50 µm
  // reports 2560 x 1440 pixels and 128 x 72 mm.
  if (s.Portrait) return {s.Height, s.Width, h, w};
  return {s.Width, s.Height, w, h};
}

}  // namespace

std::map<std::string, std::string> Sl1Config(const Sl1Settings& s, const Sl1Totals& t) {
  const printers::Plan& p = s.Plan;
  char printTime[64], used[64];
  // These two values keep six decimals, unlike those that go through num: 3600 seconds become
  // "3600.000000".
  std::snprintf(printTime, sizeof printTime, "%f", t.Seconds);
  std::snprintf(used, sizeof used, "%f", t.Millilitres);
  return {
      {"action", "print"},
      {"expTime", num(p.Normal.Exposure)},
      {"expTimeFirst", num(p.Bottom.Exposure)},
      {"expUserProfile", "0"},
      {"fileCreationTimestamp", timestamp(s.Created)},
      {"hollow", s.Hollow ? "1" : "0"},
      {"jobDir", jobDirOf(s)},
      {"layerHeight", num(p.LayerMm)},
      {"materialName", s.MaterialName},
      {"numFade", std::to_string(p.FadeLayers)},
      {"numFast", std::to_string(t.FastLayers)},
      {"numSlow", std::to_string(t.SlowLayers)},
      {"printProfile", s.PrintProfile},
      {"printTime", printTime},
      {"printerModel", s.PrinterModel},
      {"printerProfile", s.PrinterProfile},
      {"printerVariant", "default"},
      {"prusaSlicerVersion", "Quorvex " + s.SoftwareVersion},
      {"usedMaterial", used},
  };
}

std::map<std::string, std::string> Sl1PrusaSlicerConfig(const Sl1Settings& s) {
  const printers::Plan& p = s.Plan;
  const Display d = displayOf(s);
  // The first layer is as thick as the others, so both layer height keys take LayerMm; only its
  // exposure differs.
  return {
      {"area_fill", num(p.Tilt.SlowAreaPercent)},
      {"display_height", num(d.heightMm)},
      {"display_mirror_x", s.MirrorX ? "1" : "0"},
      {"display_mirror_y", s.MirrorY ? "1" : "0"},
      {"display_orientation", s.Portrait ? "portrait" : "landscape"},
      {"display_pixels_x", std::to_string(d.pixelsX)},
      {"display_pixels_y", std::to_string(d.pixelsY)},
      {"display_width", num(d.widthMm)},
      {"exposure_time", num(p.Normal.Exposure)},
      {"faded_layers", std::to_string(p.FadeLayers)},
      {"fast_tilt_time", num(p.Tilt.FastSeconds)},
      {"initial_exposure_time", num(p.Bottom.Exposure)},
      {"initial_layer_height", num(p.LayerMm)},
      {"layer_height", num(p.LayerMm)},
      {"max_print_height", num(s.BuildHeight)},
      {"printer_model", s.PrinterModel},
      {"printer_settings_id", s.PrinterProfile},
      {"printer_technology", "SLA"},
      {"printer_variant", "default"},
      {"slow_tilt_time", num(p.Tilt.SlowSeconds)},
  };
}

// The callback uses mu_ and prepared_, which are declared after order_ and so constructed later;
// it may run only once the constructor has finished. Its byte vector goes unused because the
// layer's data travels through prepared_.
Sl1File::Sl1File(Sl1Settings s, std::unique_ptr<ZipOut> zip)
    : settings_(std::move(s)), zip_(std::move(zip)), order_(1, [this](int64_t layer, std::vector<uint8_t>&) {
        ZipOut::Prepared entry;
        {
          // The lock covers the map alone. Writing to the archive happens after it is released, so
          // other workers can park layers meanwhile.
          std::lock_guard lk(mu_);
          auto it = prepared_.find(layer);
          if (it == prepared_.end()) return Error("layer " + std::to_string(layer) + " was not prepared");
          entry = std::move(it->second);
          prepared_.erase(it);
        }
        char name[32];
        // Layers count from 1 but file names from 0: layer 12 becomes "00011.png" after the
        // prefix. Five digits are a minimum, not a limit.
        std::snprintf(name, sizeof name, "%05lld.png", static_cast<long long>(layer - 1));
        return zip_->Add(jobDirOf(settings_) + name, entry);
      }) {}

Error Sl1File::put(int64_t layer, std::vector<uint8_t> png) {
  // PNG layers still shrink by about half when deflated again (their long runs of black are many
  // matches of 258 bytes), as PrusaSlicer's archives hold them.
  auto entry = ZipOut::Prepare(png, true);
  if (!entry.ok()) return entry.err;
  {
    std::lock_guard lk(mu_);
    // emplace keeps an entry that is already parked and reports the clash. It sees only layers
    // still waiting, since the callback erases each one it takes.
    if (!prepared_.emplace(layer, std::move(entry.value)).second)
      return Error("layer " + std::to_string(layer) + " was handed over twice");
  }
  // The entry must be parked before this call, which may run the callback for this very layer.
  return order_.Put(layer, {});
}

Result<std::unique_ptr<Sl1File>> Sl1File::Create(const Sl1Settings& s) {
  if (s.PrinterModel != "SL1" && s.PrinterModel != "SL1S")
    return Error("an SL1 archive is for the printer models SL1 and SL1S, not \"" + s.PrinterModel + "\"");
  if (s.Width < 1 || s.Width > 32768 || s.Height < 1 || s.Height > 32768)
    return Error("layers of " + std::to_string(s.Width) + " x " + std::to_string(s.Height) + " pixels");
  // Opened only after the checks, so refused settings never start an output file.
  auto zip = ZipOut::Create(s.Path, s.Created);
  if (!zip.ok()) return zip.err;
  return std::unique_ptr<Sl1File>(new Sl1File(s, std::move(zip.value)));
}

Error Sl1File::Layer(int64_t layer, const LayerPixels& pixels) {
  if (pixels.Width != settings_.Width || pixels.Height != settings_.Height)
    return Error("layer " + std::to_string(layer) + " is not of the archive's size");
  auto png = greypng::EncodeLayer(pixels);
  if (!png.ok()) return png.err;
  return put(layer, std::move(png.value));
}

Error Sl1File::Layer(int64_t layer, const renderer::png::RunImage& runs) {
  if (runs.width != settings_.Width || runs.height != settings_.Height)
    return Error("layer " + std::to_string(layer) + " is not of the archive's size");
  // The encoder is local to the call, so threads share none of its state, and rows are fed as runs
  // without unpacking the whole layer here.
  greypng::Encoder enc(runs.width, runs.height);
  if (Error e = ForEachGreyRow(runs, [&enc](int64_t, std::span<const GreyRun> row) { enc.Row(row); }))
    return e;
  auto png = enc.Finish();
  if (!png.ok()) return png.err;
  return put(layer, std::move(png.value));
}

// Replaces the pictures given to Create. Only Finish reads them, so this has to be called before
// it.
void Sl1File::SetThumbnails(renderer::image::Image small, renderer::image::Image large) {
  settings_.Thumbnail400x400 = std::move(small);
  settings_.Thumbnail800x480 = std::move(large);
}

Error Sl1File::Finish(const Sl1Totals& t) {
  // Closing comes first: if it fails, nothing more is added and the archive is not committed.
  if (Error e = order_.Close(t.Layers)) return e;
  const std::string config = iniText(Sl1Config(settings_, t));
  const std::string slicer = iniText(Sl1PrusaSlicerConfig(settings_));
  // A view of the string, not a copy, so config and slicer are named locals that outlive the Add
  // calls.
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  if (Error e = zip_->Add("config.ini", bytes(config), true)) return e;
  if (Error e = zip_->Add("prusaslicer.ini", bytes(slicer), true)) return e;
  // The pairs hold pointers because the braced list would otherwise copy both images.
  for (const auto& [name, img] : {std::pair{"thumbnail/thumbnail400x400.png", &settings_.Thumbnail400x400},
                                  std::pair{"thumbnail/thumbnail800x480.png", &settings_.Thumbnail800x480}}) {
    if (img->empty()) continue;
    // The PNG is gathered in memory first, since an entry's size and checksum go into the header
    // ahead of its data.
    std::vector<uint8_t> png;
    if (Error e = renderer::png::Encode(
            [&png](const uint8_t* p, size_t n) {
              png.insert(png.end(), p, p + n);
              return Ok();
            },
            *img))
      return e;
    if (Error e = zip_->Add(name, png, false)) return e;
  }
  return zip_->Commit();
}

}  // namespace qv::printfile
