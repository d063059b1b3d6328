#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/server.h"
#include "mlog/mlog.h"
#include "pool/pool.h"

using namespace std::chrono_literals;

namespace {

// A latch the test opens: the requests of the /slow route wait on it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  size_t waiting = 0;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [this] { return open; });
  }
  // Waits until n requests wait (false when they do not come within a minute).
  bool Waiting(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 60s, [&] { return waiting >= n; });
  }
};

// An agent server on a free loopback port, served on a background thread.
struct LiveServer {
  qv::agent::Server server;
  std::thread th;
  int port = 0;
  Gate gate;
  explicit LiveServer(bool extraRoutes = false) {
    qv::agent::RegisterRoutes(server);
    if (extraRoutes) {
      server.Route("GET", "/slow", [this](const httplib::Request&, httplib::Response& res) {
        gate.Wait();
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
    th = std::thread([this] { (void)server.Serve(); });  // ends when stopped
  }
  ~LiveServer() {
    gate.Open();
    server.Stop();
    th.join();
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port); }
};

// A temporary folder of the test's own for the agents it starts: an agent removes what earlier
// agents left in its temporary folder, and must not touch what other programs have there.
const std::string& agentTmp() {
  static const struct Folder {
    std::string path;
    Folder() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "qvagenttmpXXXXXX").string();
      if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

// Runs the agent executable with the given arguments; returns its pid.
pid_t spawnAgent(const std::vector<std::string>& args, int* outFd = nullptr) {
  const std::string tmp = agentTmp();
  int fds[2];
  if (outFd && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (!tmp.empty()) setenv("TMPDIR", tmp.c_str(), 1);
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
       "{\"layerCount\":\"0\",\"layerID\":\"0\",\"message\":\"\",\"percentage\":\"0\",\"plateID\":\"0\","
       "\"running\":\"0\",\"state\":\"idle\",\"url\":\"\"}\n"},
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

  qv::mlog::Add("Slicer", qv::mlog::Level::Warning, "hello");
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
      c.set_read_timeout(120, 0);
      auto r = c.Get("/slow");
      EXPECT_TRUE(r && r->body == "done");
    });
  }
  const bool held = live.gate.Waiting(10);
  // Answered while all ten slow requests are still being served.
  auto c = live.client();
  c.set_read_timeout(60, 0);
  auto r = c.Get("/slice");
  live.gate.Open();
  for (auto& t : slow) t.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(AgentProcess, PortArgumentTerminateAndBadPort) {
  int port = freePort();
  pid_t pid = spawnAgent({std::to_string(port)});
  ASSERT_TRUE(waitForLog(port));
  {
    // A second agent on the same port must not share it, and says so by its exit status.
    int fd = -1;
    pid_t second = spawnAgent({std::to_string(port)}, &fd);
    EXPECT_EQ(waitExit(second), 1);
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
    EXPECT_EQ(waitExit(pid), 1) << bad;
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

namespace {

// A loopback TCP connection for requests written byte by byte.
struct RawConnection {
  int fd = -1;
  explicit RawConnection(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConnection() {
    if (fd >= 0) close(fd);
  }
  bool send(const std::string& s) const {
    for (size_t off = 0; off < s.size();) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // The status code of the first reply and everything read with it.
  std::pair<int, std::string> reply() const {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      const size_t head = got.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      const size_t len = got.find("Content-Length: ");
      if (len == std::string::npos || len > head) break;
      if (got.size() >= head + 4 + std::stoul(got.substr(len + 16))) break;
    }
    int status = got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
    return {status, got};
  }
};

std::pair<int, std::string> rawRequest(int port, const std::string& text) {
  RawConnection c(port);
  EXPECT_TRUE(c.send(text));
  return c.reply();
}

}  // namespace

// Any web page in the user's browser can send simple requests to the agent, pages of other servers
// on this machine included: a Host that is not this loopback server (DNS rebinding), an Origin or
// Referer other than the agent's own, or an upgrade (a WebSocket) is refused before the handler
// runs, on every route but the progress poll, which stays readable from any page.
TEST(AgentSafety, HostAndOriginOfOtherSitesAreRefused) {
  LiveServer live(true);
  const std::string p = std::to_string(live.port);
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"loopback address", "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
      {"localhost", "GET /log HTTP/1.1\r\nHost: LocalHost:" + p + "\r\n\r\n", 200},
      {"IPv6 loopback", "GET /log HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", 200},
      {"rebound name", "GET /log HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 403},
      {"other port", "GET /log HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
      {"no port", "GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 403},
      {"no host", "GET /log HTTP/1.0\r\n\r\n", 403},
      // Pages served by another server on this machine are other sites too: only the agent's own
      // origin is its own.
      {"page of another local server",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:3000\r\n\r\n", 403},
      {"page of another loopback address",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.2:" + p + "\r\n\r\n", 403},
      {"https on the agent's port",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: https://127.0.0.1:" + p + "\r\n\r\n", 403},
      {"the agent's own origin",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n\r\n", 200},
      {"the agent's own origin by name",
       "GET /log HTTP/1.1\r\nHost: localhost:" + p + "\r\nOrigin: http://LocalHost:" + p + "\r\n\r\n", 200},
      // A page's WebSocket to /terminate would end the agent (this test process) if it were served.
      {"WebSocket from another local server",
       "GET /terminate HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nOrigin: http://localhost:8001\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       403},
      {"WebSocket of the agent's own origin",
       "GET /terminate HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       403},
      {"upgrade on the progress route",
       "GET /slice HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       403},
      {"other site", "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: https://evil.example\r\n\r\n",
       403},
      {"file or sandbox", "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: null\r\n\r\n", 403},
      {"lookalike",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1.evil.example\r\n\r\n",
       403},
      {"terminate from a page",
       "GET /terminate HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"form post from a page",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nOrigin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 3\r\n\r\na=1",
       403},
      {"progress from any page",
       "GET /slice HTTP/1.1\r\nHost: evil.example:" + p + "\r\nOrigin: http://evil.example\r\n\r\n", 200},
      // Navigations, images and form posts carry no Origin: the page shows in Referer and in the
      // browser's fetch metadata.
      {"image on another site",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403},
      {"page of the same site",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: Same-Site\r\n\r\n", 403},
      {"link on another site",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nReferer: https://evil.example/page.html\r\n\r\n",
       403},
      {"lookalike referer",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nReferer: http://127.0.0.1.evil.example/\r\n\r\n",
       403},
      {"form post without origin",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nReferer: http://evil.example/\r\nSec-Fetch-Site: cross-site\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
       403},
      {"link on a page of another local server",
       "GET /terminate HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nReferer: http://localhost:3000/app?x=1\r\n\r\n",
       403},
      {"page of the agent itself",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nReferer: http://127.0.0.1:" + p +
           "/log?x=1\r\nSec-Fetch-Site: same-origin\r\n\r\n",
       200},
      {"typed into the address bar",
       "GET /log HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: none\r\n\r\n", 200},
      {"progress polled by another site",
       "GET /slice HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nReferer: https://evil.example/\r\nSec-Fetch-Site: cross-site\r\n\r\n",
       200},
  };
  for (const auto& c : cases) {
    auto [status, text] = rawRequest(live.port, c.request);
    EXPECT_EQ(status, c.status) << c.what << "\n" << text;
    if (c.status == 403) {
      EXPECT_NE(text.find("{\"message\":\"Forbidden\"}"), std::string::npos) << c.what;
    }
    if (std::string(c.what) == "progress from any page") {
      EXPECT_NE(text.find("Access-Control-Allow-Origin: *"), std::string::npos) << text;
    }
  }
}

// Bodies: form bodies well above the library's 8 KiB are read (an advanced slice names many long
// paths); bodies above 1 MiB are refused with 413, also when chunked or on a route that takes none.
TEST(AgentSafety, RequestBodiesAreBounded) {
  LiveServer live(true);
  auto c = live.client();
  const std::string longValue(200'000, 'p');
  auto r = c.Post("/echo", "a=" + longValue + "&b=2", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, longValue + "|2");

  const std::string p = std::to_string(live.port);
  const std::string head = "Host: 127.0.0.1:" + p + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  auto [status, text] =
      rawRequest(live.port, "POST /echo HTTP/1.1\r\n" + head + "Content-Length: 2000000\r\n\r\n");
  EXPECT_EQ(status, 413) << text;

  // A chunked body is counted as it arrives: the refusal comes after about 1 MiB, not at the end.
  RawConnection chunked(live.port);
  ASSERT_TRUE(chunked.send("POST /echo HTTP/1.1\r\n" + head + "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  for (int i = 0; i < 24 && chunked.send(chunk); ++i) {
  }
  EXPECT_EQ(chunked.reply().first, 413);

  for (const char* route : {"GET /log", "POST /nothing"}) {
    auto [s, t] = rawRequest(live.port, std::string(route) + " HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                                            "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(s, 413) << route << "\n" << t;
  }
  // The server still answers.
  auto log = c.Get("/log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->status, 200);
}

// A request without Content-Length (and not chunked) has no body: it is answered at once, as any
// request of its method and path, and the connection stays usable.
TEST(AgentSafety, RequestsWithoutABodyAreAnsweredAtOnce) {
  LiveServer live(true);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(live.port) + "\r\n";
  struct Case {
    std::string request;
    int status;
    const char* body;
  } cases[] = {
      {"POST /log HTTP/1.1\r\n" + host + "\r\n", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"PUT /log HTTP/1.1\r\n" + host + "\r\n", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"DELETE /terminate HTTP/1.1\r\n" + host + "\r\n", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"PATCH /nothing HTTP/1.1\r\n" + host + "\r\n", 404, "{\"message\":\"Not Found\"}\n"},
      {"PUT /nothing HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", 404,
       "{\"message\":\"Not Found\"}\n"},
      {"POST /echo?b=q HTTP/1.1\r\n" + host + "Content-Type: application/x-www-form-urlencoded\r\n\r\n", 200,
       "|q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(live.port);
    ASSERT_TRUE(conn.send(c.request));
    auto [status, text] = conn.reply();
    EXPECT_EQ(status, c.status) << text;
    EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), c.body);
    if (std::string(c.body).find("Method") != std::string::npos) {
      EXPECT_NE(text.find("Allow: GET"), std::string::npos) << text;
    }
    if (c.request.find("Content-Length") == std::string::npos) {
      // Nothing was taken for a body: the next request on the connection is answered.
      ASSERT_TRUE(conn.send("GET /log HTTP/1.1\r\n" + host + "\r\n"));
      EXPECT_EQ(conn.reply().first, 200);
    }
  }
}

// Connections that stall in the middle of their request head hold a thread each for the read
// time-out; 200 of them must not keep the progress poll and the log from being answered.
TEST(AgentSafety, StalledConnectionsDoNotLockOutPolling) {
  LiveServer live(true);
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(live.port));
    ASSERT_TRUE(stalled.back()->send("GET /log HTTP/1.1\r\nHost: 127"));
  }
  std::this_thread::sleep_for(300ms);
  auto c = live.client();
  c.set_read_timeout(10, 0);
  c.set_connection_timeout(10, 0);
  for (const char* path : {"/slice", "/log"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  stalled.clear();  // closing them ends their threads, so the server can stop
  // The threads they held end too once idle: an idle agent keeps a handful.
  auto threads = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const size_t bound = qv::agent::kBaseConnectionThreads + qv::pool::Kept() + 8;
  for (int i = 0; i < 300 && threads() > bound; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(threads(), bound);
}

// As many connections as the agent has connection threads, stalled in their request head or in a
// small body: they hold no thread, so progress, the log and GET /terminate are answered at once, and
// the agent closes each of them within seconds (not after minutes).
TEST(AgentSafety, StalledHeadsAndBodiesHoldNoThread) {
  const int port = freePort();
  pid_t pid = spawnAgent({std::to_string(port)});
  ASSERT_TRUE(waitForLog(port));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (size_t i = 0; i < qv::agent::kMaxConnectionThreads; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    ASSERT_GE(stalled.back()->fd, 0);
    const std::string part = i % 2 == 0 ? "GET /log HTTP/1.1\r\nHost: 127"
                                        : "POST /slice HTTP/1.1\r\n" + host +
                                              "Content-Type: application/x-www-form-urlencoded\r\n"
                                              "Content-Length: 100\r\n\r\nprinter=";
    ASSERT_TRUE(stalled.back()->send(part));
  }
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(30, 0);
  c.set_connection_timeout(30, 0);
  for (const char* path : {"/slice", "/log"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path << " was not answered";
    EXPECT_EQ(r->status, 200) << path;
  }
  // The last one waits for its request longest: the agent gives up on it after a few seconds, long
  // before this read's minute.
  const int last = stalled.back()->fd;
  timeval tv{60, 0};
  ::setsockopt(last, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  errno = 0;
  const ssize_t n = ::recv(last, &byte, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET))
      << "the stalled connection was kept: " << n << " " << std::strerror(errno);
  EXPECT_FALSE(c.Get("/terminate"));  // no reply: the process ends
  EXPECT_EQ(waitExit(pid), 0);
}
