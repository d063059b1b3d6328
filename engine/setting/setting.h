// Reading and writing the system's JSON files (plate.json, info.json, printer records, network.json).
#pragma once

#include <string>

#include "core/error.h"
#include "mlog/mlog.h"
#include "setting/record.h"

namespace qv::setting {

// File helpers shared by Load and Save (they keep the file system out of the templates).
Error readWholeFile(const std::string& path, std::string& out);
// Replaces the file at path by data through a temporary file in the same folder and a rename.
Error writeWholeFile(const std::string& path, const std::string& data);

// Reads the JSON file at jsonPath into target. Returns no error on success; a missing, unreadable or
// empty file leaves target unchanged; a file that is not JSON leaves it unchanged too.
template <class T>
Error Load(const std::string& jsonPath, T& target) {
  std::string data;
  if (Error e = readWholeFile(jsonPath, data)) return e;
  if (data.empty()) return Error("File " + jsonPath + " is empty");
  if (Error e = FromJSON(data, target))
    return Error("Decoding " + jsonPath + " JSON file issue. " + e.message() + " ");
  return Ok();
}

// Writes value as tab-indented JSON (no line feed after the last bracket), through a temporary file
// renamed over jsonPath: the file is complete or unchanged. Problems go to the log and are returned.
template <class T>
Error Save(const std::string& jsonPath, const T& value) {
  auto text = ToJSON(value, "\t");
  if (!text.ok()) {
    mlog::Add("JSON", mlog::Level::Error, "Could Not Encode JSON file", jsonPath, text.err.message());
    return Error("could not encode " + jsonPath + ": " + text.err.message());
  }
  if (Error e = writeWholeFile(jsonPath, text.value)) {
    mlog::Add("JSON", mlog::Level::Error, "Could Not Write to JSON File", jsonPath, e.message());
    return Error("could not write " + jsonPath + ": " + e.message());
  }
  return Ok();
}

}  // namespace qv::setting
