// SSDP discovery. Parsing is tested anywhere; every test that searches first moves the test process
// into a private network namespace with only a loopback interface (and skips when that is not
// possible), so no search ever leaves this machine. Simulators started afterwards live there too.
#include "agent/ssdp/ssdp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../live_agent.h"
#include "../printer_sim.h"
#include "../private_net.h"
#include "agent/printer.h"
#include "agent/server.h"
#include "mlog/mlog.h"
#include "tests/mlog/log_lines.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::test::PrinterFolder;
using qv::test::PrinterSim;

namespace {

qv::agent::ssdp::Message answer(const std::string& server, const std::string& location,
                                const std::string& from = "127.0.0.7:1900") {
  qv::agent::ssdp::Message m;
  m.StartLine = "HTTP/1.1 200 OK";
  m.Headers = {{"SERVER", server}, {"LOCATION", location}};
  m.From = from;
  return m;
}

// A working folder for network.json and short search pauses for each searching test.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = qv::test::EnterPrivateNetwork();
    if (!why.empty()) GTEST_SKIP() << "no private network namespace for SSDP (" << why << "); needs root";
    qv::mlog::Log.errSink = [](const std::string&) {};
    std::string tmpl = (fs::temp_directory_path() / "qvssdpXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    work_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(work_);
    saved_ = qv::agent::ssdp::SearchTiming;
    qv::agent::ssdp::SearchTiming = {100ms, 1500ms};
    entered_ = true;
  }
  void TearDown() override {
    if (!entered_) return;
    qv::agent::ssdp::SearchTiming = saved_;
    fs::current_path(oldCwd_);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  void network(const std::string& json) { PrinterFolder::WriteFile((work_ / "network.json").string(), json); }

  fs::path work_;

 private:
  bool entered_ = false;
  fs::path oldCwd_;
  qv::agent::ssdp::Timing saved_;
};

// Holds UDP 0.0.0.0:12218 so that a search cannot be made.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  PortHolder() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(12218);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~PortHolder() { ::close(fd); }
};

// One host (127.0.0.5) that answers every search with `count` printers of its own, each on a port
// that accepts connections and never answers them.
class CrowdingAnswerer {
 public:
  explicit CrowdingAnswerer(int count) {
    inet_pton(AF_INET, "127.0.0.5", &host_);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr = host_;
      socklen_t len = sizeof a;
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return;
      listeners_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    group_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(group_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(qv::agent::ssdp::kGroupPort);
    ip_mreq m{};
    inet_pton(AF_INET, qv::agent::ssdp::kGroup, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(group_, reinterpret_cast<sockaddr*>(&g), sizeof g) != 0 ||
        ::setsockopt(group_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
      return;
    timeval tv{0, 100000};
    ::setsockopt(group_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Answers go out from the host's own address.
    sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr = host_;
    if (::bind(sender_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return;
    answering_ = std::thread([this] { answer(); });
  }
  ~CrowdingAnswerer() {
    stop_ = true;
    if (answering_.joinable()) answering_.join();
    for (int fd : listeners_) ::close(fd);
    for (int fd : {group_, sender_})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return answering_.joinable(); }
  // How many of its printers were connected to.
  size_t Contacted() const {
    size_t n = 0;
    for (int fd : listeners_) {
      bool any = false;
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) {
        any = true;
        ::close(c);
      }
      n += any;
    }
    return n;
  }

 private:
  void answer() {
    char buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(group_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || std::string_view(buf, static_cast<size_t>(n)).rfind("M-SEARCH ", 0) != 0) continue;
      if (from.sin_addr.s_addr == 0) from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int port : ports_) {
        const std::string text =
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nLOCATION: http://127.0.0.5:" +
            std::to_string(port) +
            "/device.xml\r\nSERVER: Linux/6 UPnP/1.0 Quorvex/1.0\r\nST: upnp:rootdevice\r\n\r\n";
        ::sendto(sender_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  in_addr host_{};
  std::vector<int> listeners_;
  std::vector<int> ports_;
  int group_ = -1, sender_ = -1;
  std::atomic<bool> stop_{false};
  std::thread answering_;
};

}  // namespace

TEST(SSDPMessage, ParsesHeadersWithoutRegardToCase) {
  qv::agent::ssdp::Message m;
  ASSERT_TRUE(
      qv::agent::ssdp::Parse("HTTP/1.1 200 OK\r\nserver: Linux "
                             "Quorvex/1\r\nLocation:http://127.0.0.4:80/device.xml \r\nEXT:\r\n\r\nbody",
                             m));
  EXPECT_EQ(m.StartLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(m.Get("SERVER"), "Linux Quorvex/1");
  EXPECT_EQ(m.Get("location"), "http://127.0.0.4:80/device.xml");
  EXPECT_EQ(m.Get("ext"), "");
  EXPECT_EQ(m.Headers.size(), 3u);
  ASSERT_TRUE(qv::agent::ssdp::Parse("HTTP/1.1 200 OK\nST: upnp:rootdevice\n", m));  // bare line feeds
  EXPECT_EQ(m.Get("st"), "upnp:rootdevice");
  EXPECT_FALSE(qv::agent::ssdp::Parse("", m));
  EXPECT_FALSE(qv::agent::ssdp::Parse("HTTP/1.1 200 OK\r\nno colon here\r\n", m));
  EXPECT_EQ(qv::agent::ssdp::Request({}),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: "
            "upnp:rootdevice\r\n\r\n");
}

TEST(SSDPMessage, PrinterAddressOfAnAnswer) {
  // Every answer comes from 127.0.0.7 unless the case names another sender.
  struct Case {
    const char* server;
    const char* location;
    const char* address;
    const char* from = "127.0.0.7:1900";
  } cases[] = {
      {"Linux/6 UPnP/1.0 Quorvex/1.0", "http://127.0.0.7:8080/device.xml", "127.0.0.7:8080"},
      {"LINUX UPNP/1.0 QUORVEX/2", "http://127.0.0.7:80/device.xml", "127.0.0.7:80"},
      {"quorvex", "http://127.0.0.7/info/desc.xml", "127.0.0.7"},  // no port, another file
      {"Linux/6 UPnP/1.0 Other/1.0", "http://127.0.0.7:80/device.xml", ""},
      {"", "http://127.0.0.7:80/device.xml", ""},
      {"Quorvex", "device.xml", ""},  // fewer than three pieces
      {"Quorvex", "http:/x", ""},
      {"Quorvex", "", ""},
      // An answer speaks only for its sender: a location on another host is not followed.
      {"Quorvex/1.0", "http://127.0.0.7:8080/device.xml", "", "127.0.0.8:1900"},
      {"Quorvex/1.0", "http://127.1.2.3:8080/device.xml", "", "127.0.0.7:1900"},
      {"Quorvex/1.0", "http://printer.local/device.xml", ""},       // a name is not the sender's address
      {"Quorvex/1.0", "http://127.0.0.7:8080/device.xml", "", ""},  // sender unknown
      {"Quorvex/1.0", "http://127.0.0.70:8080/device.xml", ""},
  };
  for (const auto& k : cases)
    EXPECT_EQ(qv::agent::ssdp::PrinterAddress(answer(k.server, k.location, k.from)), k.address)
        << k.server << " " << k.location << " from " << k.from;
}

TEST_F(Search, FindsEachPrinterOnce) {
  PrinterFolder f1, f2, f3, f4;
  PrinterSim repeated(f1.path, {"--ssdp", "--ssdp-repeat", "3"});
  PrinterSim capitals(f2.path, {"--ssdp", "--ssdp-server", "RTOS/1 UPNP/1.0 QUORVEX/7"});
  PrinterSim other(f3.path, {"--ssdp", "--ssdp-server", "Linux/6 UPnP/1.0 MediaBox/3"});
  PrinterSim noPort(f4.path, {"--ssdp", "--ssdp-location", "http://127.0.0.1/upnp/desc.xml"});
  // An answer that names another host is not followed.
  PrinterFolder f5;
  PrinterSim elsewhere(f5.path, {"--ssdp", "--ssdp-location", "http://127.0.0.9:8080/device.xml"});
  for (auto* s : {&repeated, &capitals, &other, &noPort, &elsewhere}) ASSERT_TRUE(s->ok()) << s->why;

  auto raw = qv::agent::ssdp::Run({});
  ASSERT_TRUE(raw.ok()) << raw.err.message();
  EXPECT_EQ(raw.value.size(), 7u);  // 3 + 1 + 1 + 1 + 1 answers

  auto found = qv::agent::SearchQuorvex();
  ASSERT_TRUE(found.ok()) << found.err.message();
  std::sort(found.value.begin(), found.value.end());
  std::vector<std::string> want{repeated.Address(), capitals.Address(), "127.0.0.1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found.value, want);
}

TEST_F(Search, SearchThatCannotBeMade) {
  PortHolder busy;
  testing::internal::CaptureStdout();
  auto found = qv::agent::SearchQuorvex();
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.err.message(), "listen udp 0.0.0.0:12218: bind: Address already in use");
  EXPECT_EQ(out, found.err.message());  // printed without a line end

  testing::internal::CaptureStdout();
  qv::test::LiveAgent agent;
  auto r = agent.get("/printer-details");
  out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(out.find("Search/discovery error:  listen udp 0.0.0.0:12218"), std::string::npos) << out;
}

// network.json with an address: no search is made (it could not be: the port is held).
TEST_F(Search, NetworkJSONTakesThePlaceOfTheSearch) {
  PrinterFolder f;
  PrinterSim sim(f.path, {"--ssdp"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  PortHolder busy;
  network("[\"" + sim.Address() + "\"]");
  auto found = qv::agent::findPrinters();
  ASSERT_TRUE(found.ok()) << found.err.message();
  EXPECT_EQ(found.value, std::vector<std::string>{sim.Address()});
}

// With the real pauses: an empty or unreadable network.json searches, and no answer gives null.
TEST_F(Search, PrinterDetailsBySearch) {
  qv::agent::ssdp::SearchTiming = {};
  qv::test::LiveAgent agent;
  network("[]");
  auto r = agent.get("/printer-details");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"printers_array\":null}\n");

  PrinterFolder f;
  PrinterSim sim(f.path, {"--ssdp", "--name", "Found"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  for (const char* json : std::initializer_list<const char*>{"[]", "{\"not\": \"a list\"}", nullptr}) {
    if (json) {
      network(json);
    } else {
      fs::remove(work_ / "network.json");
    }
    r = agent.get("/printer-details?pretty");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("\"name\": \"Found\""), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("\"port\": \"" + std::to_string(sim.port) + "\""), std::string::npos) << r->body;
  }
}

// One host that names many printers that never answer cannot hide the real ones: at most
// kMaxPrintersPerSender addresses are taken from one sender, and the printers are asked at once under
// one deadline, so the list comes well within the desktop application's 30 s, with the printer that
// answers.
TEST_F(Search, OneAnswererCannotHideThePrinters) {
  PrinterFolder f;
  PrinterSim sim(f.path, {"--ssdp", "--name", "Found"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  CrowdingAnswerer crowd(6);
  ASSERT_TRUE(crowd.ok());
  qv::test::LiveAgent agent;
  httplib::Client c("127.0.0.1", agent.server.BoundPort());
  c.set_read_timeout(30, 0);
  auto r = c.Get("/printer-details?pretty");
  ASSERT_TRUE(r) << "no printer list within 30 s";
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"name\": \"Found\""), std::string::npos) << r->body;
  EXPECT_EQ(crowd.Contacted(), qv::agent::ssdp::kMaxPrintersPerSender);
}

// A network.json that is no regular file of a bounded size is not read (a link to /dev/zero would
// fill the memory, a FIFO would hold the request for ever): it is logged, and the network searched.
TEST_F(Search, NetworkJSONThatIsNoSmallRegularFileIsSearchedPast) {
  PrinterFolder f;
  PrinterSim sim(f.path, {"--ssdp"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  const fs::path file = work_ / "network.json";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"larger than 1 MiB",
       [&] { std::ofstream(file) << std::string(2u << 20, ' ') << "[\"127.0.0.1:1\"]"; }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    c.make();
    // Should the agent wait on the FIFO, a writer comes after a minute (the test fails instead of hanging).
    std::atomic<bool> answered{false}, waited{false};
    std::thread guard([&] {
      for (int i = 0; i < 600 && !answered; ++i) std::this_thread::sleep_for(100ms);
      if (!answered && fs::is_fifo(file)) {
        waited = true;
        ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      }
    });
    qv::testkit::LogLines lines;
    auto found = qv::agent::findPrinters();
    answered = true;
    guard.join();
    EXPECT_FALSE(waited);
    ASSERT_TRUE(found.ok()) << found.err.message();
    ASSERT_EQ(found.value, std::vector<std::string>{sim.Address()});
    EXPECT_TRUE(lines.has("network.json is not used"));
  }
}
