#include "run.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "compress/compress.h"
#include "core/files.h"
#include "core/steps.h"
#include "core/trace.h"
#include "machine/machine.h"
#include "mlog/mlog.h"
#include "model/model.h"
#include "output/names.h"
#include "plate/plate.h"
#include "printer.h"
#include "printers/report.h"
#include "printfile/thumbnail.h"
#include "profile/profile.h"
#include "progress.h"
#include "renderer/infill/infill.h"
#include "renderer/progress.h"
#include "renderer/risk/report.h"
#include "setting/setting.h"
#include "slicer/job.h"
#include "slicer/monitor.h"
#include "slicer/options.h"
#include "slicer/supported.h"
#include "support/support.h"

namespace fs = std::filesystem;

namespace qv::tools {

namespace {

constexpr int64_t maxImageSide = 32768;  // beyond this one layer image alone needs gigabytes

std::atomic<int> interrupted{0};

extern "C" void onSignal(int sig) {
  interrupted = sig;
}

// Ctrl-C and termination stop the job at the next layer instead of killing the process, so the
// temporary plate folder is removed and no half-written archive is left.
class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalGuard() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }

 private:
  struct sigaction oldInt_ {
  }, oldTerm_{};
};

int failure(const std::string& message) {
  std::fprintf(stderr, "quorvex-slice: %s\n", message.c_str());
  return exitBadInput;
}

// A printer-like display: 3840 × 2400 pixels of 35 µm, no mirroring or correction, with 3D previews.
machine::Configuration defaultMachine() {
  machine::Configuration c;
  c.Name = "quorvex-slice default display";
  c.ProjectorWidth = 3840;
  c.ProjectorHeight = 2400;
  c.XYRes = 35;
  c.YRes = 35;
  c.PreviewGenerate = 0;  // 0: plates get a 3D preview picture
  return c;
}

// 50 µm layers, white on black, anti-aliased, without offset, dimming, hatching or mask; for the print
// estimate a common mono-LCD recipe: 2.5 s layers, 5 bottom layers of 30 s, lifts of 5 mm (7 mm at
// the bottom).
profile::Struct defaultProfile() {
  profile::Struct p;
  p.Title = "quorvex-slice default";
  p.Depth = 50;
  p.CureTime = 2.5f;
  p.SupportCureTime = 30;
  p.SupportLayerNumber = 5;
  p.WaitHeight = 5;
  p.SupportWaitHeight = 7;
  p.FillColor = "#ffffff";
  p.BlankColor = "#000000";
  p.AntiAlias = 0;   // 0: anti-aliased
  p.IgnoreMask = 1;  // no light mask
  return p;
}

// The machine file replaces the built-in display entirely: a key it lacks reads as zero, as in the
// printer's own record ("YRes" 0 then means "XYRes"), never as the built-in value.
Error loadMachine(const std::string& path, machine::Configuration& c) {
  std::string text;
  if (Error e = setting::readWholeFile(path, text))
    return Error("cannot read the machine file: " + e.message());
  machine::Configuration read;
  if (Error e = machine::Decode(text, read))
    return Error("the machine file " + path + " is not valid: " + e.message());
  c = std::move(read);
  return Error();
}

// A printer's profile list (an array), or a single profile object.
Error loadProfiles(const std::string& path, profile::ProfilesStruct& list) {
  std::string text;
  if (Error e = setting::readWholeFile(path, text))
    return Error("cannot read the profiles file: " + e.message());
  size_t first = text.find_first_not_of(" \t\r\n");
  Error e;
  if (first != std::string::npos && text[first] == '{') {
    profile::Struct one;
    e = profile::Decode(text, one);
    if (!e) list = {one};
  } else {
    e = profile::DecodeList(text, list);
  }
  if (e) return Error("the profiles file " + path + " is not valid: " + e.message());
  if (list.empty()) return Error("the profiles file " + path + " holds no profile");
  return Error();
}

// The profile asked for; without an id the machine's default profile, else the first one.
Result<profile::Struct> pickProfile(const profile::ProfilesStruct& list, std::optional<int64_t> id,
                                    int64_t machineDefault, const std::string& path) {
  const int64_t want = id ? *id : machineDefault;
  for (const auto& p : list) {
    if (p.ProfileID == want) return p;
  }
  if (!id) return list.front();
  std::string ids;
  for (const auto& p : list) ids += (ids.empty() ? "" : ", ") + std::to_string(p.ProfileID);
  return Error("unknown profile id " + std::to_string(*id) + " (" + path + " has " + ids + ")");
}

// --hollow and its settings over the profile's hatching.
void applyHollow(const Request& req, profile::Struct& p) {
  profile::ApplyHollowing({req.hollow, req.hollowWall, req.hollowCaps}, p);
}

bool isPlateFile(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name == "plate.json" || name == "info.json" || name == "3d.png") return true;
  return output::LayerNumberOf(name) > 0;
}

// The output folder, created if missing (`created` tells). A folder that already holds a plate is
// refused: layers left over from a taller model would silently become part of the new plate.
Error prepareFolder(const std::string& out, bool& created) {
  created = false;
  std::error_code ec;
  if (fs::exists(out, ec)) {
    if (!fs::is_directory(out, ec)) return Error(out + " exists and is not a folder");
    for (const auto& entry : fs::directory_iterator(out, ec)) {
      if (isPlateFile(entry.path())) {
        return Error("the folder " + out + " already holds a plate (" + entry.path().filename().string() +
                     "); choose a new or empty folder");
      }
    }
    if (ec) return Error("cannot read the folder " + out + ": " + ec.message());
    return Error();
  }
  fs::create_directories(out, ec);
  if (ec) return Error("cannot create the folder " + out + ": " + ec.message());
  created = true;
  return Error();
}

// Packs the plate folder into `out` through a temporary name beside it, so that an existing archive
// is replaced only by a complete one.
Error packArchive(const std::string& folder, const std::string& out, compress::Spool& spool) {
  std::error_code ec;
  fs::path parent = fs::path(out).parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return Error("cannot create the folder " + parent.string() + ": " + ec.message());
  const std::string partial = out + ".partial";
  if (Error e = compress::ZipFolders({folder}, partial, &spool)) {
    fs::remove(partial, ec);
    return Error("cannot write the archive " + out + ": " + e.message());
  }
  fs::rename(partial, out, ec);
  if (ec) {
    fs::remove(partial, ec);
    return Error("cannot write the archive " + out + ": " + ec.message());
  }
  return Error();
}

}  // namespace

std::string TypeFromExtension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == ".stl") return "stl";
  if (ext == ".obj") return "obj";
  return "";
}

namespace {

// The machine and the resin profile of the request: files named on the command line, then the
// options that override them.
Error settingsFor(const Request& req, const PrinterTarget& target, machine::Configuration& machine,
                  profile::Struct& profile) {
  if (target.printer) {
    // A printer of the library: its display, and its default profile unless a profile file is named.
    machine = target.printer->Machine;
    profile = target.printer->Entry.Profile;
  }
  if (!req.machinePath.empty()) {
    if (Error e = loadMachine(req.machinePath, machine)) return e;
  }
  if (!req.profilesPath.empty()) {
    profile::ProfilesStruct list;
    if (Error e = loadProfiles(req.profilesPath, list)) return e;
    auto picked = pickProfile(list, req.profileID, machine.DefaultProfile, req.profilesPath);
    if (!picked.ok()) return picked.err;
    profile = picked.value;
  }
  applyHollow(req, profile);
  if (req.width) machine.ProjectorWidth = *req.width;
  if (req.height) machine.ProjectorHeight = *req.height;
  if (machine.ProjectorWidth < 1 || machine.ProjectorWidth > maxImageSide || machine.ProjectorHeight < 1 ||
      machine.ProjectorHeight > maxImageSide) {
    return Error("the display size " + std::to_string(machine.ProjectorWidth) + " x " +
                 std::to_string(machine.ProjectorHeight) + " pixels is not usable (1 to " +
                 std::to_string(maxImageSide) + " each)");
  }
  return {};
}

// Whether the report (or the trace, `what`) can be written where asked: known before slicing, not
// after minutes of it.
Error checkReportPath(const std::string& path, const std::string& what = "report") {
  if (path.empty()) return {};
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty() && !fs::is_directory(parent, ec))
    return Error("cannot write the " + what + " " + path + ": no folder " + parent.string());
  if (fs::is_directory(path, ec)) return Error("cannot write the " + what + " " + path + ": it is a folder");
  return {};
}

}  // namespace

std::string ProgramPath(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0 ? argv0 : "") : self.string();
}

namespace {

// Where the layers go: a plate folder (the output folder, or a temporary one for an archive or a
// printer file) and, for a printer file, the output writing it.
struct Destination {
  bool archive = false;
  core::TempFolder temp;
  std::string folder;
  bool createdFolder = false;
  std::unique_ptr<output::Output> printerFile;
};

Error prepareDestination(const Request& req, const PrinterTarget& target, Destination& d) {
  d.archive = req.out.ends_with(".quorvex");
  d.folder = req.out;
  if (d.archive || !target.format.empty()) {
    auto made = core::TempFolder::Make("slicer");
    if (!made.ok()) return Error("cannot create a temporary folder: " + made.err.message());
    d.temp = std::move(made.value);
    d.folder = d.temp.Path();
    return Ok();
  }
  return prepareFolder(req.out, d.createdFolder);
}

// The options of the job, checked.
Result<std::unique_ptr<format::Options>> jobOptions(const Request& req, const machine::Configuration& machine,
                                                    const profile::Struct& profile, plate::PlateStruct& plate,
                                                    const std::string& folder) {
  auto options = slicer::Options(machine, folder, plate, profile, 0);
  options->File = req.model;
  options->Type = req.type;
  if (!req.preview) options->PreviewGenerate = false;
  // As the agent's position=keep: the model is drawn where its own coordinates put it, the display's
  // centre being its origin (a model partly off the display is refused), instead of centred.
  if (req.keepPosition) options->AutoCenter = 1;
  for (double v : {options->XRes, options->YRes, options->Thickness}) {
    if (!std::isfinite(v) || v <= 0) {
      return Error("the pixel size (" + mlog::ToText(options->XRes) + " x " + mlog::ToText(options->YRes) +
                   " microns) and layer height (" + mlog::ToText(options->Thickness) +
                   " microns) must be positive");
    }
  }
  if (req.speckPixels) options->SpeckPixels = *req.speckPixels;
  options->RiskCheck = req.riskCheck;
  if (req.overhangAngle) options->OverhangAngle = *req.overhangAngle;
  if (req.heldShare) options->HeldShare = *req.heldShare;
  if (req.overhangArea) options->OverhangArea = *req.overhangArea;
  if (req.drainSize) options->DrainSize = *req.drainSize;
  return options;
}

// The print-risk report, with the print estimate beside its own keys.
Error saveReport(const std::string& path, const renderer::risk::Report& risks, const printers::Estimate& e) {
  auto text = printers::ReportJSON(risks, &e, "\t");
  if (!text.ok()) return text.err;
  return setting::writeWholeFile(path, text.value);
}

// What the request asks of supports and drain holes; the points file is read here (a regular file
// of at most 64 MiB).
Result<support::Request> supportRequest(const Request& req) {
  support::Request r;
  r.Supports = req.supports;
  r.DrainHoles = req.drainHoles;
  if (req.supportDensity) r.Sizes.Density = *req.supportDensity;
  if (req.supportTipMm) r.Sizes.TipDiameterMM = *req.supportTipMm;
  if (req.elevationMm) r.Sizes.ElevationMM = *req.elevationMm;
  if (req.drainMm) r.Sizes.DrainDiameterMM = r.Sizes.VentDiameterMM = *req.drainMm;
  if (Error e = support::Check(r.Sizes)) return e;
  if (!req.supportPointsPath.empty()) {
    std::error_code ec;
    const auto status = fs::status(req.supportPointsPath, ec);
    if (ec || !fs::is_regular_file(status))
      return Error("cannot read the support points " + req.supportPointsPath + ": not a file");
    if (fs::file_size(req.supportPointsPath, ec) > (uint64_t{64} << 20))
      return Error("the support points file " + req.supportPointsPath + " is larger than 64 MiB");
    std::string text;
    if (Error e = setting::readWholeFile(req.supportPointsPath, text))
      return Error("cannot read the support points: " + e.message());
    auto points = support::PointsFromJSON(text);
    if (!points.ok()) return Error(req.supportPointsPath + ": " + points.err.message());
    r.Points = std::move(points.value);
  }
  return r;
}

// The job of the request (Run without the trace).
int slice(const Request& req) {
  const auto started = std::chrono::steady_clock::now();
  if (!req.log) mlog::Log.errSink = [](const std::string&) {};

  auto target = ChoosePrinter(req);
  if (!target.ok()) return failure(target.err.message());
  machine::Configuration machine = defaultMachine();
  profile::Struct profile = defaultProfile();
  if (Error e = settingsFor(req, target.value, machine, profile)) return failure(e.message());
  if (Error e = CheckPrinterDisplay(target.value, machine.ProjectorWidth, machine.ProjectorHeight))
    return failure(e.message());

  // The plate's own resolutions override the profile's and the machine's.
  plate::PlateStruct plate;
  plate.Path = fs::path(req.model).filename().string();
  plate.ProfileID = profile.ProfileID;
  plate.CreatedDate = plate::Time::Now();
  if (req.pixelUm) plate.XRes = plate.YRes = *req.pixelUm;
  if (req.layerUm) plate.ZRes = *req.layerUm;
  // A printer whose display is mounted upright takes its layers a quarter turn round.
  if (target.value.printer && target.value.printer->Entry.ImageRotate)
    plate.ImageRotate = static_cast<uint8_t>(target.value.printer->Entry.ImageRotate + 1);

  // The model, read once, before anything is made for it: a printer file's previews are drawn from
  // it before it goes to the job (whose own plate folder then needs no picture).
  core::trace::Span reading("read");
  auto model = model::Read(req.model, req.type);
  reading.End();
  if (!model.ok()) return failure(model.err.message());

  Destination dest;
  if (Error e = checkReportPath(req.reportPath)) return failure(e.message());
  auto supports = supportRequest(req);
  if (!supports.ok()) return failure(supports.err.message());
  if (Error e = prepareDestination(req, target.value, dest)) return failure(e.message());
  auto options = jobOptions(req, machine, profile, plate, dest.folder);
  if (!options.ok()) return failure(options.err.message());
  format::Options& o = *options.value;
  printfile::PrinterJob job = PrinterJobFor(req, target.value, o, profile);
  if (!target.value.format.empty() && req.preview) {
    auto picture = printfile::PreviewPicture(model.value.Triangles);
    if (picture.ok()) job.Picture = std::move(picture.value);
    o.PreviewGenerate = false;
  }
  if (!target.value.format.empty()) {
    auto file = printfile::NewPrinterFile(job);
    if (!file.ok()) return failure(file.err.message());
    dest.printerFile = std::move(file.value);
  }
  plate.CustomDir = dest.folder;

  slicer::sliceEngine.Reset();
  Result<plate::PlateStruct> sliced;
  // For an archive the layer workers compress every layer file as they write it; packing copies.
  compress::Spool spool;
  format::Control control;
  slicer::Job handed;
  handed.Control = &control;
  handed.Output = dest.printerFile.get();  // where the layers go: the printer's own file, or the folder
  if (dest.archive) handed.Spool = &spool;
  handed.Model = std::move(model.value);
  {
    SignalGuard signals;
    Progress progress(stderr, !req.quiet, ::isatty(STDERR_FILENO) == 1, [&control] {
      if (interrupted.load()) control.KillKey = true;
    });
    core::PassStep("slicing", control.KillKey);
    // A printer file is written afresh for each round a supported job slices.
    auto reopen = [&](slicer::Job& round) -> Error {
      if (!dest.printerFile) return Error();
      round.Output = nullptr;
      dest.printerFile.reset();
      auto file = printfile::NewPrinterFile(job);
      if (!file.ok()) return file.err;
      dest.printerFile = std::move(file.value);
      round.Output = dest.printerFile.get();
      return Error();
    };
    sliced = slicer::SliceSupported(slicer::sliceEngine, o, plate, supports.value, std::move(handed), reopen);
    core::trace::Span stopping("stop progress");
    progress.Stop();
  }
  dest.printerFile.reset();  // a file not finished is removed
  if (!sliced.ok()) {
    // A folder made for this plate goes again with whatever layers it received.
    std::error_code ec;
    if (dest.createdFolder) fs::remove_all(req.out, ec);
    if (interrupted.load()) {
      return failure(dest.archive || dest.createdFolder || !target.value.format.empty()
                         ? "interrupted; nothing was written"
                         : "interrupted; the folder " + req.out + " holds an unfinished plate");
    }
    return failure(sliced.err.message());
  }
  const printers::Estimate estimate = printfile::EstimateOf(job, sliced.value);
  if (target.value.format.empty()) {
    // The plate's record carries the estimate for the printer that shows it.
    sliced.value.PrintEst = std::llround(estimate.Seconds);
    Error updated;
    sliced.value.Update(&updated);
    if (updated) return failure(updated.message());
  }

  double packSeconds = 0;
  if (dest.archive) {
    // Packing takes a while on large plates: say so instead of leaving a finished bar.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    if (!req.quiet) {
      std::fprintf(stderr, terminal ? "packing %s ..." : "quorvex-slice: packing %s\n", req.out.c_str());
      std::fflush(stderr);
    }
    const auto packing = std::chrono::steady_clock::now();
    Error e = packArchive(dest.folder, req.out, spool);
    packSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - packing).count();
    if (!req.quiet && terminal) std::fputs("\r\033[K", stderr);
    if (e) return failure(e.message());
    core::trace::Span removing("remove plate folder");
    dest.temp = core::TempFolder();
  }
  const auto& risks = slicer::sliceEngine.LastRisk;
  if (risks && !req.reportPath.empty()) {
    if (Error e = saveReport(req.reportPath, *risks, estimate))
      return failure("the plate is written, but not the report: " + e.message());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%s: %lld layers, %.2f ml resin, %.2f s", req.out.c_str(),
              static_cast<long long>(sliced.value.LayersCount), sliced.value.TotalSolidArea, seconds);
  if (dest.archive) std::printf(" (packing %.2f s)", packSeconds);
  std::printf("; print %s\n", printers::Describe(estimate).c_str());
  if (risks)
    std::printf("%s\n", renderer::risk::Summary(*risks, renderer::infill::Hollows(o.Hatching)).c_str());
  return exitOK;
}

}  // namespace

int Run(const Request& req) {
  if (req.tracePath.empty()) return slice(req);
  if (Error e = checkReportPath(req.tracePath, "trace")) return failure(e.message());
  core::trace::Start();
  const int status = slice(req);
  core::trace::Stop();
  if (Error e = core::trace::Write(req.tracePath)) return failure(e.message());
  return status;
}

}  // namespace qv::tools
