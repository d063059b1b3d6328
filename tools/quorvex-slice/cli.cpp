// The command line of quorvex-slice: its options, read into a request for Run.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "profile/profile.h"
#include "quorvex/version.h"
#include "run.h"

// Options are bound to fields of `req`, so parsing fills the request directly; what needs negating
// or deriving is set afterwards, and Run gets the result. Usage errors return exitUsage, an
// exception out of Run returns exitBadInput, and otherwise the status is the one Run or
// ListPrinters gives.
int qv::tools::Main(int argc, char** argv) {
  using qv::tools::exitUsage;
  // Declared before `app`, which holds references to its fields until parsing is done. A field
  // whose option is not given keeps the default it has here.
  qv::tools::Request req;
  CLI::App app{
      "Slices one STL or OBJ model into a plate folder, a .quorvex archive or a printer's own file (.goo, "
      ".sl1, "
      ".sl1s)."};
  app.set_version_flag("--version", "quorvex-slice " QV_VERSION);
  bool listPrinters = false;
  app.add_flag("--printers", listPrinters, "list the printers of the printer library and exit");
  // MODEL and --out are not marked as required to the parser, because --printers must work without
  // them. Their option pointers are kept for the check by hand after parsing.
  auto* model = app.add_option("MODEL", req.model, "the model file (.stl or .obj)");
  auto* out =
      app.add_option("-o,--out", req.out,
                     "output folder, or a file ending in .quorvex (plate archive), .goo (Elegoo GOO), "
                     ".sl1 or .sl1s (Prusa SL1 / SL1S)");
  // The pointer is kept so that --printer can exclude it: giving both is a parse error, which
  // leaves one source for the display.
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
  app.add_option("--width", req.width, "layer image width in pixels")->check(CLI::PositiveNumber);
  app.add_option("--height", req.height, "layer image height in pixels")->check(CLI::PositiveNumber);
  app.add_option("--pixel-um", req.pixelUm, "pixel size in microns (both sides)")->check(CLI::PositiveNumber);
  app.add_option("--layer-um", req.layerUm, "layer height in microns")->check(CLI::PositiveNumber);
  // The match is case-sensitive, so "STL" is refused here.
  app.add_option("--format", req.type, "model format, when the extension does not tell")
      ->check(CLI::IsMember({"stl", "obj"}));
  app.add_option("--hollow", req.hollow,
                 "hollow thick solids: none, lattice (hexagon infill) or shell (empty)")
      ->check(CLI::IsMember({"none", "lattice", "shell"}));
  app.add_option("--hollow-wall", req.hollowWall, "outer wall kept solid when hollowing, in pixels")
      ->check(CLI::Range(profile::kHollowWallMin, profile::kHollowWallMax));
  // The int64_t bounds make the range check work on 64-bit values; both ends are allowed, so 0
  // caps is valid.
  app.add_option("--hollow-caps", req.hollowCaps,
                 "solid layers kept at the bottom and at the top when hollowing")
      ->check(CLI::Range(int64_t{0}, int64_t{255}));
  app.add_flag("--keep-position", req.keepPosition,
               "keep the model's own X/Y place, its origin at the display's centre (default: the model is "
               "centred)");
  app.add_flag("-q,--quiet", req.quiet, "no progress on standard error");
  app.add_flag("--log", req.log, "copy the slicer's log lines to standard error");
  app.add_option("--report", req.reportPath, "write the print-risk report (JSON) to this file");
  // The upper bound, 2 to the power of 40, does not fit a 32-bit int, so the 1 has to be an
  // int64_t before it is shifted.
  app.add_option("--speck-pixels", req.speckPixels,
                 "unsupported regions smaller than this many pixels are specks, not islands (default 4)")
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 40));
  // At 75° the tangent is about 3.73, so a 50 µm layer may reach about 0.19 mm past the one below.
  // The range ends at 89 because the tangent grows without limit towards 90.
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
  // Kept outside `req`, whose field has the opposite sense; it is negated after parsing. The
  // exclusion looks --report up by name, so that option must already have been added at this
  // point.
  bool noRisk = false;
  app.add_flag("--no-risk-check", noRisk,
               "no print-risk check: no risk line, no report, OverHangs left empty")
      ->excludes("--report");
  // The pointer ties the support options below to this flag: using one of them without --supports
  // is a parse error, not a silently ignored setting.
  auto* supports = app.add_flag("--supports", req.supports,
                                "raise the model and add supports, checked by the print-risk check");
  // The value scales points per length, so 2 halves the spacing: 1.5 mm for islands and 1 mm for
  // overhangs.
  app.add_option("--support-density", req.supportDensity,
                 "points per length against the default 1 (islands every 3 mm, overhangs every 2 mm)")
      ->check(CLI::Range(0.1, 10.0))
      ->needs(supports);
  app.add_option("--support-tip-mm", req.supportTipMm, "diameter of a support's contact with the model (0.4)")
      ->check(CLI::Range(0.05, 1.0))
      ->needs(supports);
  // 0 is inside the range on purpose, since it selects printing directly on the plate.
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
  app.add_option("--trace", req.tracePath,
                 "write the timeline of the job's stages to this file (tab-separated: stage, layer, "
                 "thread, start and end in microseconds)");
  bool noPreview = false;
  app.add_flag("--no-preview", noPreview, "no 3D preview picture (3d.png) in the plate");
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "quorvex-slice: %s (see --help)\n", e.what());
    return exitUsage;
  }
  // Comes before the check for MODEL and --out, so the list can be asked for alone; when they are
  // given as well, the list still wins and nothing is sliced.
  if (listPrinters) return qv::tools::ListPrinters(qv::tools::ProgramPath(argv[0]));
  if (model->count() == 0 || out->count() == 0) {
    std::fprintf(stderr, "quorvex-slice: MODEL and -o/--out are required (see --help)\n");
    return exitUsage;
  }
  req.program = qv::tools::ProgramPath(argv[0]);
  req.preview = !noPreview;
  req.riskCheck = !noRisk;
  // An explicit --format wins; the extension is consulted only when none was given. If both leave
  // the type empty, the command stops before Run.
  if (req.type.empty()) req.type = qv::tools::TypeFromExtension(req.model);
  if (req.type.empty()) {
    std::fprintf(stderr,
                 "quorvex-slice: cannot tell the format of %s from its extension; use --format stl|obj\n",
                 req.model.c_str());
    return exitUsage;
  }
  // A write past a file-size limit then fails (EFBIG) and is reported like any failed write, instead
  // of the signal ending the command without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  // An exception leaving Main uncaught could end the process without a message. Both handlers
  // print one and fall through to the shared return below.
  try {
    return qv::tools::Run(req);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvex-slice: internal error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "quorvex-slice: internal error\n");
  }
  return qv::tools::exitBadInput;
}
