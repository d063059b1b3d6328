// The agent's route table and its small handlers.
#include <cstdio>
#include <cstdlib>

#include "agent/printer.h"
#include "agent/server.h"
#include "agent/slice.h"
#include "mlog/mlog.h"

namespace qv::agent {

namespace {

// GET /log: the memory log as plain text.
void logDisplay(const httplib::Request&, httplib::Response& res) {
  ReplyText(res, 200, mlog::Log.Display());
}

// GET /terminate: ends the process; the caller sees the connection close. A running slicing job is
// stopped first and given a few seconds to remove its temporary files (its folder of layers can be
// hundreds of megabytes), then the process ends whatever the job does.
void printerTerminate(const httplib::Request&, httplib::Response&) {
  auto claim = StopSlicing(std::chrono::seconds(5));
  mlog::Add("Printer", mlog::Level::Warning, "Terminating");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

void RegisterRoutes(Server& s) {
  s.Route("GET", "/printer-details", printerDetails);
  s.Route("GET", "/log", logDisplay);
  RegisterSliceRoutes(s);
  s.Route("GET", "/terminate", printerTerminate);
}

int WebServerStart(int argc, char** argv) {
  std::string port = argc > 1 ? argv[1] : "18383";
  Server s;
  RegisterRoutes(s);
  Error err = s.Bind(port);
  if (!err) err = s.Serve();
  if (err) {
    std::printf("Server -2 Could not setup server. %s\n", err.message().c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace qv::agent
