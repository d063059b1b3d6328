// The slicing requests of the agent: POST /slice (one model into a plate, uploaded to a printer),
// POST /advanced-slice (several models combined by cure time into one plate) and GET /slice (the
// progress of the running job).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/server.h"
#include "core/error.h"
#include "machine/machine.h"
#include "plate/plate.h"
#include "profile/profile.h"

namespace qv::compress {
class Spool;
}

namespace qv::agent {

// What the slicing requests need from a printer's web host: its machine record, its profiles, its
// light mask (RGBA bytes) and the plate upload.
struct PrinterAccess {
  std::function<Result<machine::Configuration>(const std::string& printer)> getMachine;
  std::function<Result<profile::Struct>(const std::string& printer, int64_t id)> getProfile;
  std::function<Result<profile::ProfilesStruct>(const std::string& printer)> getProfiles;
  std::function<Result<std::vector<uint8_t>>(const std::string& printer, uint64_t maxPixels)> getMask;
  std::function<Error(const std::string& printer, const std::string& archivePath, const std::string& name,
                      const std::string& profile)>
      uploadFile;
};

// The printer access the handlers use: the printer client and the upload; tests may replace entries.
PrinterAccess& PrinterClient();

// Slices one model for the slicing requests: fetches the printer's machine record and profile
// `profile` (decimal text) and, unless the profile ignores it, its mask; builds the options and runs
// the monitor's RemoteSliceHost. `centre` false keeps the model's own position relative to the image
// centre. The plate folder is a new temporary folder (the caller removes it); on failure nothing is
// left. `watch`, when given, may kill the job (see ClientWatch); `spool`, when given, takes every
// layer file as it is written, for packing the plate.
class ClientWatch;
Result<plate::PlateStruct> sliceFile(const std::string& printer, const std::string& profile,
                                     const std::string& model, const std::string& format, bool centre,
                                     ClientWatch* watch = nullptr, compress::Spool* spool = nullptr);

// The socket of the connection that carries `req`, found among the process's descriptors: the one
// whose peer is the request's remote address and port and whose own port is the request's local
// port. -1 when it cannot be found. (The HTTP library does not hand it out; see slice.cpp.)
int RequestSocket(const httplib::Request& req);

// Whether the peer of a connected socket has gone: it closed or reset the connection. Pipelined
// bytes waiting to be read do not count.
bool PeerClosed(int fd);

// Stops the running slicing request, if any, for the agent's ending: its job is killed at its next
// layer, no later request starts one, and the request cleans up its temporary files as on any
// failure. Waits at most `wait` for that, then removes the request's temporary files itself; the
// returned lock owns the monitor's job claim when the request has ended (hold it until the process
// ends).
std::unique_lock<std::mutex> StopSlicing(std::chrono::milliseconds wait);

// Registers POST /slice, POST /advanced-slice and GET /slice.
void RegisterSliceRoutes(Server& s);

}  // namespace qv::agent
