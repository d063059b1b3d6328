// What a slicing request (POST /slice, POST /advanced-slice) tells its caller once the plate is on
// the printer, and the optional form fields that shape the job beyond its models: the hollowing and
// whether the sent archive is kept for the caller.
#pragma once

#include <optional>
#include <string>

#include "agent/server.h"
#include "core/error.h"
#include "plate/plate.h"
#include "printers/estimate.h"
#include "profile/profile.h"
#include "renderer/risk/report.h"

namespace qv::agent {

// A plate that was sent.
struct SentPlate {
  std::string name;          // the plate name the printer shows (the form's "name"; may be empty)
  std::string printer;       // host:port of the printer it went to
  plate::PlateStruct plate;  // its record, as its plate.json holds it
  std::optional<renderer::risk::Report> risks;  // its print-risk report; none when the check did not run
  std::optional<printers::Estimate> estimate;   // its print estimate, when there is one
  std::string archive;                          // the kept archive; empty when none is kept
};

// "<name> was sent to <printer>" ("The plate" without a name).
std::string SentMessage(const SentPlate& sent);

// The success reply, a JSON object: "message" ("<name> was sent to <printer>"), "plate" (the
// record), "risks" (the report as quorvex-slice --report writes it, the estimate among its keys;
// left out without a report), "estimate" (left out without one) and "archive" (the kept archive's
// path; left out when none is kept). `indent` as setting::ToJSON.
Result<std::string> SentReply(const SentPlate& sent, const std::string& indent);

// The hollowing the form asks for: "hollow" (none, lattice or shell) and "hollow_wall" (the outer
// wall in pixels, a whole number from 1 to 4096), with quorvex-slice's --hollow and --hollow-wall
// meaning; absent or empty fields leave the profile's. Fails, naming the field and what it takes.
Result<profile::Hollowing> HollowingOf(const httplib::Request& req);

// Whether the form asks to keep the sent archive for the caller: "keep" = "1" (absent, empty or "0":
// no). Fails, naming the field, for any other value.
Result<bool> KeepOf(const httplib::Request& req);

// Where a kept archive goes: a new file kept-XXXXXX.quorvex in the user's private temporary folder
// (core::KeepTemp), no longer locked; the caller removes it once done with it, and an agent starting
// removes kept archives older than a day (core::kKeptFor).
inline constexpr const char* kKeptArchiveSuffix = ".quorvex";

}  // namespace qv::agent
