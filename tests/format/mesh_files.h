// Helpers for the mesh tests: a scratch folder, crafted STL/OBJ files and a quiet, clean memory log.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/tri/tri.h"
#include "mlog/mlog.h"
#include "tests/mlog/log_lines.h"

namespace qv::testing {

// A fresh folder below the system's temporary folder, removed with its contents at the end.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qv-mesh-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

inline void putU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void putF32(std::string& s, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  putU32(s, v);
}

// A binary STL image: 80-byte header (header text padded with blanks), the count (the number of
// facets unless given), and one 50-byte record per facet with a zero normal.
inline std::string BinarySTL(const std::vector<format::tri::Tri>& facets,
                             const std::string& header = "binary", int64_t count = -1) {
  std::string s = header.substr(0, 80);
  s.resize(80, ' ');
  putU32(s, count < 0 ? static_cast<uint32_t>(facets.size()) : static_cast<uint32_t>(count));
  for (const auto& t : facets) {
    for (int i = 0; i < 3; ++i) putF32(s, 0);
    for (const auto& v : {t.V0, t.V1, t.V2}) {
      putF32(s, v.X);
      putF32(s, v.Y);
      putF32(s, v.Z);
    }
    s.append(2, '\0');
  }
  return s;
}

// An ASCII STL text of the facets, each with its vertices in the order given.
inline std::string AsciiSTL(const std::vector<format::tri::Tri>& facets) {
  std::string s = "solid test\n";
  for (const auto& t : facets) {
    s += "  facet normal 0 0 0\n    outer loop\n";
    for (const auto& v : {t.V0, t.V1, t.V2}) {
      s += "      vertex " + std::to_string(v.X) + " " + std::to_string(v.Y) + " " + std::to_string(v.Z) +
           "\n";
    }
    s += "    endloop\n  endfacet\n";
  }
  return s + "endsolid test\n";
}

using qv::testkit::CleanLog;
using qv::testkit::Logged;

}  // namespace qv::testing
