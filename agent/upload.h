// Handing a finished plate archive to a printer: one multipart form POST to the printer's
// /plate/add with the plate name, the profile identifier and the archive.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace qv::agent {

// Uploads the archive at `archivePath` to the printer at `printer` ("host:port") as
// "<archive base name>.quorvex", with the fields "Path" (`name`) and "ProfileID" (`profile`). The
// archive is streamed from the file. Fails when the archive cannot be opened (nothing is sent),
// when the printer cannot be reached or stops moving data for PrinterTimeouts.Idle, and when the
// printer answers 4xx or 5xx ("printer answered <status>", followed by ": " and what the printer
// said, when its reply says it in words); any other reply is a success.
Error uploadFile(const std::string& printer, const std::string& archivePath, const std::string& name,
                 const std::string& profile);

// The most of a refusal's body that is read, and the most of its text shown.
inline constexpr size_t kMaxRefusalBytes = 8192;
inline constexpr size_t kMaxRefusalText = 300;

// What a printer's refusal says, from its body: the "message" (or "error") text of a JSON object,
// else the body as text; blanks and line ends folded, at most kMaxRefusalText bytes; empty for a
// body that is not text.
std::string RefusalText(const std::string& body);

}  // namespace qv::agent
