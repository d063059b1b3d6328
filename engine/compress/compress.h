// Packing folders into ZIP archives: a plate folder becomes the ".quorvex" archive that is
// uploaded to a printer.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace qv::compress {

// Packs `source` (a folder or a file) into a new temporary file "prepared…" in the system's
// temporary folder and returns its path; the caller owns the file. On failure nothing is left behind.
Result<std::string> Folder(const std::string& source);

// Packs the sources, in order, into a new archive at `target` (created or truncated, permission
// bits 0666 before the creation mask). Files are Deflate entries carrying their modification time
// and permission bits; files ending in ".zip" or ".quorvex" are never packed, at any depth.
//  - One source: every file is stored flat under its base name, without directory entries; two
//    files of the same base name (in different sub-folders) fail the packing.
//  - Several sources: a folder's entries are its base name followed by the path below it, with a
//    directory entry ("name/") for each folder; a single file is stored under its base name.
// Sources that do not exist are skipped (no source at all gives a valid empty archive). The first
// failure (an unreadable folder or file, writing the archive) is returned and packing stops there.
Error ZipFolders(const std::vector<std::string>& sources, const std::string& target);

}  // namespace qv::compress
