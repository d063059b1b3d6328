#include <cstdio>
#include <cstring>

#include "agent/server.h"
#include "quorvex/version.h"

int main(int argc, char** argv) {
  // The first argument is otherwise the port; "--version" is never one.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quorvex-agent %s\n", QV_VERSION);
    return 0;
  }
  return qv::agent::WebServerStart(argc, argv);
}
