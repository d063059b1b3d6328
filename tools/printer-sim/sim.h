// quorvex-printer-sim: a printer's web host on 127.0.0.1 for tests and demonstrations. It serves a
// printer folder's machine.json, profiles.json and mask.png, takes plate uploads, answers SSDP
// searches from this machine, and can be told to misbehave on any route.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "setting/record.h"

namespace qv::tools::sim {

// How a route misbehaves.
struct Fault {
  enum Kind { None, Status, Garbage, Hang, Close } kind = None;
  int status = 0;  // Status: the code to answer
};

// Parses "ROUTE=status:N", "ROUTE=garbage", "ROUTE=hang" or "ROUTE=close".
Error ParseFault(const std::string& spec, std::string& route, Fault& out);

struct Options {
  std::string Dir;
  int Port = 0;      // 0: a free port
  std::string Name;  // replaces the machine's "Name" when set
  bool SSDP = false;
  std::string SSDPServer = "Linux/6 UPnP/1.0 Quorvex/1.0";
  std::string SSDPLocation;  // default http://127.0.0.1:<port>/device.xml
  int SSDPRepeat = 1;        // copies of each answer
  std::map<std::string, Fault> Faults;
};

// One part of a received form, in the order it came.
struct Part {
  std::string Name;
  std::string FileName;
  std::string ContentType;
  uint64_t Size = 0;

  static constexpr auto Fields() {
    return std::tuple{setting::Field("Name", &Part::Name), setting::Field("FileName", &Part::FileName),
                      setting::Field("ContentType", &Part::ContentType), setting::Field("Size", &Part::Size)};
  }
};

// One POST /plate/add as the simulator received and judged it.
struct Upload {
  int64_t ID = 0;
  std::string ContentType;  // of the request
  std::string Boundary;
  std::vector<Part> Parts;
  std::string Path;       // the "Path" field
  std::string ProfileID;  // the "ProfileID" field
  std::string FileName;   // of the "ZipFile" part
  uint64_t Size = 0;      // bytes of the "ZipFile" part
  std::string Stored;     // where the archive was kept, relative to the printer folder
  bool Valid = false;
  std::string Problem;
  int64_t LayersCount = 0;
  int64_t Images = 0;
  bool HasInfo = false;
  int Status = 0;  // what the simulator answered

  static constexpr auto Fields() {
    using U = Upload;
    using setting::Field;
    return std::tuple{Field("ID", &U::ID),
                      Field("ContentType", &U::ContentType),
                      Field("Boundary", &U::Boundary),
                      Field("Parts", &U::Parts),
                      Field("Path", &U::Path),
                      Field("ProfileID", &U::ProfileID),
                      Field("FileName", &U::FileName),
                      Field("Size", &U::Size),
                      Field("Stored", &U::Stored),
                      Field("Valid", &U::Valid),
                      Field("Problem", &U::Problem),
                      Field("LayersCount", &U::LayersCount),
                      Field("Images", &U::Images),
                      Field("HasInfo", &U::HasInfo),
                      Field("Status", &U::Status)};
  }
};

// Serves until the process is ended. Returns an exit status.
int Run(const Options& o);

}  // namespace qv::tools::sim
