// Every command answers --version with its name and the project's version on one line of standard
// output and exit status 0, without doing its usual work (the agent does not take "--version" for a
// port, quorvex-slice does not ask for a model).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "quorvex/version.h"

namespace {

struct Command {
  const char* name;
  const char* exe;
};

TEST(Version, EveryCommandPrintsTheProjectVersion) {
  const Command commands[] = {
      {"quorvex-agent", QV_AGENT_EXE},
      {"quorvex-slice", QV_SLICE_EXE},
      {"quorvex-printer-sim", QV_PRINTER_SIM_EXE},
      {"quorvex-meshgen", QV_MESHGEN_EXE},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    const std::string command = std::string("'") + c.exe + "' --version 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, std::string(c.name) + " " + QV_VERSION + "\n");
  }
}

}  // namespace
