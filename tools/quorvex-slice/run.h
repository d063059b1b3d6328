// quorvex-slice without its command line: one request, sliced into a plate folder or archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::tools {

struct Request {
  std::string model;         // the STL or OBJ file
  std::string out;           // a folder, or an archive path ending in ".quorvex"
  std::string type;          // "stl" or "obj"
  std::string machinePath;   // machine.json; empty: the built-in display
  std::string profilesPath;  // profiles.json; empty: the built-in profile
  std::optional<int64_t> profileID;
  std::optional<int64_t> width, height;
  std::optional<double> pixelUm, layerUm;
  std::string hollow;                 // "", "none", "lattice" or "shell"; empty keeps the profile's
  std::optional<int64_t> hollowWall;  // outer wall of hollowed solids, in pixels
  std::optional<int64_t> hollowCaps;  // solid layers kept at the bottom and the top
  bool quiet = false;                 // no progress
  bool log = false;                   // the slicer's log lines on standard error
  bool keepPosition = false;          // the model keeps its X/Y place, its origin at the display's centre
  bool preview = true;     // the plate's 3D preview picture "3d.png" (STL models), when the machine asks
  std::string reportPath;  // where the print-risk report goes as JSON; empty: nowhere
  std::optional<int64_t> speckPixels;  // unsupported regions smaller than this are specks, not islands
  bool riskCheck = true;               // false: no print-risk check (no summary line or report)
  bool supports = false;               // raise the model and add supports
  std::optional<double> supportDensity, supportTipMm, elevationMm;
  std::string supportPointsPath;  // the points to support (JSON); empty: found from the model
  bool drainHoles = false;        // drain holes and vents for the plate's cavities
  std::optional<double> drainMm;  // their diameter
  std::string tracePath;          // where the timeline of the job's stages goes (core/trace.h); empty: none
  // How the check judges overhangs, weak holds and drains (none: the defaults).
  std::optional<double> overhangAngle, heldShare, overhangArea, drainSize;
  std::string printer;               // a printer of the library by ID; empty: none
  double density = 1.1;              // the resin's density, grams per millilitre
  std::optional<double> resinPrice;  // price of a litre of resin; unset: the profile's ResinPrice
  std::string currency = "€";
  std::string program;  // the running executable, beside which the printer library lies
};

// Exit statuses.
inline constexpr int exitOK = 0, exitBadInput = 1, exitUsage = 2;

// The model format named by a file's extension ("stl", "obj"), or empty.
std::string TypeFromExtension(const std::string& path);

// The running executable's path (argv0 when it cannot be told).
std::string ProgramPath(const char* argv0);

// Lists the printer library on standard output ("ID  name  format  display  pitch  build height"). Returns
// the exit status.
int ListPrinters(const std::string& program);

// Slices the request; prints progress and the failure line on standard error, and on standard output
// the plate line and the print-risk summary line. Returns the exit status. The job passes the named
// step "slicing" (core::PassStep) once its plate folder is made, before its layers.
int Run(const Request& req);

// The whole command: reads the command line into a request and runs it. Returns the exit status.
int Main(int argc, char** argv);

}  // namespace qv::tools
