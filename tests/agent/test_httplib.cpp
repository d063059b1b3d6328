// What the agent takes from the HTTP library beyond its documented interface, pinned: each test fails
// when the packaged library stops behaving the way the agent relies on, so the workaround can be
// mended (or dropped, once the library offers what it stands in for). Everything runs on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/server.h"
#include "agent/slice.h"
#include "agent/upload.h"
#include "mlog/mlog.h"
#include "tests/agent/loopback.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The listening TCP socket of this process on 127.0.0.1:port, or -1.
int listeningSocket(int port) {
  for (int fd = 0; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// A plain httplib server on a free loopback port, served on a background thread.
struct PlainServer {
  httplib::Server svr;
  std::thread th;
  int port = 0;
  void start() {
    port = svr.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    th = std::thread([this] { svr.listen_after_bind(); });
    for (int i = 0; i < 200 && !svr.is_running(); ++i) std::this_thread::sleep_for(5ms);
  }
  ~PlainServer() {
    svr.stop();
    if (th.joinable()) th.join();
  }
};

// A connected loopback client socket; its own port in `localPort`.
int connectTo(int port, int& localPort) {
  const int fd = qv::test::ConnectLoopback(port);
  if (fd < 0) return -1;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  localPort = ntohs(self.sin_port);
  return fd;
}

// Whether a request type can tell by itself that its client has gone.
template <class R>
concept TellsClientGone = requires(const R& r) {
  r.is_connection_closed();
};

}  // namespace

// The agent deepens httplib's listen backlog (fixed at 5) with a second listen() on the socket that
// httplib keeps in its protected member svr_sock_ once bound. The listening socket must take the
// deeper backlog, whatever port was asked for.
TEST(HttplibInternals, TheBoundSocketTakesTheDeeperBacklog) {
  qv::agent::Server server;
  ASSERT_FALSE(server.Bind("0"));
  const int fd = listeningSocket(server.BoundPort());
  ASSERT_GE(fd, 0) << "no listening socket on the bound port";
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  // For a listening socket the kernel reports its backlog here (held to net.core.somaxconn).
  EXPECT_GT(info.tcpi_sacked, 5u) << "the backlog was not raised";
}

// The upload streams the archive with a body of known length: it sets the client request's private
// content_length_ beside its content provider. The printer must see that length and a body of that
// many bytes, not a chunked body (read here from the socket, as a printer reads it).
TEST(HttplibInternals, UploadsCarryTheirLengthNotChunks) {
  qv::mlog::Log.errSink = [](const std::string&) {};
  const fs::path archive = fs::temp_directory_path() / ("qv-httplib-" + std::to_string(::getpid()) + ".zip");
  {
    std::ofstream out(archive, std::ios::binary);
    out << std::string(300000, 'z');
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  std::string head;
  size_t body = 0;
  std::thread printer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string in;
    char buf[65536];
    size_t end = std::string::npos, want = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      in.append(buf, static_cast<size_t>(n));
      if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
        head = in.substr(0, end + 2);
        const size_t at = head.find("Content-Length: ");
        want = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
      }
      if (end != std::string::npos && in.size() - end - 4 >= want) break;
    }
    body = end == std::string::npos ? 0 : in.size() - end - 4;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  const qv::Error e =
      qv::agent::uploadFile("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), archive.string(), "p", "1");
  printer.join();
  ::close(listener);
  fs::remove(archive);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  const size_t at = head.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos) << head;
  EXPECT_EQ(head.substr(at + 16, head.find("\r\n", at) - at - 16), std::to_string(body));
  EXPECT_GT(body, 300000u);  // the archive and the form around it
}

// The packaged library cannot tell a handler that its client has gone, so the slicing requests look
// up the request's own socket among the process's descriptors (by the addresses and ports httplib
// fills in) and watch it. That socket must be found while the handler runs, and its peer's leaving
// must show on it.
TEST(HttplibInternals, AHandlerFindsItsConnectionAndSeesTheClientLeave) {
  EXPECT_FALSE(TellsClientGone<httplib::Request>)
      << "httplib can now tell that a client has gone: the socket look-up can be dropped";
  std::atomic<int> clientPort{-1};
  std::promise<void> checked, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::pair<bool, bool>> seen;  // (found the client's socket, saw it leave)
  PlainServer s;
  s.svr.Get("/watch", [&](const httplib::Request& req, httplib::Response& res) {
    const int fd = qv::agent::RequestSocket(req);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const bool found = fd >= 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                       ntohs(peer.sin_port) == clientPort.load();
    const bool goneEarly = found && qv::agent::PeerState(fd) != qv::agent::Peer::Waiting;
    checked.set_value();
    released.wait();  // the client closes meanwhile
    bool gone = false;
    for (int i = 0; i < 200 && found && !gone; ++i) {
      gone = qv::agent::PeerState(fd) != qv::agent::Peer::Waiting;
      if (!gone) std::this_thread::sleep_for(10ms);
    }
    seen.set_value({found, gone && !goneEarly});
    res.status = 200;
  });
  s.start();
  int local = -1;
  const int fd = connectTo(s.port, local);
  ASSERT_GE(fd, 0);
  clientPort = local;
  const std::string req = "GET /watch HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  ASSERT_EQ(checked.get_future().wait_for(10s), std::future_status::ready);
  ::close(fd);
  release.set_value();
  auto got = seen.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto [found, gone] = got.get();
  EXPECT_TRUE(found) << "the request's socket was not found by its addresses";
  EXPECT_TRUE(gone) << "the client's leaving does not show on the socket";
}
