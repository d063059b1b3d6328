// Test helper: the agent's routes served in-process on a free loopback port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "agent/server.h"

namespace qv::test {

struct LiveAgent {
  agent::Server server;
  std::thread th;
  LiveAgent() {
    agent::RegisterRoutes(server);
    EXPECT_FALSE(server.Bind("0"));
    th = std::thread([this] { (void)server.Serve(); });  // ends when stopped
  }
  ~LiveAgent() {
    server.Stop();
    th.join();
  }
  httplib::Result get(const std::string& path) {
    httplib::Client c("127.0.0.1", server.BoundPort());
    c.set_read_timeout(60, 0);
    return c.Get(path);
  }
};

}  // namespace qv::test
