// Test helper for the test builds of the commands (the agent, quorvex-slice) that a test runs as
// processes and must catch at a named step: every step the job passes is written to standard error
// as a line "step NAME"; at the step `hold` the job is held ("held NAME") until a line comes on
// standard input or the job is stopped (an interrupt, GET /terminate).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/steps.h"

namespace qv::testkit {

inline void HoldCommandAt(std::string hold) {
  core::SetStepHook([hold](std::string_view step, const std::atomic<bool>& stop) {
    std::fprintf(stderr, "step %.*s\n", static_cast<int>(step.size()), step.data());
    std::fflush(stderr);
    if (step != hold) return;
    std::fprintf(stderr, "held %s\n", hold.c_str());
    std::fflush(stderr);
    while (!stop.load()) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c = 0;
        while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
        return;
      }
    }
  });
}

}  // namespace qv::testkit
