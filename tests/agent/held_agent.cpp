// The agent as a test runs it when it must catch a job at a named step:
//   held_agent STEP [PORT]
// serves as quorvex-agent does, and holds each job at STEP (see tests/core/held_command.h).
#include <string>

#include "agent/server.h"
#include "tests/core/held_command.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qv::testkit::HoldCommandAt(argv[1]);
  argv[1] = argv[0];
  return qv::agent::WebServerStart(argc - 1, argv + 1);
}
