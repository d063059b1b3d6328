// The whole road with real processes on 127.0.0.1: quorvex-agent slicing for quorvex-printer-sim.
// The agent fetches the printer's records, slices, packs and uploads; the simulator keeps what it
// received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "setting/record.h"
#include "tests/agent/printer_sim.h"
#include "tests/tools/plate_check.h"
#include "tools/meshgen/meshgen.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv;

namespace {

// One upload as the simulator's GET /plates lists it (the fields the tests read).
struct Received {
  std::string Path, ProfileID, Stored;
  bool Valid = false;
  int64_t LayersCount = 0, Images = 0;
  uint64_t Size = 0;
  static constexpr auto Fields() {
    return std::tuple{setting::Field("Path", &Received::Path),
                      setting::Field("ProfileID", &Received::ProfileID),
                      setting::Field("Stored", &Received::Stored),
                      setting::Field("Valid", &Received::Valid),
                      setting::Field("LayersCount", &Received::LayersCount),
                      setting::Field("Images", &Received::Images),
                      setting::Field("Size", &Received::Size)};
  }
};

// A small file at `p`.
void writeSmallFile(const fs::path& p) {
  test::PrinterFolder::WriteFile(p.string(), "layer");
}

// A loopback port that nothing listens on right now (closed again before the agent binds it).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The agent executable on a free loopback port, working in `dir` with its temporary folder `tmp`;
// its standard output goes to <dir>/agent.out, its log lines to <dir>/agent.out.err.
struct Agent {
  pid_t pid = -1;
  int port = 0;
  std::string out;

  Agent(const std::string& dir, const std::string& tmp) {
    out = dir + "/agent.out";
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const int candidate = freePort();
      pid = ::fork();
      if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(127);
        if (!std::freopen((out + ".err").c_str(), "w", stderr)) ::_exit(127);
        std::string bin = QV_AGENT_BIN, arg = std::to_string(candidate);
        char* argv[] = {bin.data(), arg.data(), nullptr};
        ::execv(argv[0], argv);
        ::_exit(127);
      }
      for (int i = 0; i < 200; ++i) {
        httplib::Client c("127.0.0.1", candidate);
        if (c.Get("/log")) {
          port = candidate;
          break;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // the port was taken meanwhile
        std::this_thread::sleep_for(25ms);
      }
    }
  }
  ~Agent() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300, 0);
    return c;
  }
  std::string Output() const { return testkit::readFile(out); }
};

class SliceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-e2e-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    // A small display keeps the job short: 400 × 360 pixels of 50 µm; profile 5: 400 µm layers.
    printer_.Write("machine.json",
                   R"({"Name":"Sim","ProjectorWidth":400,"ProjectorHeight":360,"XYRes":50,"YRes":50,)"
                   R"("PreviewGenerate":1})");
    printer_.Write("profiles.json",
                   R"([{"ProfileID":5,"Title":"Coarse","Depth":400,"CureTime":8,"IgnoreMask":1},)"
                   R"({"ProfileID":6,"Title":"Fine","Depth":20,"CureTime":8,"IgnoreMask":1}])");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  bool tmpEmpty() const { return fs::is_empty(dir_ / "tmp"); }
  std::vector<Received> received(const test::PrinterSim& sim) const {
    std::vector<Received> list;
    httplib::Client c("127.0.0.1", sim.port);
    auto r = c.Get("/plates");
    EXPECT_TRUE(r && r->status == 200);
    if (r) {
      EXPECT_FALSE(setting::FromJSON(r->body, list)) << r->body;
    }
    return list;
  }

  fs::path dir_;
  test::PrinterFolder printer_;
};

TEST_F(SliceEndToEnd, SliceReachesThePrinter) {
  test::PrinterSim sim(printer_.path);
  ASSERT_TRUE(sim.ok()) << sim.why;
  Agent agent(dir_.string(), path("tmp"));
  ASSERT_GT(agent.port, 0);
  const auto vase = meshgen::Vase(12, 96, 24);
  const std::string model = path("vase.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(vase, model));

  // The long job (600 layers of 20 µm) is polled while it runs; a second request is refused.
  auto job = std::async(std::launch::async, [&] {
    return agent.client().Post(
        "/slice",
        httplib::Params{{"printer", sim.Address()}, {"profile", "6"}, {"stl", model}, {"name", "Fine vase"}});
  });
  bool running = false, refused = false;
  int64_t maxPercentage = 0;
  while (job.wait_for(20ms) != std::future_status::ready) {
    auto r = agent.client().Get("/slice");
    ASSERT_TRUE(r);
    std::map<std::string, std::string> p;
    ASSERT_FALSE(setting::FromJSON(r->body, p));
    if (p["running"] != "1") continue;
    running = true;
    maxPercentage = std::max<int64_t>(maxPercentage, std::stoll(p["percentage"]));
    EXPECT_LE(std::stoll(p["percentage"]), 100);
    if (!refused) {
      auto second = agent.client().Post(
          "/slice", httplib::Params{{"printer", sim.Address()}, {"profile", "5"}, {"stl", model}});
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, 409);
      refused = true;
    }
  }
  EXPECT_TRUE(running);
  EXPECT_TRUE(refused);
  EXPECT_GT(maxPercentage, 10);
  auto first = job.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "");

  // Then the coarse slice, checked against the exact cross-sections.
  auto r = agent.client().Post("/slice", httplib::Params{{"printer", sim.Address()},
                                                         {"profile", "5"},
                                                         {"stl", model},
                                                         {"format", "OBJ"},  // capitals: still STL
                                                         {"name", "Coarse vase"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto plates = received(sim);
  ASSERT_EQ(plates.size(), 2u);
  EXPECT_EQ(plates[0].Path, "Fine vase");
  EXPECT_EQ(plates[0].LayersCount, 600);
  EXPECT_TRUE(plates[0].Valid);
  EXPECT_EQ(plates[1].Path, "Coarse vase");
  EXPECT_EQ(plates[1].ProfileID, "5");
  EXPECT_TRUE(plates[1].Valid);
  const std::string unpacked = path("unpacked");
  EXPECT_EQ(testkit::unpackArchive(printer_.path + "/" + plates[1].Stored, unpacked).size(), 32u);
  testkit::expectPlate(unpacked, vase, 30, 0.4, 0.05);
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(agent.Output().find("Plate has been uploaded\nPlate has been uploaded\n"), std::string::npos)
      << agent.Output();
  EXPECT_TRUE(tmpEmpty());
  auto after = agent.client().Get("/slice");
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("\"running\":\"0\""), std::string::npos) << after->body;
}

// GET /terminate, SIGTERM (a service manager stopping it) or SIGINT while a job writes its layers,
// and while its upload waits for a printer that never answers: the process ends with status 0,
// nothing arrives, and no temporary file remains.
TEST_F(SliceEndToEnd, TerminateLeavesNoTemporaryFiles) {
  const std::string model = path("vase.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(meshgen::Vase(12, 96, 24), model));
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    const char* profile;
    bool slicingDone;  // wait until the layers are done (the upload then hangs), else until they start
    int signal;        // 0: GET /terminate
  };
  const std::vector<std::string> hang{"--fault", "/plate/add=hang"};
  const Case cases[] = {{"layers being written, GET /terminate", {}, "6", false, 0},
                        {"layers being written, SIGTERM", {}, "6", false, SIGTERM},
                        {"layers being written, SIGINT", {}, "6", false, SIGINT},
                        {"upload to a printer that does not answer, GET /terminate", hang, "5", true, 0},
                        {"upload to a printer that does not answer, SIGTERM", hang, "5", true, SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrinterSim sim(printer_.path, c.simArgs);
    ASSERT_TRUE(sim.ok()) << sim.why;
    Agent agent(dir_.string(), path("tmp"));
    ASSERT_GT(agent.port, 0);
    auto job = std::async(std::launch::async, [&] {
      return agent.client().Post(
          "/slice", httplib::Params{{"printer", sim.Address()}, {"profile", c.profile}, {"stl", model}});
    });
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; ++i) {
      auto r = agent.client().Get("/slice");
      ASSERT_TRUE(r);
      const bool running = r->body.find("\"running\":\"1\"") != std::string::npos;
      const bool counted = r->body.find("\"layerCount\":\"0\"") == std::string::npos;
      ready = c.slicingDone ? !running && counted
                            : running && r->body.find("\"layerID\":\"0\"") == std::string::npos;
      if (!ready) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ready);
    if (c.slicingDone) std::this_thread::sleep_for(300ms);  // packed and sending
    if (c.signal) {
      ASSERT_EQ(::kill(agent.pid, c.signal), 0);
    } else {
      EXPECT_FALSE(agent.client().Get("/terminate"));  // no reply: the connection closes
    }
    int status = -1;
    ASSERT_EQ(::waitpid(agent.pid, &status, 0), agent.pid);
    agent.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto reply = job.get();
    EXPECT_TRUE(!reply || reply->status == 500);
    EXPECT_TRUE(tmpEmpty()) << fs::directory_iterator(dir_ / "tmp")->path();
    if (!c.slicingDone) {
      EXPECT_TRUE(received(sim).empty());
    }
  }
}

// At its start the agent removes what an earlier agent that did not end cleanly left in the
// temporary folder: only its own kinds of names, only what is older than itself and this user's,
// never a link, and nothing a running agent holds.
TEST_F(SliceEndToEnd, StartRemovesWhatEarlierAgentsLeft) {
  const fs::path tmp = dir_ / "tmp";
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto stamp = [](const fs::path& p, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  auto folder = [&](const std::string& name, std::chrono::system_clock::time_point when) {
    fs::create_directories(tmp / name / "inner");
    writeSmallFile(tmp / name / "inner" / "1.png");
    stamp(tmp / name, when);
    return tmp / name;
  };
  const std::vector<fs::path> gone{folder("slicerAb12Cd", old), folder("maskQw56Er", old)};
  writeSmallFile(tmp / "preparedXy34Zw");
  stamp(tmp / "preparedXy34Zw", old);
  std::vector<fs::path> kept{folder("slicerNew123", later), folder("other1234567", old),
                             folder("slicerTooLong1", old), folder("slicerHld123", old)};
  fs::create_directories(dir_ / "target");
  fs::create_symlink(dir_ / "target", tmp / "slicerLnk123");
  stamp(tmp / "slicerLnk123", old);
  kept.push_back(tmp / "slicerLnk123");
  if (::geteuid() == 0) {
    kept.push_back(folder("slicerOth123", old));
    ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
  }
  // A running agent holds what it uses.
  const int held = ::open((tmp / "slicerHld123").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);

  Agent agent(dir_.string(), tmp.string());
  ASSERT_GT(agent.port, 0);
  ::close(held);
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(tmp / "preparedXy34Zw"));
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_TRUE(fs::exists(dir_ / "target"));
}

TEST_F(SliceEndToEnd, FailuresAnswer500) {
  test::PrinterSim sim(printer_.path, {"--fault", "/plate/add=status:500"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  Agent agent(dir_.string(), path("tmp"));
  ASSERT_GT(agent.port, 0);
  const std::string model = path("vase.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(meshgen::Vase(12, 96, 24), model));
  // An unknown profile, then a printer whose /plate/add answers 500.
  const char* profiles[] = {"9", "5"};
  for (const char* profile : profiles) {
    auto r = agent.client().Post(
        "/slice", httplib::Params{{"printer", sim.Address()}, {"profile", profile}, {"stl", model}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "{\"message\":\"Internal Server Error\"}\n");
    EXPECT_TRUE(tmpEmpty());
  }
  // The console lines run on: no line end after a failure.
  std::this_thread::sleep_for(100ms);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("Error processing file: Profile not found Error uploading file: "), std::string::npos)
      << out;
}

}  // namespace
