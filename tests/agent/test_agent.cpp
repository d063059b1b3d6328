#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/server.h"
#include "mlog/mlog.h"

using namespace std::chrono_literals;

namespace {

// An agent server on a free loopback port, served on a background thread.
struct LiveServer {
  qv::agent::Server server;
  std::thread th;
  int port = 0;
  explicit LiveServer(bool extraRoutes = false) {
    qv::agent::RegisterRoutes(server);
    if (extraRoutes) {
      server.Route("GET", "/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1500ms);
        qv::agent::ReplyText(res, 200, "done");
      });
      server.Route("POST", "/echo", [](const httplib::Request& req, httplib::Response& res) {
        qv::agent::ReplyText(res, 200, qv::agent::FormValue(req, "a") + "|" + qv::agent::FormValue(req, "b"));
      });
      server.Route("GET", "/fail", [](const httplib::Request&, httplib::Response&) {
        throw std::runtime_error("handler broke");
      });
    }
    EXPECT_FALSE(server.Bind("0"));
    port = server.BoundPort();
    th = std::thread([this] { server.Serve(); });
  }
  ~LiveServer() {
    server.Stop();
    th.join();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port); }
};

// Runs the agent executable with the given arguments; returns its pid.
pid_t spawnAgent(const std::vector<std::string>& args, int* outFd = nullptr) {
  int fds[2];
  if (outFd && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (outFd) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    }
    std::vector<char*> argv;
    std::string bin = QV_AGENT_BIN;
    argv.push_back(bin.data());
    for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  if (outFd) {
    close(fds[1]);
    *outFd = fds[0];
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -2;
}

bool waitForLog(int port) {
  for (int i = 0; i < 100; ++i) {
    httplib::Client c("127.0.0.1", port);
    if (auto r = c.Get("/log")) return r->status == 200;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A port that nothing listens on right now (the socket is closed again before the agent binds it).
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

}  // namespace

TEST(AgentRoutes, RepliesAndErrors) {
  qv::mlog::Log.errSink = [](const std::string&) {};
  LiveServer live(true);
  auto c = live.client();

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/log", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"POST", "/terminate", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/nothing", 404, "{\"message\":\"Not Found\"}\n"},
      {"POST", "/nothing", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/fail", 500, "{\"message\":\"Internal Server Error\"}\n"},
      {"GET", "/slice", 200,
       "{\"layerCount\":\"0\",\"layerID\":\"0\",\"percentage\":\"0\",\"plateID\":\"0\",\"running\":\"0\","
       "\"url\":\"\"}\n"},
  };
  for (const auto& k : cases) {
    auto r = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, "", "text/plain");
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r->body, k.body) << k.method << " " << k.path;
    if (k.status != 200 || std::string(k.path) == "/slice") {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=UTF-8") << k.path;
    }
  }

  auto slice = c.Get("/slice?pretty");
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(slice->body.substr(0, 22), "{\n  \"layerCount\": \"0\",");
  EXPECT_EQ(slice->body.back(), '\n');

  qv::mlog::Add("Slicer", -1, "hello");
  auto log = c.Get("/log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
  EXPECT_EQ(log->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_NE(log->body.find("\"msg\":\"hello\""), std::string::npos);
}

TEST(AgentRoutes, FormFieldsFromEveryEncoding) {
  LiveServer live(true);
  auto c = live.client();
  auto r = c.Post("/echo?b=query", "a=x+y%26z&c=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x y&z|query");
  httplib::MultipartFormDataItems items{{"a", "multi part", "", ""}, {"b", "ü", "", ""}};
  r = c.Post("/echo", items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "multi part|ü");
}

TEST(AgentRoutes, LongRequestsDoNotBlockPolling) {
  LiveServer live(true);
  std::vector<std::thread> slow;
  for (int i = 0; i < 10; ++i) {
    slow.emplace_back([&] {
      auto c = live.client();
      c.set_read_timeout(10, 0);
      auto r = c.Get("/slow");
      EXPECT_TRUE(r && r->body == "done");
    });
  }
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  auto c = live.client();
  auto r = c.Get("/slice");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Answered while all ten slow requests are still being served.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  for (auto& t : slow) t.join();
}

TEST(AgentProcess, PortArgumentTerminateAndBadPort) {
  int port = freePort();
  pid_t pid = spawnAgent({std::to_string(port)});
  ASSERT_TRUE(waitForLog(port));
  {
    // A second agent on the same port must not share it.
    int fd = -1;
    pid_t second = spawnAgent({std::to_string(port)}, &fd);
    EXPECT_EQ(waitExit(second), 0);
    char buf[512] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0).rfind("Server -2 Could not setup server. ", 0), 0u);
  }
  {
    httplib::Client c("127.0.0.1", port);
    auto log = c.Get("/log");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->body, "");
    auto t = c.Get("/terminate");
    EXPECT_FALSE(t);  // the connection closes without a reply
  }
  EXPECT_EQ(waitExit(pid), 0);

  for (const char* bad : {"notaport", "70000", "-1"}) {
    int fd = -1;
    pid = spawnAgent({bad}, &fd);
    EXPECT_EQ(waitExit(pid), 0) << bad;
    char buf[512] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string out(buf, n > 0 ? n : 0);
    EXPECT_EQ(out.rfind("Server -2 Could not setup server. ", 0), 0u) << out;
    EXPECT_NE(out.find(bad), std::string::npos) << out;
  }
}

TEST(AgentProcess, DefaultPortOnLoopbackOnly) {
  {
    httplib::Client probe("127.0.0.1", 18383);
    probe.set_connection_timeout(0, 200000);
    if (probe.Get("/log")) GTEST_SKIP() << "port 18383 is in use on this machine";
  }
  pid_t pid = spawnAgent({});
  ASSERT_TRUE(waitForLog(18383));
  // Nothing listens on a non-loopback address.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  bool seen = false;
  while (std::getline(tcp, line)) {
    // local_address is "HEXIP:HEXPORT"; state 0A is LISTEN. 18383 = 0x47CF.
    if (line.find(":47CF ") != std::string::npos && line.find(" 0A ") != std::string::npos) {
      seen = true;
      EXPECT_NE(line.find("0100007F:47CF"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(seen);
  httplib::Client c("127.0.0.1", 18383);
  c.Get("/terminate");
  EXPECT_EQ(waitExit(pid), 0);
}
