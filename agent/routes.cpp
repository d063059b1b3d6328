// The agent's route table and its small handlers.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "agent/printer.h"
#include "agent/server.h"
#include "agent/slice.h"
#include "core/files.h"
#include "mlog/mlog.h"
#include "pool/pool.h"

namespace qv::agent {

namespace {

// GET /log: the memory log as plain text.
void logDisplay(const httplib::Request&, httplib::Response& res) {
  ReplyText(res, 200, mlog::Log.Display());
}

// Ends the process with status 0. A running slicing job is stopped first and given a few seconds to
// remove its temporary files (its folder of layers can be hundreds of megabytes), then the process
// ends whatever the job does.
[[noreturn]] void terminate() {
  auto claim = StopSlicing(std::chrono::seconds(5));
  mlog::Add("Printer", mlog::Level::Warning, "Terminating");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// GET /terminate: ends the process; the caller sees the connection close.
void printerTerminate(const httplib::Request&, httplib::Response&) {
  terminate();
}

// SIGTERM (a service manager, kill) and SIGINT (Ctrl-C) end the agent as GET /terminate does. They
// are blocked in every thread (threads inherit the mask of the one that makes them) and taken by one
// thread that waits for them.
void endOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    terminate();
  }).detach();
}

}  // namespace

void RegisterRoutes(Server& s) {
  s.Route("GET", "/printer-details", printerDetails);
  s.Route("GET", "/log", logDisplay);
  RegisterSliceRoutes(s);
  s.Route("GET", "/terminate", printerTerminate);
}

int WebServerStart(int argc, char** argv) {
  const auto started = std::chrono::system_clock::now();
  pool::BoundAllocatorMemory();  // an idle agent gives back what its jobs used
  endOnSignals();
  std::string port = argc > 1 ? argv[1] : "18383";
  Server s;
  RegisterRoutes(s);
  Error err = s.Bind(port);
  if (!err) {
    // The port is this agent's: what programs before it (an agent, quorvex-slice) could not remove
    // goes now; what running ones hold stays.
    for (const std::string& path : core::RemoveOrphanedTemporaries(started))
      mlog::Add("Printer", mlog::Level::Notice, "Removed a temporary file left by an earlier agent:", path);
    err = s.Serve();
  }
  if (err) {
    std::printf("Server -2 Could not setup server. %s\n", err.message().c_str());
    std::fflush(stdout);
    return 1;  // whoever started the agent must not take it for running
  }
  return 0;
}

}  // namespace qv::agent
