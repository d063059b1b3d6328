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

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "setting/record.h"
#include "tests/agent/printer_sim.h"
#include "tests/core/temp_left.h"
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
// its standard output goes to <dir>/agent.out, its log lines to <dir>/agent.out.err. With `hold` it
// is the test build that holds every job at that step (it says "held STEP" in agent.out.err) until
// Release.
struct Agent {
  pid_t pid = -1;
  int port = 0;
  int input = -1;  // the held agent's standard input
  std::string out;

  Agent(const std::string& dir, const std::string& tmp, const std::string& hold = "") {
    out = dir + "/agent.out";
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const int candidate = freePort();
      int pipeFds[2] = {-1, -1};
      if (!hold.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
      pid = ::fork();
      if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(127);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        if (!std::freopen(out.c_str(), "w", stdout)) ::_exit(127);
        if (!std::freopen((out + ".err").c_str(), "w", stderr)) ::_exit(127);
        if (pipeFds[0] >= 0 && ::dup2(pipeFds[0], 0) != 0) ::_exit(127);
        std::string bin = hold.empty() ? QV_AGENT_BIN : QV_HELD_AGENT_BIN, step = hold;
        std::string arg = std::to_string(candidate);
        std::vector<char*> argv{bin.data()};
        if (!hold.empty()) argv.push_back(step.data());
        argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      if (pipeFds[0] >= 0) ::close(pipeFds[0]);
      input = pipeFds[1];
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
      if (port == 0 && input >= 0) {
        ::close(input);
        input = -1;
      }
    }
  }
  ~Agent() {
    if (input >= 0) ::close(input);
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
  // Waits until the held agent has held its n-th job (false when none comes within minutes).
  bool Held(const std::string& step, size_t n = 1) const {
    const std::string line = "held " + step + "\n";
    for (int i = 0; i < 15000; ++i) {
      const std::string text = testkit::readFile(out + ".err");
      size_t count = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
      if (count >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void Release() const { (void)!::write(input, "\n", 1); }
};

// The keys of a JSON object.
std::set<std::string> keysOf(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.insert(key);
  return keys;
}

// Runs quorvex-slice with `args` and temporary folder `tmp`; its exit status (-1: it did not end).
int runSlice(const std::string& tmp, std::vector<std::string> args) {
  args.insert(args.begin(), QV_SLICE_BIN);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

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
  bool tmpEmpty() const { return testkit::NothingTemporaryLeft(dir_ / "tmp"); }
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
  Agent agent(dir_.string(), path("tmp"), "slicing");
  ASSERT_GT(agent.port, 0);
  const auto vase = meshgen::Vase(12, 96, 24);
  const std::string model = path("vase.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(vase, model));

  // The long job (600 layers of 20 µm), held as its slicing begins: the progress says so, and a
  // second request is refused.
  auto job = std::async(std::launch::async, [&] {
    return agent.client().Post(
        "/slice",
        httplib::Params{{"printer", sim.Address()}, {"profile", "6"}, {"stl", model}, {"name", "Fine vase"}});
  });
  ASSERT_TRUE(agent.Held("slicing"));
  {
    auto r = agent.client().Get("/slice");
    ASSERT_TRUE(r);
    std::map<std::string, std::string> p;
    ASSERT_FALSE(setting::FromJSON(r->body, p));
    EXPECT_EQ(p["state"], "slicing");
    auto second = agent.client().Post(
        "/slice", httplib::Params{{"printer", sim.Address()}, {"profile", "5"}, {"stl", model}});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
  }
  agent.Release();
  auto first = job.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(nlohmann::json::parse(first->body, nullptr, false).value("message", ""),
            "Fine vase was sent to " + sim.Address())
      << first->body;
  {
    auto r = agent.client().Get("/slice");
    ASSERT_TRUE(r);
    std::map<std::string, std::string> p;
    ASSERT_FALSE(setting::FromJSON(r->body, p));
    EXPECT_EQ(p["state"], "sent");
    EXPECT_EQ(p["layerCount"], "600");
    EXPECT_EQ(p["percentage"], "100");
  }
  agent.Release();  // the next job goes on at once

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

// The success reply tells what reached the printer: the message, the plate record exactly as the
// received plate's plate.json holds it, the print-risk report exactly as quorvex-slice --report
// writes it for the same model and printer, and the print estimate. With "keep" = "1" the sent
// archive stays for the caller: the very bytes the printer received, this user's own, unlocked and
// readable after the reply, and still there when the agent has ended; without the field nothing
// stays.
TEST_F(SliceEndToEnd, TheReplyTellsWhatWasSentAndKeepsTheArchiveWhenAsked) {
  test::PrinterSim sim(printer_.path);
  ASSERT_TRUE(sim.ok()) << sim.why;
  auto ball = meshgen::RiskShape("ball-over-cube");  // an island: the ball's first layer
  ASSERT_TRUE(ball.ok());
  const std::string model = path("ball.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(ball.value, model));
  std::string archive, stored;
  {
    Agent agent(dir_.string(), path("tmp"));
    ASSERT_GT(agent.port, 0);
    auto r = agent.client().Post(
        "/slice",
        httplib::Params{
            {"printer", sim.Address()}, {"profile", "5"}, {"stl", model}, {"name", "Ball"}, {"keep", "1"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    nlohmann::json reply = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << r->body;
    EXPECT_EQ(keysOf(reply), (std::set<std::string>{"message", "plate", "risks", "estimate", "archive"}));
    EXPECT_EQ(reply.value("message", ""), "Ball was sent to " + sim.Address());

    auto plates = received(sim);
    ASSERT_EQ(plates.size(), 1u);
    EXPECT_TRUE(plates[0].Valid);
    stored = printer_.path + "/" + plates[0].Stored;
    const std::string unpacked = path("unpacked");
    const std::set<std::string> names = testkit::unpackArchive(stored, unpacked);
    const nlohmann::json record =
        nlohmann::json::parse(testkit::readFile(unpacked + "/plate.json"), nullptr, false);
    EXPECT_EQ(reply["plate"], record);
    plate::PlateStruct p;
    ASSERT_FALSE(setting::Load(unpacked + "/plate.json", p));
    ASSERT_FALSE(p.OverHangs.empty());
    nlohmann::json& risks = reply["risks"];
    EXPECT_EQ(risks["layers"], p.LayersCount);
    EXPECT_EQ(risks["islands"]["layers"], nlohmann::json(p.OverHangs));
    nlohmann::json& estimate = reply["estimate"];
    EXPECT_EQ(estimate["print_seconds"], p.PrintEst);
    EXPECT_GT(p.PrintEst, 0);
    EXPECT_NEAR(estimate["resin_ml"].get<double>(), p.TotalSolidArea, 0.0006);
    EXPECT_EQ(risks["estimate"], estimate);

    // quorvex-slice's report of the same model with the printer's own records.
    ASSERT_EQ(runSlice(path("tmp"),
                       {model, "-o", path("offline.quorvex"), "--machine", printer_.path + "/machine.json",
                        "--profiles", printer_.path + "/profiles.json", "--profile-id", "5", "--quiet",
                        "--report", path("report.json")}),
              0);
    EXPECT_EQ(risks, nlohmann::json::parse(testkit::readFile(path("report.json")), nullptr, false));

    // The kept archive.
    archive = reply.value("archive", "");
    const fs::path a(archive);
    EXPECT_EQ(a.parent_path(), testkit::PrivateFolderIn(dir_ / "tmp"));
    EXPECT_EQ(a.filename().string().rfind("kept-", 0), 0u) << archive;
    EXPECT_EQ(a.extension(), ".quorvex");
    struct stat st {};
    ASSERT_EQ(::lstat(archive.c_str(), &st), 0) << archive;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // the agent holds no lock on it
    ::close(fd);
    EXPECT_EQ(testkit::readFile(archive), testkit::readFile(stored));
    EXPECT_EQ(testkit::unpackArchive(archive, path("kept")), names);

    // Without the field the archive goes as before.
    auto again = agent.client().Post(
        "/slice",
        httplib::Params{{"printer", sim.Address()}, {"profile", "5"}, {"stl", model}, {"keep", "0"}});
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200);
    const nlohmann::json second = nlohmann::json::parse(again->body, nullptr, false);
    EXPECT_FALSE(second.contains("archive")) << again->body;
    EXPECT_EQ(second.value("message", ""), "The plate was sent to " + sim.Address());
    EXPECT_EQ(testkit::TemporariesLeft(dir_ / "tmp"), std::vector<std::string>{archive});
  }
  // The agent has ended: the archive is the caller's until it removes it.
  EXPECT_EQ(testkit::readFile(archive), testkit::readFile(stored));
  fs::remove(archive);
  EXPECT_TRUE(tmpEmpty());
}

// GET /terminate, SIGTERM (a service manager stopping it) or SIGINT while a job is slicing (held with
// its plate folder made), and while its upload waits for a printer that never answers: the process
// ends with status 0, nothing arrives from a job stopped while slicing, and no temporary file remains.
TEST_F(SliceEndToEnd, TerminateLeavesNoTemporaryFiles) {
  const std::string model = path("vase.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(meshgen::Vase(12, 96, 24), model));
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;
    const char* step;  // held there; "uploading": let go, and stopped while the printer keeps the upload
    int signal;        // 0: GET /terminate
  };
  const std::vector<std::string> hang{"--fault", "/plate/add=hang"};
  const Case cases[] = {{"slicing, GET /terminate", {}, "slicing", 0},
                        {"slicing, SIGTERM", {}, "slicing", SIGTERM},
                        {"slicing, SIGINT", {}, "slicing", SIGINT},
                        {"upload to a printer that does not answer, GET /terminate", hang, "uploading", 0},
                        {"upload to a printer that does not answer, SIGTERM", hang, "uploading", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrinterSim sim(printer_.path, c.simArgs);
    ASSERT_TRUE(sim.ok()) << sim.why;
    Agent agent(dir_.string(), path("tmp"), c.step);
    ASSERT_GT(agent.port, 0);
    auto job = std::async(std::launch::async, [&] {
      return agent.client().Post(
          "/slice", httplib::Params{{"printer", sim.Address()}, {"profile", "5"}, {"stl", model}});
    });
    ASSERT_TRUE(agent.Held(c.step));
    const bool uploading = std::string(c.step) == "uploading";
    if (uploading) {
      agent.Release();
      // The whole plate reaches the printer, which never answers.
      bool arrived = false;
      for (int i = 0; i < 3000 && !arrived; ++i) {
        arrived = !received(sim).empty();
        if (!arrived) std::this_thread::sleep_for(20ms);
      }
      ASSERT_TRUE(arrived);
    } else {
      EXPECT_FALSE(tmpEmpty());  // the plate folder
    }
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
    EXPECT_TRUE(tmpEmpty()) << testkit::TemporariesLeft(dir_ / "tmp").front();
    if (!uploading) {
      EXPECT_TRUE(received(sim).empty());
    }
  }
}

// At its start the agent removes what programs that did not end cleanly left in the user's private
// temporary folder: only what nobody holds, only what is older than itself (an archive kept for the
// desktop application: older than a day) and this user's, never a link. A slice in progress (quorvex-slice,
// another agent) keeps its plate folder, and nothing outside the private folder is touched, whatever its
// name.
TEST_F(SliceEndToEnd, StartRemovesWhatEarlierAgentsLeft) {
  const fs::path tmp = dir_ / "tmp";
  const fs::path own = testkit::PrivateFolderIn(tmp);
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto stamp = [](const fs::path& p, std::chrono::system_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  auto folder = [&](const fs::path& p, std::chrono::system_clock::time_point when) {
    fs::create_directories(p / "inner");
    writeSmallFile(p / "inner" / "1.png");
    stamp(p, when);
    return p;
  };
  std::vector<fs::path> gone{folder(own / "slicerAb12Cd", old), folder(own / "maskQw56Er", old)};
  writeSmallFile(own / "preparedXy34Zw");
  stamp(own / "preparedXy34Zw", old);
  gone.push_back(own / "preparedXy34Zw");
  std::vector<fs::path> kept{folder(own / "slicerNew123", later), folder(own / "slicerHld123", old)};
  // Archives kept for the desktop application stay for a day.
  writeSmallFile(own / "kept-Ab12Cd.quorvex");
  stamp(own / "kept-Ab12Cd.quorvex", old);
  kept.push_back(own / "kept-Ab12Cd.quorvex");
  writeSmallFile(own / "kept-Ef34Gh.quorvex");
  stamp(own / "kept-Ef34Gh.quorvex", std::chrono::system_clock::now() - std::chrono::hours(25));
  gone.push_back(own / "kept-Ef34Gh.quorvex");
  // A user's own things in the temporary folder, named as the agent's temporary files once were.
  for (const char* name : {"maskphotos", "slicerbackup", "slicerAb12Cd", "prepared"})
    kept.push_back(folder(tmp / name, old));
  writeSmallFile(tmp / "preparedreport");
  stamp(tmp / "preparedreport", old);
  kept.push_back(tmp / "preparedreport");
  fs::create_directories(dir_ / "target");
  fs::create_symlink(dir_ / "target", own / "slicerLnk123");
  stamp(own / "slicerLnk123", old);
  kept.push_back(own / "slicerLnk123");
  if (::geteuid() == 0) {
    kept.push_back(folder(own / "slicerOth123", old));
    ASSERT_EQ(::chown(kept.back().c_str(), 65534, 65534), 0);
  }
  // A running program holds what it uses.
  const int held = ::open((own / "slicerHld123").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);
  // quorvex-slice in progress: held with its plate folder made.
  const fs::path slicerOut = dir_ / "slice.quorvex";
  ASSERT_FALSE(meshgen::WriteBinarySTL(meshgen::Vase(12, 96, 24), path("vase.stl")));
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const pid_t slicing = ::fork();
  if (slicing == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    if (::dup2(input[0], 0) != 0) ::_exit(127);
    if (!std::freopen((dir_ / "slice.err").c_str(), "w", stderr)) ::_exit(127);
    std::string bin = QV_HELD_SLICE_BIN, step = "slicing", in = path("vase.stl"), o = "-o",
                out = slicerOut.string(), quiet = "--quiet";
    char* argv[] = {bin.data(), step.data(), in.data(), o.data(), out.data(), quiet.data(), nullptr};
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(input[0]);
  bool sliceHeld = false;
  for (int i = 0; i < 15000 && !sliceHeld; ++i) {
    sliceHeld = testkit::readFile((dir_ / "slice.err").string()).find("held slicing") != std::string::npos;
    if (!sliceHeld) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sliceHeld);
  std::vector<fs::path> sliceFolders;
  for (const auto& e : fs::directory_iterator(own)) {
    if (std::find(kept.begin(), kept.end(), e.path()) == kept.end() &&
        std::find(gone.begin(), gone.end(), e.path()) == gone.end())
      sliceFolders.push_back(e.path());
  }
  ASSERT_EQ(sliceFolders.size(), 1u);
  stamp(sliceFolders.front(), old);

  {
    Agent agent(dir_.string(), tmp.string());
    ASSERT_GT(agent.port, 0);
    ::close(held);
    for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_TRUE(fs::exists(dir_ / "target"));
    EXPECT_TRUE(fs::exists(sliceFolders.front()));
  }
  // The slice goes on as if nothing had happened, and makes its plate.
  (void)!::write(input[1], "\n", 1);
  ::close(input[1]);
  int status = -1;
  ASSERT_EQ(::waitpid(slicing, &status, 0), slicing);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << testkit::readFile((dir_ / "slice.err").string());
  EXPECT_TRUE(fs::is_regular_file(slicerOut));
  EXPECT_FALSE(fs::exists(sliceFolders.front()));
}

TEST_F(SliceEndToEnd, FailuresAnswer500) {
  test::PrinterSim sim(printer_.path, {"--fault", "/plate/add=status:500"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  Agent agent(dir_.string(), path("tmp"));
  ASSERT_GT(agent.port, 0);
  const std::string model = path("vase.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(meshgen::Vase(12, 96, 24), model));
  // An unknown profile, then a printer whose /plate/add answers 500: each says why.
  struct Case {
    const char* profile;
    std::string message;
  } cases[] = {
      {"9", "the printer " + sim.Address() + " has no profile 9"},
      {"5", "the printer " + sim.Address() + " refused the plate: printer answered 500: simulated fault"}};
  for (const auto& c : cases) {
    auto r = agent.client().Post(
        "/slice", httplib::Params{{"printer", sim.Address()}, {"profile", c.profile}, {"stl", model}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "{\"message\":\"" + c.message + "\"}\n");
    EXPECT_TRUE(tmpEmpty());
  }
  // The console lines run on: no line end after a failure.
  std::this_thread::sleep_for(100ms);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("Error processing file: Profile not found Error uploading file: "), std::string::npos)
      << out;
}

// An advanced plate exposes each model for its own profile's cure time: a profile without one (no
// "CureTime", or 0) is refused before anything is sliced, in words, and the printer gets nothing;
// one with a cure time for each model reaches the printer whole.
TEST_F(SliceEndToEnd, AdvancedPlateNeedsACureTimeForEveryModel) {
  printer_.Write("profiles.json",
                 R"([{"ProfileID":5,"Title":"Coarse","Depth":400,"CureTime":8,"IgnoreMask":1},)"
                 R"({"ProfileID":6,"Title":"Slow","Depth":400,"CureTime":12,"IgnoreMask":1},)"
                 R"({"ProfileID":7,"Title":"No time","Depth":400,"IgnoreMask":1},)"
                 R"({"ProfileID":8,"Title":"Zero","Depth":400,"CureTime":0,"IgnoreMask":1}])");
  test::PrinterSim sim(printer_.path);
  ASSERT_TRUE(sim.ok()) << sim.why;
  Agent agent(dir_.string(), path("tmp"));
  ASSERT_GT(agent.port, 0);
  const std::string model = path("vase.stl");
  ASSERT_FALSE(meshgen::WriteBinarySTL(meshgen::Vase(12, 96, 24), model));
  struct Case {
    const char* second;  // the second model's profile
    int status;
    std::string message;
  } cases[] = {
      {"7", 500,
       "profile 7 of model 2 has no cure time (its CureTime is 0): every model of an advanced plate is "
       "exposed for its own profile's CureTime"},
      {"8", 500,
       "profile 8 of model 2 has no cure time (its CureTime is 0): every model of an advanced plate is "
       "exposed for its own profile's CureTime"},
      {"6", 200, "Two resins was sent to " + sim.Address()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("second profile ") + c.second);
    const size_t before = received(sim).size();
    auto r = agent.client().Post("/advanced-slice", httplib::Params{{"printer", sim.Address()},
                                                                    {"count", "2"},
                                                                    {"stls_1", model},
                                                                    {"profiles_1", "5"},
                                                                    {"stls_2", model},
                                                                    {"profiles_2", c.second},
                                                                    {"name", "Two resins"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body, nullptr, false).value("message", ""), c.message) << r->body;
    const auto plates = received(sim);
    ASSERT_EQ(plates.size(), before + (c.status == 200 ? 1 : 0));
    if (c.status == 200) {
      EXPECT_TRUE(plates.back().Valid);
      EXPECT_EQ(plates.back().LayersCount, 30);
      EXPECT_EQ(plates.back().Images, 30);
    }
    EXPECT_TRUE(tmpEmpty());
  }
}

}  // namespace
