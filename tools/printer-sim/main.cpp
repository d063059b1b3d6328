// quorvex-printer-sim DIR [--port N] [--ssdp] [--name NAME] [--fault ROUTE=MODE ...]
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>

#include "quorvex/version.h"
#include "sim.h"

// Turns the command line into Options and hands them to Run, whose result becomes the exit status.
// CLI11 checks ranges and the folder's existence while parsing; fault specs are parsed afterwards
// by ParseFault, and a bad one ends the command with status 2, like any other usage error.
int main(int argc, char** argv) {
  qv::tools::sim::Options o;
  std::vector<std::string> faults;
  CLI::App app{
      "A Quorvex printer host on 127.0.0.1: serves DIR/machine.json, DIR/profiles.json and DIR/mask.png, "
      "takes plate uploads into DIR/plates/ and lists them at GET /plates."};
  app.set_version_flag("--version", "quorvex-printer-sim " QV_VERSION);
  app.add_option("DIR", o.Dir, "the printer folder")->required()->check(CLI::ExistingDirectory);
  app.add_option("--port", o.Port, "TCP port on 127.0.0.1 (0: a free port, printed on the first line)")
      ->check(CLI::Range(0, 65535));
  app.add_flag("--ssdp", o.SSDP, "answer SSDP searches made from this machine (UDP 1900, loopback only)");
  app.add_option("--name", o.Name, "the printer's name (replaces \"Name\" of machine.json)");
  app.add_option("--ssdp-server", o.SSDPServer, "the SERVER header of SSDP answers");
  app.add_option("--ssdp-location", o.SSDPLocation, "the LOCATION header of SSDP answers");
  app.add_option("--ssdp-repeat", o.SSDPRepeat, "copies sent of each SSDP answer")->check(CLI::Range(1, 10));
  app.add_option(
      "--fault", faults,
      "misbehave on a route: ROUTE=status:N, ROUTE=garbage, ROUTE=hang (never answer) or ROUTE=close "
      "(drop the connection mid-reply); repeatable");
  // CLI::Success derives from CLI::ParseError, so it must be caught first; otherwise --help and
  // --version would end as usage errors.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "quorvex-printer-sim: %s (see --help)\n", e.what());
    return 2;
  }
  for (const auto& f : faults) {
    std::string route;
    qv::tools::sim::Fault fault;
    if (auto e = qv::tools::sim::ParseFault(f, route, fault)) {
      std::fprintf(stderr, "quorvex-printer-sim: %s\n", e.message().c_str());
      return 2;
    }
    // A route given twice keeps its last fault. The key must equal the route string that the
    // handler passes to reply, such as "/plates"; another route is accepted here but matches
    // nothing.
    o.Faults[route] = fault;
  }
  std::error_code ec;
  o.Dir = std::filesystem::absolute(o.Dir, ec).string();
  return qv::tools::sim::Run(o);
}
