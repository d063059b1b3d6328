// The printer side of the agent: finding printers (network.json or an SSDP search), reading a
// printer's machine configuration, resin profiles and light mask from its web host, and the
// GET /printer-details reply.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "agent/ssdp/ssdp.h"
#include "core/error.h"
#include "machine/machine.h"
#include "profile/profile.h"
#include "renderer/png/png.h"
#include "setting/record.h"

namespace qv::agent {

// The short view of a resin profile shown in the printer list. "Depth" must be a whole number: a
// fraction makes the decoding of the printer's profiles fail.
struct Profile {
  std::string Title;
  int64_t ProfileID = 0;
  int64_t Depth = 0;

  static constexpr auto Fields() {
    return std::tuple{setting::Field("Title", &Profile::Title),
                      setting::Field("ProfileID", &Profile::ProfileID),
                      setting::Field("Depth", &Profile::Depth)};
  }
};

// One printer of the list: its machine name, address split into IP address and port, and profiles.
struct Printer {
  std::string Name;
  std::string IPAddress;
  std::string Port;
  std::vector<Profile> ProfilesArray;

  static constexpr auto Fields() {
    return std::tuple{setting::Field("name", &Printer::Name), setting::Field("ip", &Printer::IPAddress),
                      setting::Field("port", &Printer::Port),
                      setting::Field("profiles_array", &Printer::ProfilesArray)};
  }
};

// The list of printers; an empty list is written as null (no printer was found).
struct PrinterArray : std::vector<Printer> {
  using std::vector<Printer>::vector;
};

struct Printers {
  PrinterArray PrintersArray;

  static constexpr auto Fields() {
    return std::tuple{setting::Field("printers_array", &Printers::PrintersArray)};
  }
};

// The short machine record read for the printer list.
struct Machine {
  std::string Name;

  static constexpr auto Fields() { return std::tuple{setting::Field("Name", &Machine::Name)}; }
};

// How long printer requests may take. `Exchange` bounds a whole exchange of the small JSON
// requests of the printer list; `Idle` ends a transfer in which the printer has moved no data for
// that long. `Prepare` bounds all the fetches of one slicing job together (machine settings,
// profile, light mask): a printer that trickles its records cannot hold the one slicing slot. The
// upload, which may be large and slow, has no overall limit.
struct ClientTimeouts {
  std::chrono::milliseconds Connect{10000};
  std::chrono::milliseconds Exchange{10000};
  std::chrono::milliseconds Idle{60000};
  std::chrono::milliseconds Prepare{120000};
};
// Process-wide; tests shorten them.
extern ClientTimeouts PrinterTimeouts;

// Largest bodies accepted from a printer: JSON records and the mask image.
inline constexpr size_t kMaxJSONBody = 64u << 20;
inline constexpr size_t kMaxMaskBody = 256u << 20;
// Printers asked at once for the printer list.
inline constexpr size_t kMaxPrintersAsked = 16;
// Largest network.json read (a list of addresses).
inline constexpr size_t kMaxNetworkJSON = 1u << 20;

// What ends the printer requests of one job early: a deadline shared by all of them, and a stop flag
// (the job's client has gone, the agent is ending). The default bounds nothing.
struct Deadline {
  std::chrono::steady_clock::time_point Until = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* Stop = nullptr;

  // A deadline `limit` from now, ended early by `stop` (may be nullptr).
  static Deadline In(std::chrono::milliseconds limit, const std::atomic<bool>* stop);
  bool Stopped() const { return Stop != nullptr && Stop->load(); }
};

// A GET answered by a printer. `limited` caps the whole exchange at PrinterTimeouts.Exchange; the
// deadline ends it when it passes or is stopped ("... the time allowed ..." or "... stopped ...").
struct Reply {
  int Status = 0;
  std::string Body;
};
Result<Reply> httpGet(const std::string& url, bool limited, size_t maxBody, const Deadline& deadline = {});
// Whether a printer client error is one of the exchange (no answer, a cut or late reply) rather
// than of what the printer sent.
bool ExchangeFailure(const Error& e);
// A client failure in words.
std::string describe(httplib::Error e);

// Addresses from network.json when it lists any; otherwise the result of an SSDP search. Only a
// regular file of at most kMaxNetworkJSON bytes is read; anything else is logged and searched past.
Result<std::vector<std::string>> findPrinters();

// Whether `text` is in `list` (exact comparison).
bool IsExist(const std::vector<std::string>& list, const std::string& text);

// GETs `url` within the whole-exchange time-out and decodes the first JSON value of the body into
// `target`. The status code is not examined: a body that is not JSON fails in the decoder.
Error getJSONBody(const std::string& url, std::string& body, const Deadline& deadline = {});
template <class T>
Error getJSON(const std::string& url, T& target, const Deadline& deadline = {}) {
  std::string body;
  if (Error e = getJSONBody(url, body, deadline)) return e;
  return setting::FromJSON(body, target);
}

// The printer's profiles.json as short records, or as full profile records.
Result<std::vector<Profile>> getProfilesArray(const std::string& address);
Result<profile::ProfilesStruct> getProfiles(const std::string& address, const Deadline& deadline = {});

// The printer's machine.json; a body that does not decode gives "Machine not found ".
Result<machine::Configuration> getMachine(const std::string& address, const Deadline& deadline = {});

// The first profile of the printer's list with this identifier; "Profile not found " when none.
Result<profile::Struct> getProfile(const std::string& address, int64_t id, const Deadline& deadline = {});

// The printer's mask.png as RGBA bytes (renderer/mask Load with effect 0). A body that is not an
// image, or an image of more than maxPixels pixels (pass the layer size), gives an empty mask. The
// temporary download folder is removed before returning.
Result<std::vector<uint8_t>> getMask(const std::string& address,
                                     uint64_t maxPixels = renderer::png::MaxPixels,
                                     const Deadline& deadline = {});

// Every printer found that answers, with its name, address and profiles, in the order they were
// found. The printers are asked in parallel (up to kMaxPrintersAsked at once) under one deadline of
// PrinterTimeouts.Exchange. A printer whose machine record or profiles cannot be read in time is left
// out and logged ("Printer", Warning); only a failed discovery fails the list.
Result<std::vector<Printer>> printerList();

// GET /printer-details.
void printerDetails(const httplib::Request& req, httplib::Response& res);

// Splits "host:port" into its two parts; an address without a port part gets "80".
std::pair<std::string, std::string> splitAddress(const std::string& address);

}  // namespace qv::agent

namespace qv::setting {

// An empty printer list is written as null.
template <>
struct Codec<agent::PrinterArray> {
  static void Write(Writer& w, const agent::PrinterArray& v) {
    if (v.empty()) {
      w.Null();
      return;
    }
    WriteValue(w, static_cast<const std::vector<agent::Printer>&>(v));
  }
  static Error Read(const Json& j, agent::PrinterArray& out) {
    return ReadValue(j, static_cast<std::vector<agent::Printer>&>(out));
  }
};

}  // namespace qv::setting
