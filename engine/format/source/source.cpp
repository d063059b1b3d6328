/*
 * Picks a mesh reader by lower-cased file extension, has a short-lived record of that reader
 * measure the file, and returns the layer count and bounds left in the record's Results.
 */
#include "format/source/source.h"

#include <cctype>

#include "format/obj/obj.h"
#include "format/options.h"
#include "format/stl/stl.h"
#include "mlog/mlog.h"

namespace qv::format::source {

namespace {

// Cuts at the last slash first, so a dot in a folder name is not taken for an extension:
// "a.b/part" gives "", "a.b/Part.STL" gives ".stl".
std::string extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  // std::tolower is undefined for negative values other than EOF, which a non-ASCII byte can be as
  // a plain char.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

std::pair<int64_t, std::shared_ptr<base::Boundries>> Info(const std::string& file, const std::string& path,
                                                          double depth) {
  const std::string ext = extension(path);
  // A fresh record: only the file and the layer height matter for measuring.
  Options probe;
  probe.File = file;
  probe.Thickness = depth;
  Results measured;
  if (ext == ".stl") {
    stl::STL record(probe);
    record.Info();
    // Copied out because record is destroyed when this branch ends.
    measured = record.Results;
  } else if (ext == ".obj") {
    obj::OBJ record(probe);
    record.Info();
    measured = record.Results;
  } else {
    mlog::Add("Slicer", mlog::Level::Error, "Extention could not detected.");
    return {0, nullptr};
  }
  return {measured.LayerCount, measured.Boundry};
}

}  // namespace qv::format::source
