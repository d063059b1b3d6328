// The command line of quorvex-slice: its options, read into a request for Run.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "profile/profile.h"
#include "quorvex/version.h"
#include "run.h"

namespace {

using qv::tools::Request;

// What the command line sets beside the request.
struct Flags {
  bool listPrinters = false;
  bool noRisk = false;
  bool noPreview = false;
  CLI::Option* model = nullptr;
  CLI::Option* out = nullptr;
};

// The model, where the plate goes, and the printer it is for.
void addPlateOptions(CLI::App& app, Request& req, Flags& flags) {
  app.add_flag("--printers", flags.listPrinters, "list the printers of the printer library and exit");
  flags.model = app.add_option("MODEL", req.model, "the model file (.stl or .obj)");
  flags.out =
      app.add_option("-o,--out", req.out,
                     "output folder, or a file ending in .quorvex (plate archive), .goo (Elegoo GOO), "
                     ".sl1 or .sl1s (Prusa SL1 / SL1S)");
  auto* machine = app.add_option("--machine", req.machinePath,
                                 "machine.json (default: a 3840 x 2400 display of 35 um pixels)");
  app.add_option("--printer", req.printer,
                 "a printer of the library (see --printers): its display, default profile and motion")
      ->excludes(machine);
  app.add_option("--density", req.density,
                 "the resin's density in g/ml, for the resin's weight (default 1.1)")
      ->check(CLI::Range(0.1, 10.0));
  app.add_option("--resin-price", req.resinPrice,
                 "the price of a litre of resin, for the cost (default: the profile's ResinPrice)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--currency", req.currency, "the currency of the resin price (default €)");
  auto* profiles = app.add_option("--profiles", req.profilesPath, "profiles.json (default: 50 um layers)");
  app.add_option("--profile-id", req.profileID, "the profile of --profiles to use (default: the machine's)")
      ->needs(profiles);
}

// The display, the layers and what the job does with the model.
void addSlicingOptions(CLI::App& app, Request& req, Flags& flags) {
  app.add_option("--width", req.width, "layer image width in pixels")->check(CLI::PositiveNumber);
  app.add_option("--height", req.height, "layer image height in pixels")->check(CLI::PositiveNumber);
  app.add_option("--pixel-um", req.pixelUm, "pixel size in microns (both sides)")->check(CLI::PositiveNumber);
  app.add_option("--layer-um", req.layerUm, "layer height in microns")->check(CLI::PositiveNumber);
  app.add_option("--format", req.type, "model format, when the extension does not tell")
      ->check(CLI::IsMember({"stl", "obj"}));
  app.add_option("--hollow", req.hollow,
                 "hollow thick solids: none, lattice (hexagon infill) or shell (empty)")
      ->check(CLI::IsMember({"none", "lattice", "shell"}));
  app.add_option("--hollow-wall", req.hollowWall, "outer wall kept solid when hollowing, in pixels")
      ->check(CLI::Range(qv::profile::kHollowWallMin, qv::profile::kHollowWallMax));
  app.add_option("--hollow-caps", req.hollowCaps,
                 "solid layers kept at the bottom and at the top when hollowing")
      ->check(CLI::Range(int64_t{0}, int64_t{255}));
  app.add_flag("--keep-position", req.keepPosition,
               "keep the model's own X/Y place, its origin at the display's centre (default: the model is "
               "centred)");
  app.add_flag("-q,--quiet", req.quiet, "no progress on standard error");
  app.add_flag("--log", req.log, "copy the slicer's log lines to standard error");
  app.add_option("--report", req.reportPath, "write the print-risk report (JSON) to this file");
  app.add_flag("--no-preview", flags.noPreview, "no 3D preview picture (3d.png) in the plate");
  app.add_option("--trace", req.tracePath,
                 "write the timeline of the job's stages to this file (tab-separated: stage, layer, "
                 "thread, start and end in microseconds)");
}

// The print-risk check.
void addRiskOptions(CLI::App& app, Request& req, Flags& flags) {
  app.add_option("--speck-pixels", req.speckPixels,
                 "unsupported regions smaller than this many pixels are specks, not islands (default 4)")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  app.add_option("--overhang-angle", req.overhangAngle,
                 "new material may reach layer height x tan(this angle from the vertical) past the layer "
                 "below before it overhangs (default 75)")
      ->check(CLI::Range(0.0, 89.0));
  app.add_option("--held-share", req.heldShare,
                 "regions resting on less than this percentage of their area are weakly held (default 25)")
      ->check(CLI::Range(0.0, 100.0));
  app.add_option("--overhang-mm2", req.overhangArea,
                 "overhangs of at least this area in square millimetres are reported (default 1)")
      ->check(CLI::Range(0.0, 1e6));
  app.add_option("--drain-mm", req.drainSize,
                 "openings from this width in millimetres drain a film-side suction cup; narrower ones "
                 "seal it (default 1; 0: every opening drains)")
      ->check(CLI::Range(0.0, 1e3));
  app.add_flag("--no-risk-check", flags.noRisk,
               "no print-risk check: no risk line, no report, OverHangs left empty")
      ->excludes("--report");
}

// Supports and drain holes.
void addSupportOptions(CLI::App& app, Request& req) {
  auto* supports = app.add_flag("--supports", req.supports,
                                "raise the model and add supports, checked by the print-risk check");
  app.add_option("--support-density", req.supportDensity,
                 "points per length against the default 1 (islands every 3 mm, overhangs every 2 mm)")
      ->check(CLI::Range(0.1, 10.0))
      ->needs(supports);
  app.add_option("--support-tip-mm", req.supportTipMm, "diameter of a support's contact with the model (0.4)")
      ->check(CLI::Range(0.05, 1.0))
      ->needs(supports);
  app.add_option("--elevation-mm", req.elevationMm,
                 "the model's bottom above the plate (5); 0 puts it on the plate, supporting islands only")
      ->check(CLI::Range(0.0, 200.0))
      ->needs(supports);
  app.add_option(
         "--support-points", req.supportPointsPath,
         "support these points (JSON list of x_mm, y_mm, z_mm in the model's place) instead of finding them")
      ->needs(supports);
  auto* drain =
      app.add_flag("--drain-holes", req.drainHoles,
                   "drill a drain hole and a vent into every resin trap, a vent into every suction cup");
  app.add_option("--drain-hole-mm", req.drainMm, "diameter of the drain holes and vents drilled (2.5)")
      ->check(CLI::Range(0.5, 20.0))
      ->needs(drain);
}

// Reads the command line into `req`: an exit status when the command ends here (help, version, the
// printer list, a usage error), none when the job is to run.
std::optional<int> parse(int argc, char** argv, Request& req) {
  CLI::App app{
      "Slices one STL or OBJ model into a plate folder, a .quorvex archive or a printer's own file (.goo, "
      ".sl1, .sl1s)."};
  app.set_version_flag("--version", "quorvex-slice " QV_VERSION);
  Flags flags;
  addPlateOptions(app, req, flags);
  addSlicingOptions(app, req, flags);
  addRiskOptions(app, req, flags);
  addSupportOptions(app, req);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "quorvex-slice: %s (see --help)\n", e.what());
    return qv::tools::exitUsage;
  }
  if (flags.listPrinters) return qv::tools::ListPrinters(qv::tools::ProgramPath(argv[0]));
  if (flags.model->count() == 0 || flags.out->count() == 0) {
    std::fprintf(stderr, "quorvex-slice: MODEL and -o/--out are required (see --help)\n");
    return qv::tools::exitUsage;
  }
  req.program = qv::tools::ProgramPath(argv[0]);
  req.preview = !flags.noPreview;
  req.riskCheck = !flags.noRisk;
  if (req.type.empty()) req.type = qv::tools::TypeFromExtension(req.model);
  if (req.type.empty()) {
    std::fprintf(stderr,
                 "quorvex-slice: cannot tell the format of %s from its extension; use --format stl|obj\n",
                 req.model.c_str());
    return qv::tools::exitUsage;
  }
  return std::nullopt;
}

}  // namespace

int qv::tools::Main(int argc, char** argv) {
  qv::tools::Request req;
  if (std::optional<int> status = parse(argc, argv, req)) return *status;
  // A write past a file-size limit then fails (EFBIG) and is reported like any failed write, instead
  // of the signal ending the command without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return qv::tools::Run(req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvex-slice: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quorvex-slice: internal error\n");
  }
  return qv::tools::exitBadInput;
}
