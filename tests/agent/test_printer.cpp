// The printer client and GET /printer-details against quorvex-printer-sim on 127.0.0.1. Every test
// here names its printers in network.json, so none of them searches the network (the searches are
// tested in agent/ssdp, inside a private network).
#include "agent/printer.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/server.h"
#include "live_agent.h"
#include "mlog/mlog.h"
#include "printer_sim.h"
#include "tests/core/temp_left.h"
#include "tests/mlog/log_lines.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::test::PrinterFolder;
using qv::test::PrinterSim;

namespace {

// Runs each test in a fresh working folder (for network.json) with a private temporary folder (to
// see what the client leaves behind) and short time-outs.
class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::mlog::Log.errSink = [](const std::string&) {};
    std::string tmpl = (fs::temp_directory_path() / "qvagentXXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "tmp");
    oldCwd_ = fs::current_path();
    fs::current_path(root_ / "work");
    if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    saved_ = qv::agent::PrinterTimeouts;
    qv::agent::PrinterTimeouts.Exchange = 1500ms;
    qv::agent::PrinterTimeouts.Idle = 1500ms;
  }
  void TearDown() override {
    qv::agent::PrinterTimeouts = saved_;
    fs::current_path(oldCwd_);
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void network(const std::string& json) {
    PrinterFolder::WriteFile((root_ / "work/network.json").string(), json);
  }
  // Whatever the client left in the temporary folder, by name (the tests' printer folders aside).
  std::string tmpLeft() const {
    std::string names;
    for (const std::string& path : qv::testkit::TemporariesLeft(root_ / "tmp")) {
      std::string name = fs::path(path).filename().string();
      if (name.rfind("qvprinter", 0) != 0) names += name + " ";
    }
    return names;
  }

  fs::path root_;

 private:
  fs::path oldCwd_;
  std::string oldTmp_;
  qv::agent::ClientTimeouts saved_;
};

}  // namespace

TEST_F(PrinterTest, ReadsTheSamplePrinter) {
  PrinterFolder folder;
  PrinterSim sim(folder.path);
  ASSERT_TRUE(sim.ok()) << sim.why;
  const std::string a = sim.Address();

  auto m = qv::agent::getMachine(a);
  ASSERT_TRUE(m.ok()) << m.err.message();
  EXPECT_EQ(m.value.Name, "Quorvex Sim 6K");
  EXPECT_EQ(m.value.ProjectorWidth, 3840);
  EXPECT_EQ(m.value.ProjectorHeight, 2400);
  EXPECT_EQ(m.value.XYRes, 35);

  auto full = qv::agent::getProfiles(a);
  ASSERT_TRUE(full.ok()) << full.err.message();
  ASSERT_EQ(full.value.size(), 2u);
  EXPECT_EQ(full.value[1].CureTime, 3.5f);

  auto shortList = qv::agent::getProfilesArray(a);
  ASSERT_TRUE(shortList.ok()) << shortList.err.message();
  ASSERT_EQ(shortList.value.size(), 2u);
  EXPECT_EQ(shortList.value[0].Title, "Standard Grey 50um");
  EXPECT_EQ(shortList.value[0].ProfileID, 1);
  EXPECT_EQ(shortList.value[0].Depth, 50);
  EXPECT_EQ(shortList.value[1].Depth, 25);

  auto p = qv::agent::getProfile(a, 2);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value.Title, "Clear Fine 25um");
  EXPECT_EQ(p.value.IgnoreMask, 1);
  auto none = qv::agent::getProfile(a, 99);
  EXPECT_EQ(none.err.message(), "Profile not found ");

  auto mask = qv::agent::getMask(a);
  ASSERT_TRUE(mask.ok()) << mask.err.message();
  ASSERT_EQ(mask.value.size(), 3840u * 2400u * 4u);
  const size_t centre = (1200u * 3840u + 1920u) * 4u;
  EXPECT_EQ(mask.value[centre], 255);
  EXPECT_LT(mask.value[0], 230);  // the corner is dimmer
  EXPECT_EQ(mask.value[3], 255);  // alpha of a grey image
  EXPECT_EQ(tmpLeft(), "");       // the "mask" download folder is gone
}

TEST_F(PrinterTest, DoubledProfileIdentifierGivesTheFirst) {
  PrinterFolder folder;
  folder.Write("profiles.json",
               R"([{"ProfileID": 5, "Title": "first"}, {"ProfileID": 6, "Title": "other"},
                   {"ProfileID": 5, "Title": "second"}])");
  PrinterSim sim(folder.path);
  ASSERT_TRUE(sim.ok()) << sim.why;
  auto p = qv::agent::getProfile(sim.Address(), 5);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value.Title, "first");
}

// Every way a printer can fail each request: the client returns an error (or, for the mask, no
// mask) instead of hanging or crashing, and leaves nothing in the temporary folder.
TEST_F(PrinterTest, PrinterFaults) {
  struct Case {
    const char* fault;  // --fault argument, or "" with a file removed
    const char* removed;
    bool machineFails, profilesFail, profileFails, maskEmpty;
  } cases[] = {
      {"/json/db/machine.json=garbage", "", true, false, false, false},
      {"/json/db/profiles.json=garbage", "", false, true, true, false},
      {"/static/plates/mask.png=garbage", "", false, false, false, true},
      {"/json/db/machine.json=hang", "", true, false, false, false},
      {"/json/db/profiles.json=hang", "", false, true, true, false},
      {"/static/plates/mask.png=hang", "", false, false, false, true},
      {"/json/db/machine.json=close", "", true, false, false, false},
      {"/json/db/profiles.json=close", "", false, true, true, false},
      {"/static/plates/mask.png=close", "", false, false, false, true},
      {"/json/db/profiles.json=status:500", "", false, true, true, false},
      {"", "profiles.json", false, true, true, false},
      {"", "mask.png", false, false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.fault) + k.removed);
    PrinterFolder folder;
    if (*k.removed) folder.Remove(k.removed);
    std::vector<std::string> args;
    if (*k.fault) args = {"--fault", k.fault};
    PrinterSim sim(folder.path, args);
    ASSERT_TRUE(sim.ok()) << sim.why;
    const std::string a = sim.Address();
    const bool hang = std::string(k.fault).ends_with("=hang");

    auto m = qv::agent::getMachine(a);
    EXPECT_EQ(!m.ok(), k.machineFails) << m.err.message();
    if (k.machineFails && !hang && std::string(k.fault).ends_with("garbage")) {
      EXPECT_EQ(m.err.message(), "Machine not found ");
    }

    auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    auto list = qv::agent::getProfilesArray(a);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(!list.ok(), k.profilesFail) << list.err.message();
    if (hang && k.profilesFail) {
      // The whole exchange is bounded, and the failure is printed.
      EXPECT_FALSE(list.ok());
      EXPECT_EQ(out.rfind("Quorvex does NOT respond. ", 0), 0u) << out;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    }
    EXPECT_EQ(!qv::agent::getProfiles(a).ok(), k.profilesFail);

    auto p = qv::agent::getProfile(a, 1);
    EXPECT_EQ(!p.ok(), k.profileFails) << p.err.message();

    auto mask = qv::agent::getMask(a);
    if (k.maskEmpty) {
      // A hang or a cut connection fails the download; garbage or a missing file gives no mask.
      if (mask.ok()) {
        EXPECT_TRUE(mask.value.empty());
      }
      EXPECT_EQ(!mask.ok(), hang || std::string(k.fault).ends_with("close"));
    } else {
      EXPECT_TRUE(mask.ok()) << mask.err.message();
      EXPECT_EQ(mask.value.size(), 3840u * 2400u * 4u);
    }
    EXPECT_EQ(tmpLeft(), "");
  }
}

TEST_F(PrinterTest, NoPrinterAtTheAddress) {
  PrinterFolder folder;
  std::string address;
  {
    PrinterSim sim(folder.path);  // a port that was just free
    ASSERT_TRUE(sim.ok()) << sim.why;
    address = sim.Address();
  }
  testing::internal::CaptureStdout();
  qv::agent::Machine m;
  qv::Error e = qv::agent::getJSON("http://" + address + "/json/db/machine.json", m);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(e);
  EXPECT_EQ(out, "Quorvex does NOT respond. " + e.message() + "\n");
  EXPECT_FALSE(qv::agent::getMachine(address).ok());
  EXPECT_FALSE(qv::agent::getProfile(address, 1).ok());
  EXPECT_FALSE(qv::agent::getMask(address).ok());
  EXPECT_EQ(tmpLeft(), "");
}

TEST_F(PrinterTest, AddressParts) {
  struct Case {
    const char* address;
    const char* ip;
    const char* port;
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080"},
      {"printer.local:80", "printer.local", "80"},
      {"printer.local", "printer.local", "80"},  // no port part
      {"10:20:30", "10", "20"},                  // only the first two pieces count
  };
  for (const auto& k : cases) {
    auto [ip, port] = qv::agent::splitAddress(k.address);
    EXPECT_EQ(ip, k.ip) << k.address;
    EXPECT_EQ(port, k.port) << k.address;
  }
  EXPECT_TRUE(qv::agent::IsExist({"a:1", "b:2"}, "b:2"));
  EXPECT_FALSE(qv::agent::IsExist({"a:1", "b:2"}, "B:2"));
  EXPECT_FALSE(qv::agent::IsExist({}, ""));
}

TEST_F(PrinterTest, PrinterDetailsFromNetworkJSON) {
  PrinterFolder one, two;
  two.Write("profiles.json", R"([{"ProfileID": 4, "Title": "Only", "Depth": 100, "CureTime": 9.5}])");
  PrinterSim a(one.path, {"--name", "Left"});
  PrinterSim b(two.path, {"--name", "Right"});
  ASSERT_TRUE(a.ok() && b.ok()) << a.why << b.why;
  network("[\"" + a.Address() + "\", \"" + b.Address() + "\"]");
  qv::test::LiveAgent agent;

  auto r = agent.get("/printer-details");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(r->body,
            "{\"printers_array\":[{\"name\":\"Left\",\"ip\":\"127.0.0.1\",\"port\":\"" +
                std::to_string(a.port) +
                "\",\"profiles_array\":[{\"Title\":\"Standard Grey 50um\",\"ProfileID\":1,\"Depth\":50},"
                "{\"Title\":\"Clear Fine 25um\",\"ProfileID\":2,\"Depth\":25}]},"
                "{\"name\":\"Right\",\"ip\":\"127.0.0.1\",\"port\":\"" +
                std::to_string(b.port) +
                "\",\"profiles_array\":[{\"Title\":\"Only\",\"ProfileID\":4,\"Depth\":100}]}]}\n");

  auto list = qv::agent::printerList();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list.value.size(), 2u);
}

// A printer that does not answer (nothing at the address, a hang, profiles that do not decode) is
// left out and logged, in any position of the list; the others are listed and the route answers 200.
TEST_F(PrinterTest, PrinterDetailsListThePrintersThatAnswer) {
  PrinterFolder good, fractional, silent;
  fractional.Write("profiles.json", R"([{"ProfileID": 1, "Title": "Half", "Depth": 25.5}])");
  PrinterSim g(good.path);
  PrinterSim f(fractional.path);
  PrinterSim s(silent.path, {"--fault", "/json/db/machine.json=hang"});
  ASSERT_TRUE(g.ok() && f.ok() && s.ok());
  qv::test::LiveAgent agent;

  for (const std::string& bad : {std::string("127.0.0.1:1"), f.Address(), s.Address()}) {
    for (bool badFirst : {false, true}) {
      SCOPED_TRACE(bad + (badFirst ? " first" : " last"));
      network(badFirst ? "[\"" + bad + "\", \"" + g.Address() + "\"]"
                       : "[\"" + g.Address() + "\", \"" + bad + "\"]");
      qv::testkit::CleanLog();
      auto list = qv::agent::printerList();
      ASSERT_TRUE(list.ok()) << list.err.message();
      ASSERT_EQ(list.value.size(), 1u);
      EXPECT_EQ(list.value[0].Port, std::to_string(g.port));
      EXPECT_TRUE(qv::testkit::Logged("Printer " + bad + " is not listed:"));

      auto r = agent.get("/printer-details");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("\"port\":\"" + std::to_string(g.port) + "\""), std::string::npos) << r->body;
      EXPECT_EQ(r->body.find("\"port\":\"" + qv::agent::splitAddress(bad).second + "\""), std::string::npos)
          << r->body;
    }
  }
  // Only printers that do not answer: an empty list, still 200.
  network("[\"127.0.0.1:1\"]");
  auto r = agent.get("/printer-details");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"printers_array\":null}\n");
}
