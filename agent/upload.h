// Handing a finished plate archive to a printer: one multipart form POST to the printer's
// /plate/add with the plate name, the profile identifier and the archive.
#pragma once

#include <string>

#include "core/error.h"

namespace qv::agent {

// Uploads the archive at `archivePath` to the printer at `printer` ("host:port") as
// "<archive base name>.quorvex", with the fields "Path" (`name`) and "ProfileID" (`profile`). The
// archive is streamed from the file. Fails when the archive cannot be opened (nothing is sent),
// when the printer cannot be reached or stops moving data for PrinterTimeouts.Idle, and when the
// printer answers 4xx or 5xx ("printer answered <status>"); any other reply is a success.
Error uploadFile(const std::string& printer, const std::string& archivePath, const std::string& name,
                 const std::string& profile);

}  // namespace qv::agent
