// The slicing requests of the agent: POST /slice (one model into a plate, uploaded to a printer),
// POST /advanced-slice (several models combined by cure time into one plate) and GET /slice (the
// progress of the running job).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/printer.h"
#include "agent/server.h"
#include "core/error.h"
#include "machine/machine.h"
#include "plate/plate.h"
#include "printers/estimate.h"
#include "profile/profile.h"
#include "slicer/options.h"
#include "support/support.h"

namespace qv::compress {
class Spool;
}

namespace qv::agent {

// What the slicing requests need from a printer's web host: its machine record, its profiles, its
// light mask (RGBA bytes) and the plate upload. The fetches end at the job's deadline, or when it is
// stopped.
struct PrinterAccess {
  std::function<Result<machine::Configuration>(const std::string& printer, const Deadline& deadline)>
      getMachine;
  std::function<Result<profile::Struct>(const std::string& printer, int64_t id, const Deadline& deadline)>
      getProfile;
  std::function<Result<profile::ProfilesStruct>(const std::string& printer, const Deadline& deadline)>
      getProfiles;
  std::function<Result<std::vector<uint8_t>>(const std::string& printer, uint64_t maxPixels,
                                             const Deadline& deadline)>
      getMask;
  std::function<Error(const std::string& printer, const std::string& archivePath, const std::string& name,
                      const std::string& profile)>
      uploadFile;
};

// The printer access the handlers use: the printer client and the upload; tests may replace entries.
PrinterAccess& PrinterClient();

// The named steps of a slicing job, in order, as GET /slice reports them in "state" and as a test
// hook sees them (core::PassStep): fetching the printer's records, slicing the layers (an advanced
// plate: each model's, then combining them), packing the archive, uploading it, and the plate sent.
inline constexpr const char* kStepPreparing = "preparing";
inline constexpr const char* kStepSlicing = "slicing";
inline constexpr const char* kStepPacking = "packing";
inline constexpr const char* kStepUploading = "uploading";
inline constexpr const char* kStepSent = "sent";

class ClientWatch;
class JobRun;

// One model for sliceFile: the form's fields, and what the request imposes beyond them.
struct ModelSlice {
  std::string printer;    // host:port of the printer's web host
  std::string profile;    // profile identifier, decimal text
  std::string model;      // path of the model file
  std::string format;     // "obj" for the OBJ reader, anything else STL
  bool centre = true;     // false keeps the model's own position relative to the image centre
  JobRun* run = nullptr;  // when given: the job's steps, its client watch and its failure words
  // The pixel width and height and the layer height (microns) to slice at instead of the profile's
  // (an advanced plate has one of each); 0 takes the profile's.
  slicer::Resolution resolution;
  compress::Spool* spool = nullptr;  // when given, takes every layer file as it is written, for packing
  support::Request supports;         // automatic supports and drain holes (none asked: the model as it is)
  profile::Hollowing hollow;         // the hollowing asked for over the profile's (none asked: the profile's)
  printers::Estimate* estimate = nullptr;  // when given, receives the plate's print estimate
};

// The supports and drain holes a slicing request asks for, from its optional form fields "supports"
// and "drainHoles" (1, true, yes or on; 0, false, no, off or absent), "supportDensity",
// "supportTipMm", "elevationMm" and "drainMm" (numbers), and "supportPoints" (the points to support
// instead of finding them, as quorvex-slice's --support-points file holds them; with "supports").
// Fails, naming the field, for a value that is neither, or sizes that cannot make supports.
Result<support::Request> SupportRequestOf(const httplib::Request& req);

// Slices one model for the slicing requests: fetches the printer's machine record (refusing a
// display larger than a layer may be) and profile and, unless the profile ignores it, the printer's
// mask (none, with a Warning, when it cannot be had; a mask file beside the agent is never used),
// all within one deadline (PrinterTimeouts.Prepare) and stopped when the job's client goes; builds
// the options and slices into a new temporary plate folder (the caller removes it with
// core::RemoveTemp); on failure nothing is left. The error is the printer client's or the slicer's
// own text (the agent's console line); the job's failure words for the caller go to job.run.
Result<plate::PlateStruct> sliceFile(const ModelSlice& job);

// The socket of the connection that carries `req`, found among the process's descriptors: the one
// whose peer is the request's remote address and port and whose own port is the request's local
// port. -1 when it cannot be found. (The HTTP library does not hand it out; see slice.cpp.)
int RequestSocket(const httplib::Request& req);

// What the client of a waiting request is doing, seen from its connection.
enum class Peer { Waiting, Ended, Gone };

// Gone: the connection was reset or has failed. Ended: the client has sent all it will send (a
// readable end of stream, after a complete request); it may still wait for the reply (a half-close)
// or have closed the connection altogether, which only a write can tell. Pipelined bytes waiting to
// be read count as waiting.
Peer PeerState(int fd);

// Whether the program at the other end of a loopback connection has closed its socket (or ended),
// asked of the kernel (socket diagnostics) instead of read from the connection: a client that has
// only half-closed still holds its socket and says no. Unlike the end of stream seen on the
// connection, the answer holds the moment the client's close returns. Empty when it cannot be told
// (not a loopback IPv4 connection, no socket diagnostics).
std::optional<bool> PeerClosed(int fd);

// Stops the running slicing request, if any, for the agent's ending: its job is killed at its next
// layer, no later request starts one, and the request cleans up its temporary files as on any
// failure. Waits at most `wait` for that, then removes the request's temporary files itself; the
// returned lock owns the monitor's job claim when the request has ended (hold it until the process
// ends).
std::unique_lock<std::mutex> StopSlicing(std::chrono::milliseconds wait);

// Registers POST /slice, POST /advanced-slice and GET /slice.
void RegisterSliceRoutes(Server& s);

}  // namespace qv::agent
