// quorvex-slice as a test runs it when it must catch the job at a named step:
//   held_slice STEP ARGS...
// runs quorvex-slice ARGS and holds the job at STEP (see tests/core/held_command.h).
#include "run.h"
#include "tests/core/held_command.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qv::testkit::HoldCommandAt(argv[1]);
  argv[1] = argv[0];
  return qv::tools::Main(argc - 1, argv + 1);
}
