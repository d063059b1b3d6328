// The slicing requests inside the agent's HTTP server, against a stand-in printer: the whole request
// (fetch, slice, pack, upload), its failures, the one-job-at-a-time refusal, a client that leaves
// mid-job, and advanced plates.
#include "agent/slice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/server.h"
#include "base/area.h"
#include "mlog/mlog.h"
#include "renderer/img/img.h"
#include "renderer/png/png.h"
#include "setting/record.h"
#include "slicer/monitor.h"
#include "tests/agent/loopback.h"
#include "tests/core/step_hold.h"
#include "tests/core/temp_left.h"
#include "tests/mlog/log_lines.h"
#include "tests/tools/plate_check.h"
#include "tools/meshgen/meshgen.h"
#include "tools/printer-sim/check.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qv;

namespace {

using Progress = std::map<std::string, std::string>;

// A stand-in for a printer's web host: a 200 × 200 display of 100 µm pixels and a few profiles; the
// uploads it receives are kept.
struct FakePrinter {
  struct Upload {
    std::string archive, name, profile;
  };
  std::mutex mu;
  std::vector<Upload> uploads;
  std::atomic<bool> uploadFails{false};
  std::atomic<bool> profileListFails{false};  // profiles.json as a list fails; single profiles still come
  std::atomic<int> maskFetches{0};
  std::atomic<int> recordFetches{0};             // machine.json, a profile, profiles.json
  std::atomic<int64_t> width{200}, height{200};  // the display in pixels
  std::string keep;                              // folder for the received archives
  profile::ProfilesStruct profiles;

  static profile::Struct profileOf(int64_t id, float depth, float cure, const std::string& fill) {
    profile::Struct p;
    p.ProfileID = id;
    p.Title = "profile " + std::to_string(id);
    p.Depth = depth;
    p.CureTime = cure;
    p.FillColor = fill;
    p.IgnoreMask = 1;
    return p;
  }

  explicit FakePrinter(std::string folder) : keep(std::move(folder)) {
    profiles = {profileOf(5, 400, 8, "#ffffff"),  profileOf(7, 20, 8, "#ffffff"),
                profileOf(8, 100, 8, "#808080"),  profileOf(12, 100, 12, "#ffffff"),
                profileOf(13, 50, 12, "#ffffff"), profileOf(14, 100, 12, "#ffffff")};
    profiles.back().XYRes = 50;  // profile 14: the layers of 12, smaller pixels
    profiles.push_back(profileOf(9, 400, 8, "#ffffff"));
    profiles.back().IgnoreMask = 0;                        // profile 9 applies the printer's mask
    profiles.push_back(profileOf(15, 50, 12, "#ffffff"));  // profile 15: profile 13 that hollows
    profiles.back().HatchingType = 2;
    profiles.back().HatchingOuterWall = 20;
    profiles.back().HatchingTopCap = profiles.back().HatchingBottomCap = 30;
    profiles.push_back(profileOf(16, 100, 0, "#ffffff"));  // profile 16: no cure time
    agent::PrinterAccess& p = agent::PrinterClient();
    p.getMachine = [this](const std::string&, const agent::Deadline&) -> Result<machine::Configuration> {
      ++recordFetches;
      machine::Configuration c;
      c.ProjectorWidth = width;
      c.ProjectorHeight = height;
      c.XYRes = c.YRes = 100;
      c.PreviewGenerate = 1;
      return c;
    };
    p.getProfile = [this](const std::string&, int64_t id, const agent::Deadline&) -> Result<profile::Struct> {
      ++recordFetches;
      for (const auto& pr : profiles) {
        if (pr.ProfileID == id) return pr;
      }
      return Error("Profile not found ");
    };
    p.getProfiles = [this](const std::string&, const agent::Deadline&) -> Result<profile::ProfilesStruct> {
      ++recordFetches;
      if (profileListFails) return Error("Get \"http://p:1/json/db/profiles.json\": printer answered 503");
      return profiles;
    };
    p.getMask = [this](const std::string&, uint64_t, const agent::Deadline&) -> Result<std::vector<uint8_t>> {
      ++maskFetches;
      return Error("Get \"http://p:1/static/plates/mask.png\": the connection was closed");
    };
    p.uploadFile = [this](const std::string&, const std::string& archive, const std::string& name,
                          const std::string& profile) {
      if (uploadFails) return Error("printer answered 500");
      std::lock_guard lk(mu);
      const std::string copy = keep + "/upload" + std::to_string(uploads.size()) + ".quorvex";
      fs::copy_file(archive, copy);
      uploads.push_back({copy, name, profile});
      return Error();
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return uploads.size();
  }
  // Every request the printer was asked: its records, its mask.
  int fetches() const { return recordFetches + maskFetches; }
  Upload last() {
    std::lock_guard lk(mu);
    return uploads.back();
  }
};

// A loopback connection to the agent for requests written by hand.
struct Raw {
  int fd = -1;
  explicit Raw(int port) {
    fd = qv::test::ConnectLoopback(port);
    timeval tv{20, 0};  // a reply that does not come within this is a failure
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool Send(const std::string& text) const {
    return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Everything until the agent closes the connection or stops answering; empty on a reset.
  std::string ReadAll() const {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // The status of the final reply, interim (1xx) replies skipped; 0 for none.
  static int FinalStatus(std::string text) {
    while (text.rfind("HTTP/1.1 1", 0) == 0) {
      const size_t end = text.find("\r\n\r\n");
      if (end == std::string::npos) return 0;
      text.erase(0, end + 4);
    }
    return text.size() > 12 ? std::atoi(text.c_str() + 9) : 0;
  }
};

// A form POST written by hand.
std::string formRequest(const std::string& path, int port, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The kernel tells a client that has closed its socket (or ended) from one that has only finished
// sending, the moment it has done so; for what is no loopback TCP connection it cannot tell.
TEST(PeerClosed, TellsAClosedClientFromAHalfClosedOne) {
  int port = 0;
  const int listener = qv::test::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  struct Case {
    const char* what;
    int how;  // -1: nothing; SHUT_WR: half-close; -2: close
    bool closed;
  } cases[] = {{"waiting", -1, false}, {"half-closed", SHUT_WR, false}, {"closed", -2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int client = qv::test::ConnectLoopback(port);
    ASSERT_GE(client, 0);
    const int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    if (c.how == -2) {
      ::close(client);
      client = -1;
    } else if (c.how >= 0) {
      ::shutdown(client, c.how);
    }
    const std::optional<bool> closed = agent::PeerClosed(served);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(*closed, c.closed);
    if (client >= 0) ::close(client);
    ::close(served);
  }
  ::close(listener);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_FALSE(agent::PeerClosed(pipeFds[0]).has_value());
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

class SliceRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-slice-req-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "kept");
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    printer_ = std::make_unique<FakePrinter>((dir_ / "kept").string());
    agent::RegisterRoutes(server_);
    ASSERT_FALSE(server_.Bind("0"));
    thread_ = std::thread([this] { (void)server_.Serve(); });  // ends when stopped
    mlog::Log.errSink = [](const std::string&) {};
  }
  void TearDown() override {
    server_.Stop();
    thread_.join();
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    fs::remove_all(dir_);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", server_.BoundPort());
    c.set_read_timeout(300, 0);
    return c;
  }
  httplib::Result post(const std::string& path, const httplib::Params& form) const {
    return client().Post(path.c_str(), form);
  }
  Progress progress() const {
    Progress p;
    auto r = client().Get("/slice");
    if (r && r->status == 200) {
      EXPECT_FALSE(setting::FromJSON(r->body, p));
    }
    return p;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  bool tmpEmpty() const { return testkit::NothingTemporaryLeft(dir_ / "tmp"); }
  static nlohmann::json json(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }
  // The plate record the printer received last.
  nlohmann::json receivedRecord(const std::string& folder) {
    if (printer_->count() == 0) return nullptr;
    testkit::unpackArchive(printer_->last().archive, path(folder));
    return json(testkit::readFile(path(folder) + "/plate.json"));
  }

  std::string model(const std::string& name, const meshgen::Mesh& m) const {
    const std::string p = path(name);
    EXPECT_FALSE(name.ends_with(".obj") ? meshgen::WriteOBJ(m, p) : meshgen::WriteBinarySTL(m, p));
    return p;
  }
  static meshgen::Mesh vase() { return meshgen::Vase(12, 96, 24); }

  // The lit pixels of a layer image (grey level at least `from`), and whether one reaches `grey`.
  static std::vector<uint8_t> grey(const std::string& png) {
    std::string bytes = testkit::readFile(png);
    auto img = renderer::png::Decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(img.ok()) << png;
    std::vector<uint8_t> g;
    const int step = renderer::image::BytesPerPixel(img.value.model);
    for (int64_t y = 0; y < img.value.height; ++y) {
      for (int64_t x = 0; x < img.value.width; ++x) g.push_back(img.value.row(y)[x * step]);
    }
    return g;
  }

  fs::path dir_;
  std::string oldTmp_;
  std::unique_ptr<FakePrinter> printer_;
  agent::Server server_;
  std::thread thread_;
};

TEST_F(SliceRequests, SliceFetchesSlicesPacksAndUploads) {
  testkit::LogLines lines;
  const std::string stl = model("vase.stl", vase());
  const std::string obj = model("vase.obj", vase());
  struct Case {
    std::string file, format;
  } cases[] = {{stl, ""}, {stl, "OBJ"}, {obj, "obj"}};  // "OBJ" in capitals is not the OBJ reader
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " as \"" + c.format + "\"");
    const size_t before = printer_->count();
    auto r = post("/slice", {{"printer", "printer.test:8080"},
                             {"profile", "5"},
                             {"stl", c.file},
                             {"format", c.format},
                             {"name", "Twisted vase"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json(r->body).value("message", ""), "Twisted vase was sent to printer.test:8080") << r->body;
    ASSERT_EQ(printer_->count(), before + 1);
    auto up = printer_->last();
    EXPECT_EQ(up.name, "Twisted vase");
    EXPECT_EQ(up.profile, "5");
    const std::string unpacked = path("unpacked" + std::to_string(before));
    std::set<std::string> names = testkit::unpackArchive(up.archive, unpacked);
    EXPECT_EQ(names.size(), 32u);  // 30 layers, plate.json, info.json
    testkit::expectPlate(unpacked, vase(), 30, 0.4, 0.1);
    // The vase rests on its floor: nothing hangs.
    plate::PlateStruct p;
    ASSERT_FALSE(setting::Load(unpacked + "/plate.json", p));
    EXPECT_TRUE(p.OverHangs.empty());
    EXPECT_FALSE(p.Risky);
    EXPECT_TRUE(tmpEmpty());
  }
  // Each job logs its print risks and its print estimate.
  EXPECT_EQ(lines.count("Print risks: no islands; largest area "), 3);
  EXPECT_EQ(lines.count("Print estimate: "), 3);
  Progress p = progress();
  EXPECT_EQ(p["running"], "0");
  EXPECT_EQ(p["layerCount"], "30");
  // The number of the layer that finished last; workers finish out of order.
  EXPECT_GE(std::stoll(p["layerID"]), 25);
  EXPECT_LE(std::stoll(p["layerID"]), 30);
}

// Every failure keeps its status (callers that look at the status alone still work) and says its
// cause in words, in the reply's "message" and in the progress until the next job.
TEST_F(SliceRequests, FailuresAnswer500AndSayWhy) {
  const std::string stl = model("vase.stl", vase());
  const std::string wide = model("wide.stl", meshgen::Box(30, 8, 1));  // the display is 20 x 20 mm
  struct Case {
    std::string what, profile, file;
    bool uploadFails;
    std::string message;
  } cases[] = {
      {"unknown profile", "99", stl, false, "the printer printer.test:8080 has no profile 99"},
      {"profile not a number", "five", stl, false,
       "the profile \"five\" is not a profile identifier (a whole number)"},
      {"missing model", "5", path("missing.stl"), false,
       "cannot read the model: open " + path("missing.stl") + ": No such file or directory"},
      {"model wider than the display", "5", wide, false,
       "the model (30 x 8 mm) does not fit on the display (20 x 20 mm, 200 x 200 pixels)"},
      {"upload refused", "5", stl, true,
       "the printer printer.test:8080 refused the plate: printer answered 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    printer_->uploadFails = c.uploadFails;
    auto r = post("/slice", {{"printer", "printer.test:8080"}, {"profile", c.profile}, {"stl", c.file}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    std::map<std::string, std::string> reply;
    ASSERT_FALSE(setting::FromJSON(r->body, reply)) << r->body;
    EXPECT_NE(reply["message"].find(c.message), std::string::npos) << reply["message"];
    EXPECT_EQ(printer_->count(), 0u);
    EXPECT_TRUE(tmpEmpty());
    Progress p = progress();
    EXPECT_EQ(p["running"], "0");
    EXPECT_EQ(p["state"], "failed");
    EXPECT_EQ(p["message"], reply["message"]);
  }
  // The next job that succeeds clears the words.
  printer_->uploadFails = false;
  ASSERT_EQ(post("/slice", {{"printer", "p:1"}, {"profile", "5"}, {"stl", stl}})->status, 200);
  EXPECT_EQ(progress()["state"], "sent");
  EXPECT_EQ(progress()["message"], "");
}

// The progress names the step the job is in; held at each one, a second slicing request on either
// route is refused with 409, and the progress never passes 100 %.
TEST_F(SliceRequests, SecondSliceDuringAJobIsRefused) {
  const std::string stl = model("vase.stl", vase());  // 600 layers of 20 µm
  testkit::StepHold hold({"preparing", "slicing", "packing", "uploading", "sent"});
  auto first = std::async(std::launch::async, [&] {
    return post("/slice", {{"printer", "p:1"}, {"profile", "7"}, {"stl", stl}, {"name", "first"}});
  });
  struct Step {
    const char* name;
    const char* layerID;  // nullptr: not looked at
    const char* percentage;
  } steps[] = {{"preparing", nullptr, nullptr},
               {"slicing", "0", "0"},  // the plate folder is made, no layer yet
               {"packing", "600", "100"},
               {"uploading", "600", "100"},
               {"sent", "600", "100"}};
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    ASSERT_TRUE(hold.Reached(st.name));
    Progress p = progress();
    EXPECT_EQ(p["state"], st.name);
    EXPECT_EQ(p["message"], "");
    if (st.layerID) {
      EXPECT_EQ(p["layerID"], st.layerID);
      EXPECT_EQ(p["percentage"], st.percentage);
      EXPECT_EQ(p["layerCount"], std::string(st.layerID) == "0" ? "0" : "600");
    }
    for (const char* route : {"/slice", "/advanced-slice"}) {
      auto r = post(route, {{"printer", "p:1"}, {"profile", "5"}, {"stl", stl}, {"count", "1"}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 409) << route;
      EXPECT_EQ(r->body, "{\"message\":\"A slicing job is already running\"}\n");
    }
    hold.Release();
    // Between the holds the job runs: whatever the progress says, it never passes 100 %.
    if (std::string(st.name) == "slicing") {
      for (int i = 0; i < 50 && first.wait_for(0ms) != std::future_status::ready; ++i) {
        Progress now = progress();
        EXPECT_LE(std::stoll(now["percentage"]), 100);
      }
    }
  }
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(printer_->count(), 1u);
  EXPECT_EQ(printer_->last().name, "first");
  const std::string unpacked = path("unpacked");
  EXPECT_EQ(testkit::unpackArchive(printer_->last().archive, unpacked).size(), 602u);
  testkit::expectPlate(unpacked, vase(), 600, 0.02, 0.1);
  EXPECT_EQ(progress()["running"], "0");
  EXPECT_EQ(progress()["state"], "sent");
  EXPECT_TRUE(tmpEmpty());
}

// A client that leaves stops its job, wherever the job is, and nothing reaches the printer: the job
// looks at the client before slicing, before packing and before the upload, whatever it speaks
// (HTTP/1.0 clients get no interim replies) and however early it leaves. One that leaves only after
// the upload finds its plate sent.
TEST_F(SliceRequests, ClientThatLeavesStopsTheJob) {
  const std::string stl = model("vase.stl", vase());  // 600 layers of 20 µm
  struct Case {
    const char* leavesAt;  // the step the job is held at when the client closes; "" right after sending
    const char* version;
    const char* state;
  } cases[] = {
      {"", "HTTP/1.1", "stopped"},          {"", "HTTP/1.0", "stopped"},
      {"preparing", "HTTP/1.1", "stopped"}, {"slicing", "HTTP/1.1", "stopped"},
      {"slicing", "HTTP/1.0", "stopped"},   {"packing", "HTTP/1.1", "stopped"},
      {"packing", "HTTP/1.0", "stopped"},   {"uploading", "HTTP/1.1", "stopped"},
      {"uploading", "HTTP/1.0", "stopped"}, {"sent", "HTTP/1.1", "sent"},
  };
  size_t uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leavesAt) + " " + c.version);
    std::optional<testkit::StepHold> hold;
    hold.emplace(*c.leavesAt ? std::set<std::string>{c.leavesAt} : std::set<std::string>{});
    Raw conn(server_.BoundPort());
    ASSERT_GE(conn.fd, 0);
    std::string req = formRequest("/slice", server_.BoundPort(), "printer=p%3A1&profile=7&stl=" + stl);
    req.replace(req.find("HTTP/1.1"), 8, c.version);
    ASSERT_TRUE(conn.Send(req));
    if (*c.leavesAt) {
      ASSERT_TRUE(hold->Reached(c.leavesAt));
    }
    conn.Close();
    hold->Release();
    // This job's end: it has started, and then its state is a final one.
    for (int i = 0; i < 3000 && hold->Passed().empty(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(hold->Passed().empty());
    Progress p = progress();
    for (int i = 0; i < 3000 && p["state"] != "stopped" && p["state"] != "sent" && p["state"] != "failed";
         ++i) {
      std::this_thread::sleep_for(20ms);
      p = progress();
    }
    EXPECT_EQ(p["state"], c.state);
    EXPECT_EQ(p["message"], std::string(c.state) == "sent"
                                ? ""
                                : "Slicing was stopped: the client has gone; nothing was sent");
    // Stopped before its layers, it made none of them. (A client that closes right after sending may
    // do so while the layers are made: the job stops at one of its next layers then.)
    const std::string at = c.leavesAt;
    if (at == "preparing" || at == "slicing") {
      EXPECT_EQ(p["layerID"], "0");
    }
    // Its request ends; until then a new one is refused with 409.
    auto r = post("/slice", {{"printer", "p:1"}, {"profile", "99"}, {"stl", stl}});
    for (int i = 0; i < 3000 && r && r->status == 409; ++i) {
      std::this_thread::sleep_for(20ms);
      r = post("/slice", {{"printer", "p:1"}, {"profile", "99"}, {"stl", stl}});
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);  // the unknown profile: the slot was free
    hold.reset();
    if (std::string(c.state) == "sent") ++uploads;
    EXPECT_EQ(printer_->count(), uploads);
    EXPECT_TRUE(tmpEmpty());
  }
}

// The models' islands, found while each is sliced, become the advanced plate's OverHangs; every
// job's summary is logged, and the plate's.
TEST_F(SliceRequests, AdvancedPlateCarriesTheIslandsOfEveryModel) {
  testkit::LogLines lines;
  auto ball = meshgen::RiskShape("ball-over-cube");  // 100 µm layers: the ball starts at layer 151
  ASSERT_TRUE(ball.ok());
  meshgen::Mesh bridge;  // a post, and a slab floating from 8 mm: an island at layer 81
  bridge.AddBox(-6, -2, 0, -2, 2, 6);
  bridge.AddBox(0, -2, 8, 6, 2, 9);
  auto r = post("/advanced-slice", {{"printer", "p:1"},
                                    {"count", "2"},
                                    {"stls_1", model("ball.stl", ball.value)},
                                    {"profiles_1", "12"},
                                    {"stls_2", model("bridge.stl", bridge)},
                                    {"profiles_2", "8"},
                                    {"name", "Hanging"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const std::string unpacked = path("unpacked");
  testkit::unpackArchive(printer_->last().archive, unpacked);
  plate::PlateStruct p;
  ASSERT_FALSE(setting::Load(unpacked + "/plate.json", p));
  EXPECT_EQ(p.OverHangs, (std::vector<int64_t>{81, 151}));
  EXPECT_TRUE(p.Risky);
  EXPECT_EQ(lines.count("Print risks: 1 island at layer 151;"), 1);
  EXPECT_EQ(lines.count("Print risks: 1 island at layer 81;"), 1);
  EXPECT_EQ(lines.count("Print risks of the advanced plate: 2 islands starting at layers 81, 151;"), 1);
}

// The optional form fields for supports and drain holes: with "supports" the islands the plain plate
// has are gone and the log says what the supports made; an advanced plate supports every model; a
// field that is not a yes or no, a number, or sizes that cannot be made refuse the request with 400
// before anything is sliced.
TEST_F(SliceRequests, SupportsAndDrainHolesFromTheForm) {
  testkit::LogLines lines;
  auto ball = meshgen::RiskShape("ball-over-cube");
  ASSERT_TRUE(ball.ok());
  const std::string stl = model("ball.stl", ball.value);
  auto r = post("/slice", {{"printer", "p:1"},
                           {"profile", "5"},
                           {"stl", stl},
                           {"supports", "1"},
                           {"supportDensity", "1.5"},
                           {"elevationMm", "4"},
                           {"drainHoles", "yes"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_EQ(printer_->count(), 1u);
  const std::string unpacked = path("unpacked");
  testkit::unpackArchive(printer_->last().archive, unpacked);
  plate::PlateStruct p;
  ASSERT_FALSE(setting::Load(unpacked + "/plate.json", p));
  EXPECT_TRUE(p.OverHangs.empty());
  EXPECT_FALSE(p.Risky);
  EXPECT_NEAR(p.Zmax, 25 + 4, 1e-4);  // raised by the elevation asked for
  EXPECT_EQ(lines.count("Supports and drain holes: no islands;"), 1);
  EXPECT_EQ(lines.count("no drain holes needed"), 1);
  ASSERT_TRUE(slicer::sliceEngine.LastRisk);
  EXPECT_TRUE(slicer::sliceEngine.LastRisk->Supports.Enabled);
  EXPECT_EQ(slicer::sliceEngine.LastRisk->Supports.ElevationMM, 4);

  // Models of an advanced plate keep their place about the display's middle: a small one.
  meshgen::Mesh small;
  small.AddBox(-3, -3, 0, 3, 3, 3);
  small.AddSphere(0, 0, 7, 2, 16, 24);
  const std::string floating = model("small.stl", small);
  auto two = post("/advanced-slice", {{"printer", "p:1"},
                                      {"count", "2"},
                                      {"stls_1", floating},
                                      {"profiles_1", "12"},
                                      {"stls_2", floating},
                                      {"profiles_2", "8"},
                                      {"supports", "on"}});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->status, 200);
  EXPECT_EQ(lines.count("Print risks of the advanced plate: no islands;"), 1);

  // The application's own points (the cube on the plate, the ball held by one point under it): the
  // point off the model is not this model's and is left out.
  auto given = post("/slice", {{"printer", "p:1"},
                               {"profile", "5"},
                               {"stl", stl},
                               {"supports", "1"},
                               {"elevationMm", "0"},
                               {"supportPoints", R"([{"x_mm": 5, "y_mm": 5, "z_mm": 15},
                                                     {"x_mm": 80, "y_mm": 5, "z_mm": 15}])"}});
  ASSERT_TRUE(given);
  ASSERT_EQ(given->status, 200);
  ASSERT_TRUE(slicer::sliceEngine.LastRisk);
  EXPECT_EQ(slicer::sliceEngine.LastRisk->Islands.Count, 0);
  EXPECT_EQ(slicer::sliceEngine.LastRisk->Supports.Points, 1);
  EXPECT_EQ(slicer::sliceEngine.LastRisk->Supports.Unreached, 0);

  struct Bad {
    const char* key;
    const char* value;
    const char* says;
  } bad[] = {{"supports", "maybe", "supports"},
             {"drainHoles", "2", "drainHoles"},
             {"supportDensity", "dense", "supportDensity"},
             {"supportTipMm", "nan", "supportTipMm"},
             {"elevationMm", "1", "elevation"},
             {"supportDensity", "0", "density"},
             {"supportPoints", R"([{"x_mm": 5, "y_mm": 5, "z_mm": 15}])", "supportPoints"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.key) + "=" + b.value);
    for (const char* route : {"/slice", "/advanced-slice"}) {
      auto no = post(route, {{"printer", "p:1"},
                             {"profile", "5"},
                             {"stl", stl},
                             {"count", "1"},
                             {"stls_1", stl},
                             {"profiles_1", "5"},
                             {b.key, b.value}});
      ASSERT_TRUE(no);
      EXPECT_EQ(no->status, 400);
      EXPECT_NE(no->body.find(b.says), std::string::npos) << no->body;
    }
  }
  auto garbled = post("/slice", {{"printer", "p:1"},
                                 {"profile", "5"},
                                 {"stl", stl},
                                 {"supports", "1"},
                                 {"supportPoints", R"([{"x_mm": "five"}])"}});
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->status, 400);
  EXPECT_NE(garbled->body.find("supportPoints"), std::string::npos) << garbled->body;
  EXPECT_EQ(printer_->count(), 3u);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SliceRequests, AdvancedPlateCombinesByCureTime) {
  // Profile 8: grey, 8 s; profile 12: white, 12 s; 100 µm layers: 100 and 60 layers.
  const std::string tall = model("tall.stl", meshgen::Vase(10, 48, 10));
  const std::string low = model("low.stl", meshgen::Vase(6, 48, 6));
  auto r = post("/advanced-slice", {{"printer", "p:1"},
                                    {"count", "2"},
                                    {"stls_1", tall},
                                    {"profiles_1", "8"},
                                    {"stls_2", low},
                                    {"profiles_2", "12"},
                                    {"name", "Two resins"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_EQ(printer_->count(), 1u);
  auto up = printer_->last();
  EXPECT_EQ(up.name, "Two resins");
  EXPECT_EQ(up.profile, "");  // no "profile" in the request: sent empty
  const std::string unpacked = path("unpacked");
  std::set<std::string> names = testkit::unpackArchive(up.archive, unpacked);
  for (int L = 1; L <= 100; ++L) {
    ASSERT_TRUE(names.count(std::to_string(L) + ".png")) << L;
    ASSERT_EQ(names.count(std::to_string(L) + "-1.png"), L <= 60 ? 1u : 0u) << L;
  }
  EXPECT_EQ(names.size(), 161u);  // and plate.json
  plate::PlateStruct p;
  ASSERT_FALSE(setting::Load(unpacked + "/plate.json", p));
  EXPECT_EQ(p.LayersCount, 100);
  EXPECT_EQ(p.CureTimes, (std::vector<double>{8, 4}));
  EXPECT_EQ(p.ProfileID, 8);  // the first model's profile
  EXPECT_EQ(p.Path, "Advanced Plate 100");
  // Layer 30: the 12 s model alone in "-1", both in the plain image, the brighter pixel winning.
  auto both = grey(unpacked + "/30.png"), longer = grey(unpacked + "/30-1.png");
  ASSERT_EQ(both.size(), longer.size());
  size_t white = 0, greyOnly = 0;
  for (size_t i = 0; i < both.size(); ++i) {
    ASSERT_GE(both[i], longer[i]) << i;
    white += longer[i] == 255;
    greyOnly += both[i] == 0x80 && longer[i] == 0;
  }
  EXPECT_GT(white, 100u);
  EXPECT_GT(greyOnly, 0u);
  // Layer 80: the 8 s model only, grey.
  for (uint8_t v : grey(unpacked + "/80.png")) ASSERT_LE(v, 0x80);
  EXPECT_TRUE(plate::Plates.List.empty());  // the model plates do not stay in the plate list
  EXPECT_TRUE(tmpEmpty());

  // A model that cannot be sliced stops the whole request; nothing is uploaded or left.
  const size_t before = printer_->count();
  auto bad = post("/advanced-slice", {{"printer", "p:1"},
                                      {"count", "2"},
                                      {"stls_1", tall},
                                      {"profiles_1", "8"},
                                      {"stls_2", path("missing.stl")},
                                      {"profiles_2", "12"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(printer_->count(), before);
  EXPECT_TRUE(plate::Plates.List.empty());
  EXPECT_TRUE(tmpEmpty());
}

// An advanced plate without models would reach the printer without layers: a "count" that is not a
// number of at least 1 is refused (400) before the printer is asked for anything.
TEST_F(SliceRequests, AdvancedSliceWithoutModelsIsRefused) {
  const std::string stl = model("vase.stl", vase());
  for (const char* count : {"0", "-1", "none", ""}) {
    SCOPED_TRACE(std::string("count \"") + count + "\"");
    auto r = post(
        "/advanced-slice",
        {{"printer", "p:1"}, {"count", count}, {"profile", "12"}, {"stls_1", stl}, {"profiles_1", "12"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("the plate has no models"), std::string::npos) << r->body;
    EXPECT_EQ(printer_->fetches(), 0);
    EXPECT_EQ(printer_->count(), 0u);
    EXPECT_EQ(progress()["state"], "failed");
    EXPECT_TRUE(tmpEmpty());
  }
}

// The lit pixels' bounding box of a layer image: first and last column, first and last row.
struct LitBox {
  int64_t x0 = -1, x1 = -1, y0 = -1, y1 = -1;
};
LitBox litBox(const std::string& png) {
  std::string bytes = testkit::readFile(png);
  auto img = renderer::png::Decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(img.ok()) << png;
  LitBox b;
  const int step = renderer::image::BytesPerPixel(img.value.model);
  for (int64_t y = 0; y < img.value.height; ++y) {
    for (int64_t x = 0; x < img.value.width; ++x) {
      if (img.value.row(y)[x * step] < 128) continue;
      if (b.x0 < 0 || x < b.x0) b.x0 = x;
      if (x > b.x1) b.x1 = x;
      if (b.y0 < 0) b.y0 = y;
      b.y1 = y;
    }
  }
  return b;
}

// "position" "keep" places a model at its own X/Y with the model's origin at the display's centre
// (the plate's centre): the lit pixels move with the model. Without it (or with any other value) a
// model is centred; an advanced plate always keeps the models' places. A model kept where it does not
// fit is refused with the sizes in words.
TEST_F(SliceRequests, PositionKeepPlacesModelsAtTheirCoordinates) {
  // 4 x 4 mm at X 3…7, Y -6…-2; the display: 200 x 200 pixels of 100 µm, rows counted downwards.
  meshgen::Mesh off;
  off.AddBox(3, -6, 0, 7, -2, 0.8);
  const std::string stl = model("off.stl", off);
  struct Case {
    const char* route;
    const char* position;  // nullptr: no field
    int64_t x0, y0;        // the lit box's top-left pixel
  } cases[] = {
      {"/slice", nullptr, 80, 80},
      {"/slice", "", 80, 80},
      {"/slice", "centre", 80, 80},
      {"/slice", "keep", 130, 120},
      {"/advanced-slice", nullptr, 130, 120},
      {"/advanced-slice", "keep", 130, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " position " + (c.position ? c.position : "(none)"));
    httplib::Params form{{"printer", "p:1"}, {"profile", "12"}, {"stl", stl},
                         {"count", "1"},     {"stls_1", stl},   {"profiles_1", "12"}};
    if (c.position) form.emplace("position", c.position);
    const size_t before = printer_->count();
    auto r = post(c.route, form);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_EQ(printer_->count(), before + 1);
    const std::string unpacked = path("unpacked" + std::to_string(before));
    testkit::unpackArchive(printer_->last().archive, unpacked);
    const LitBox b = litBox(unpacked + "/4.png");
    EXPECT_NEAR(b.x0, c.x0, 1);
    EXPECT_NEAR(b.x1, c.x0 + 39, 1);
    EXPECT_NEAR(b.y0, c.y0, 1);
    EXPECT_NEAR(b.y1, c.y0 + 39, 1);
  }
  // 4 mm wide at X 15…19: centred it fits, kept in place it lies past the display's edge (10 mm).
  meshgen::Mesh far;
  far.AddBox(15, -2, 0, 19, 2, 0.8);
  const std::string farSTL = model("far.stl", far);
  auto centred = post("/slice", {{"printer", "p:1"}, {"profile", "12"}, {"stl", farSTL}});
  ASSERT_TRUE(centred);
  EXPECT_EQ(centred->status, 200);
  const size_t before = printer_->count();
  auto kept = post("/slice", {{"printer", "p:1"}, {"profile", "12"}, {"stl", farSTL}, {"position", "keep"}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 500);
  EXPECT_NE(
      kept->body.find("the model (4 x 4 mm) does not fit on the display (20 x 20 mm, 200 x 200 pixels)"),
      std::string::npos)
      << kept->body;
  EXPECT_NE(kept->body.find("where it is placed"), std::string::npos) << kept->body;
  EXPECT_EQ(printer_->count(), before);
  EXPECT_TRUE(tmpEmpty());
}

// A printer's web host on 127.0.0.1 that answers every request with a long body it sends a byte at a
// time, one every 100 ms, for as long as the connection lasts.
class TricklingPrinter {
 public:
  TricklingPrinter() {
    listener_ = qv::test::ListenLoopback(port_);
    if (listener_ < 0) return;
    accepting_ = std::thread([this] { accept(); });
  }
  ~TricklingPrinter() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    for (auto& t : sending_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests answered so far.
  int Requests() const { return requests_; }

 private:
  void accept() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      sending_.emplace_back([this, fd] { trickle(fd); });
    }
  }
  void trickle(int fd) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (open && !stop_) {
      std::this_thread::sleep_for(100ms);
      open = ::send(fd, " ", 1, MSG_NOSIGNAL) == 1;
    }
    ::close(fd);
  }

  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accepting_;
  std::vector<std::thread> sending_;  // touched by the accepting thread only until it is joined
};

// A printer that trickles its settings would hold the one slicing slot for ever: the job's fetches
// end when its client leaves, and otherwise when its time for the printer's records is up, with the
// cause in words.
TEST_F(SliceRequests, PrinterThatTricklesItsSettingsLetsTheSlotGo) {
  TricklingPrinter printer;
  ASSERT_FALSE(printer.Address().ends_with(":0"));
  agent::PrinterClient().getMachine = [](const std::string& address, const agent::Deadline& d) {
    return agent::getMachine(address, d);
  };
  const std::string stl = model("vase.stl", vase());
  const std::string body = "printer=" + printer.Address() + "&profile=5&stl=" + stl;
  // The client leaves while the settings trickle in: the job stops and the next request is served.
  {
    Raw conn(server_.BoundPort());
    ASSERT_TRUE(conn.Send(formRequest("/slice", server_.BoundPort(), body)));
    for (int i = 0; i < 3000 && printer.Requests() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(printer.Requests(), 1);
    conn.Close();
  }
  int status = 409;
  for (int i = 0; i < 3000 && status == 409; ++i) {
    // No printer listens on port 1: this request fails at once, once it is let in.
    auto r = post("/slice", {{"printer", "127.0.0.1:1"}, {"profile", "5"}, {"stl", stl}});
    ASSERT_TRUE(r);
    status = r->status;
    if (status == 409) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 500) << "the slot stayed taken";
  // The client waits: the job's time for the printer's records ends it.
  const agent::ClientTimeouts saved = agent::PrinterTimeouts;
  agent::PrinterTimeouts.Prepare = 1500ms;
  auto r = post("/slice", {{"printer", printer.Address()}, {"profile", "5"}, {"stl", stl}});
  agent::PrinterTimeouts = saved;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(
      r->body.find("the printer " + printer.Address() + " did not answer for its settings (machine.json)"),
      std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find("the printer did not send it in time (a job allows 1.5 s"), std::string::npos)
      << r->body;
  EXPECT_EQ(printer_->count(), 0u);
  EXPECT_TRUE(tmpEmpty());
}

// A finished job reports its last layer and 100 %, whichever worker finished last.
TEST_F(SliceRequests, FinishedJobReportsItsLastLayer) {
  const std::string stl = model("vase.stl", vase());
  const std::string obj = model("vase.obj", vase());
  struct Case {
    std::string file, format, profile, layers;
  } cases[] = {
      {stl, "", "5", "30"}, {obj, "obj", "5", "30"}, {stl, "", "8", "120"}, {obj, "obj", "8", "120"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " with profile " + c.profile);
    auto r =
        post("/slice", {{"printer", "p:1"}, {"profile", c.profile}, {"stl", c.file}, {"format", c.format}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    Progress p = progress();
    EXPECT_EQ(p["running"], "0");
    EXPECT_EQ(p["layerCount"], c.layers);
    EXPECT_EQ(p["layerID"], c.layers);
    EXPECT_EQ(p["percentage"], "100");
  }
}

// The agent slices from the build plate (z = 0), whatever the model's lowest point: the progress, the
// plate record, info.json and the images count the same layers, from the plate to the model's top,
// and the printer's own check accepts every archive, advanced plates too. Tops that binary floating
// point cannot hold (4.35 mm), a top a few millionths below a whole layer, a fraction above a half.
TEST_F(SliceRequests, LayerCountIsTheLayersWritten) {
  struct Case {
    float bottom, top;
    std::string profile;  // 13: 50 microns, 7: 20 microns, 8: 100 microns
    int64_t layers;
  } cases[] = {
      {1, 4.35f, "13", 87},   {1, 4.35f, "7", 217},   {2, 49.999996f, "13", 1000},
      {0.5f, 4.37f, "8", 44}, {0, 12.15f, "13", 243},
  };
  auto expectArchive = [&](const std::string& archive, int64_t n) {
    const auto check = tools::sim::CheckPlate(archive, 200, 200);
    EXPECT_TRUE(check.Valid) << check.Problem;
    EXPECT_EQ(check.Images, n);
    const std::string unpacked = path("unpacked");
    fs::remove_all(unpacked);
    testkit::unpackArchive(archive, unpacked);
    plate::PlateStruct p;
    ASSERT_FALSE(setting::Load(unpacked + "/plate.json", p));
    EXPECT_EQ(p.LayersCount, n);
    std::vector<base::LayerInfo> info;
    if (fs::exists(unpacked + "/info.json")) {
      ASSERT_FALSE(setting::Load(unpacked + "/info.json", info));
      EXPECT_EQ(static_cast<int64_t>(info.size()), n);
    }
  };
  std::vector<std::string> models;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bottom) + " to " + std::to_string(c.top) + " mm, profile " + c.profile);
    meshgen::Mesh box;
    box.AddBox(0, 0, c.bottom, 10, 10, c.top);
    models.push_back(model("box" + std::to_string(models.size()) + ".stl", box));
    auto r = post("/slice", {{"printer", "p:1"}, {"profile", c.profile}, {"stl", models.back()}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    Progress p = progress();
    EXPECT_EQ(p["layerCount"], std::to_string(c.layers));
    EXPECT_EQ(p["layerID"], std::to_string(c.layers));
    expectArchive(printer_->last().archive, c.layers);
  }
  // An advanced plate is as tall as its tallest model.
  auto r = post("/advanced-slice", {{"printer", "p:1"},
                                    {"count", "2"},
                                    {"stls_1", models[0]},
                                    {"profiles_1", "13"},
                                    {"stls_2", models[4]},
                                    {"profiles_2", "13"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  expectArchive(printer_->last().archive, 243);
  EXPECT_TRUE(tmpEmpty());
}

// A model path that names a FIFO (or anything but a regular file) is refused at once: the job never
// waits on opening it, and the next request is served.
TEST_F(SliceRequests, ModelThatIsNotARegularFileIsRefused) {
  const std::string fifo = path("model.stl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Should the agent wait for a writer, one comes after the client has given up (so the test fails
  // instead of hanging).
  std::atomic<bool> answered{false};
  std::thread guard([&] {
    for (int i = 0; i < 400 && !answered; ++i) std::this_thread::sleep_for(100ms);
    if (!answered) ::close(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  });
  httplib::Client c = client();
  c.set_read_timeout(20, 0);
  auto r = c.Post("/slice", httplib::Params{{"printer", "p:1"}, {"profile", "5"}, {"stl", fifo}});
  answered = true;
  guard.join();
  ASSERT_TRUE(r) << "no reply: the agent waits on the FIFO";
  EXPECT_EQ(r->status, 500);
  for (const std::string& other : {dir_.string(), std::string("/dev/null")}) {
    auto again = post("/slice", {{"printer", "p:1"}, {"profile", "5"}, {"stl", other}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 500) << other;
  }
  auto ok = post("/slice", {{"printer", "p:1"}, {"profile", "5"}, {"stl", model("vase.stl", vase())}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(tmpEmpty());
}

// A printer claiming a display larger than a layer may be (2^28 pixels) is refused before anything
// is fetched or allocated for it.
TEST_F(SliceRequests, HugeDisplayIsRefused) {
  const std::string flat = model("flat.stl", meshgen::Box(4, 4, 0.4));
  struct Case {
    int64_t width, height;
    int status;
  } cases[] = {{16385, 16384, 500}, {60000, 60000, 500}, {-200, 200, 500}, {200, 200, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    printer_->width = c.width;
    printer_->height = c.height;
    printer_->maskFetches = 0;
    testing::internal::CaptureStdout();
    auto r = post("/slice", {{"printer", "p:1"}, {"profile", "9"}, {"stl", flat}});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 500) {
      EXPECT_NE(out.find("Error processing file: printer p:1: the display"), std::string::npos) << out;
      EXPECT_EQ(printer_->maskFetches, 0);
    }
    EXPECT_TRUE(tmpEmpty());
  }
}

// A mask file that happens to lie in the agent's working folder is never applied: when the printer's
// own mask cannot be fetched, the job slices without a mask and says so.
TEST_F(SliceRequests, FailedMaskDownloadSlicesWithoutAMask) {
  const fs::path work = dir_ / "work";
  fs::create_directories(work / "public/plates");
  renderer::image::Image black = renderer::image::New(renderer::image::Model::RGBA, 200, 200);
  for (size_t i = 3; i < black.pix.size(); i += 4) black.pix[i] = 255;
  ASSERT_FALSE(renderer::img::SavePNG((work / "public/plates/mask.png").string(), black));
  const std::string stl = model("vase.stl", vase());
  const fs::path before = fs::current_path();
  fs::current_path(work);
  testkit::LogLines lines;
  auto r = post("/slice", {{"printer", "p:1"}, {"profile", "9"}, {"stl", stl}});
  fs::current_path(before);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(printer_->maskFetches, 1);
  EXPECT_TRUE(lines.has("The printer's light mask could not be used; slicing without a mask"));
  EXPECT_FALSE(lines.has("public/plates/mask.png"));
  const std::string unpacked = path("unpacked");
  testkit::unpackArchive(printer_->last().archive, unpacked);
  testkit::expectPlate(unpacked, vase(), 30, 0.4, 0.1);  // lit as the model, not darkened
}

// An advanced plate has one layer height and one pixel size, those of its profile (here the first
// model's, 100 µm layers and pixels): a 5 mm model and a 3 mm model end at layers 50 and 30, each
// with its own cure time, whatever their own profiles' layers and pixels.
TEST_F(SliceRequests, AdvancedPlateSlicesEveryModelAtThePlatesResolution) {
  const std::string tall = model("tall.stl", meshgen::Box(8, 8, 5));
  const std::string low = model("low.stl", meshgen::Box(6, 6, 3));
  struct Case {
    const char* what;
    const char* lowProfile;
  } cases[] = {{"finer layers", "13"}, {"smaller pixels", "14"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogLines lines;
    const size_t before = printer_->count();
    auto r = post("/advanced-slice", {{"printer", "p:1"},
                                      {"count", "2"},
                                      {"stls_1", tall},
                                      {"profiles_1", "8"},
                                      {"stls_2", low},
                                      {"profiles_2", c.lowProfile}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(printer_->count(), before + 1);
    EXPECT_TRUE(
        lines.has("Model 2 of profile " + std::string(c.lowProfile) + " is sliced with the layers of 100"));
    const std::string unpacked = path(std::string("unpacked-") + c.lowProfile);
    std::set<std::string> names = testkit::unpackArchive(printer_->last().archive, unpacked);
    plate::PlateStruct p;
    ASSERT_FALSE(setting::Load(unpacked + "/plate.json", p));
    EXPECT_EQ(p.LayersCount, 50);
    EXPECT_EQ(p.CureTimes, (std::vector<double>{8, 4}));
    for (int L = 1; L <= 52; ++L) {
      EXPECT_EQ(names.count(std::to_string(L) + ".png"), L <= 50 ? 1u : 0u) << L;
      EXPECT_EQ(names.count(std::to_string(L) + "-1.png"), L <= 30 ? 1u : 0u) << L;
    }
    // The 3 mm model alone, at the plate's 100 µm pixels: 6 × 6 mm is 3600 pixels.
    size_t lit = 0;
    for (uint8_t v : grey(unpacked + "/15-1.png")) lit += v >= 128;
    EXPECT_NEAR(static_cast<double>(lit), 3600, 150);
  }
}

// The cure times come from the printer's profile list: when it cannot be read, lacks a model's
// profile or gives a model no cure time, the request fails naming the cause, and nothing is sliced
// or uploaded.
TEST_F(SliceRequests, AdvancedPlateNeedsEveryProfile) {
  const std::string stl = model("vase.stl", vase());
  struct Case {
    const char* what;
    bool listFails;
    const char* second;
    const char* printed;
  } cases[] = {
      {"the list cannot be read", true, "12", "the printer's profiles could not be read: "},
      {"a profile not in the list", false, "99", "profile 99 of model 2 is not among the printer's profiles"},
      {"a profile without a cure time", false, "16",
       "profile 16 of model 2 has no cure time (its CureTime is 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    printer_->profileListFails = c.listFails;
    testkit::LogLines lines;
    testing::internal::CaptureStdout();
    auto r = post("/advanced-slice", {{"printer", "p:1"},
                                      {"count", "2"},
                                      {"stls_1", stl},
                                      {"profiles_1", "8"},
                                      {"stls_2", stl},
                                      {"profiles_2", c.second}});
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_NE(out.find(std::string("Error processing file: ") + c.printed), std::string::npos) << out;
    EXPECT_EQ(printer_->count(), 0u);
    EXPECT_FALSE(lines.has("Local slicing has been started."));  // nothing was sliced
    EXPECT_TRUE(tmpEmpty());
  }
  printer_->profileListFails = false;
}

// A client that gives up while the plates are being combined gets nothing uploaded on its behalf.
TEST_F(SliceRequests, AdvancedSliceWhoseClientLeavesIsNotUploaded) {
  const std::string tall = model("tall.stl", meshgen::Vase(10, 48, 10));
  const std::string low = model("low.stl", meshgen::Vase(6, 48, 6));
  Raw conn(server_.BoundPort());
  ASSERT_GE(conn.fd, 0);
  // The client leaves as combining starts: combining may end first, but the plate is not packed.
  std::atomic<bool> left{false};
  mlog::Log.errSink = [&](const std::string& line) {
    if (line.find("Start generating advanced plate") == std::string::npos || left.exchange(true)) return;
    conn.Close();
  };
  ASSERT_TRUE(conn.Send(formRequest(
      "/advanced-slice", server_.BoundPort(),
      "printer=p%3A1&count=2&stls_1=" + tall + "&profiles_1=8&stls_2=" + low + "&profiles_2=12&name=gone")));
  // Wait until combining has started (before it, the request may not yet hold the job, and a request
  // sent then would not be refused as busy), then until the request has ended: another request is no
  // longer refused as busy.
  for (int i = 0; i < 3000 && !left; ++i) std::this_thread::sleep_for(20ms);
  Progress p = progress();
  for (int i = 0; i < 3000 && p["state"] != "stopped" && p["state"] != "sent"; ++i) {
    std::this_thread::sleep_for(20ms);
    p = progress();
  }
  EXPECT_EQ(p["state"], "stopped");
  int status = 409;
  for (int i = 0; i < 3000 && status == 409; ++i) {
    auto r = post("/slice", {{"printer", "p:1"}, {"profile", "99"}, {"stl", tall}});
    ASSERT_TRUE(r);
    status = r->status;
    if (status == 409) std::this_thread::sleep_for(20ms);
  }
  mlog::Log.errSink = [](const std::string&) {};
  EXPECT_TRUE(left);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(printer_->count(), 0u);
  EXPECT_TRUE(tmpEmpty());
}

// A client that has sent its whole request and closed its sending side (a half-close) still waits
// for the reply: the job runs to its end and the reply comes.
TEST_F(SliceRequests, HalfClosedClientGetsItsReply) {
  const std::string stl = model("vase.stl", vase());  // 600 layers of 20 µm
  Raw conn(server_.BoundPort());
  ASSERT_GE(conn.fd, 0);
  ASSERT_TRUE(
      conn.Send(formRequest("/slice", server_.BoundPort(), "printer=p%3A1&profile=7&name=half&stl=" + stl)));
  ASSERT_EQ(::shutdown(conn.fd, SHUT_WR), 0);
  timeval tv{300, 0};
  ::setsockopt(conn.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string reply = conn.ReadAll();
  EXPECT_EQ(Raw::FinalStatus(reply), 200) << reply;
  EXPECT_NE(reply.find("{\"message\":\"half was sent to p:1\",\"plate\":{"), std::string::npos) << reply;
  ASSERT_EQ(printer_->count(), 1u);
  EXPECT_EQ(printer_->last().name, "half");
  EXPECT_TRUE(tmpEmpty());
}

// A POST /slice without a body is an empty form: answered at once, 500 for the missing fields.
TEST_F(SliceRequests, BodylessSliceIsAnEmptyForm) {
  Raw conn(server_.BoundPort());
  ASSERT_TRUE(conn.Send("POST /slice HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.BoundPort()) +
                        "\r\nConnection: close\r\n\r\n"));
  const std::string reply = conn.ReadAll();
  EXPECT_EQ(Raw::FinalStatus(reply), 500) << reply;
  EXPECT_NE(reply.find("{\"message\":\"the profile \\\"\\\" is not a profile identifier"), std::string::npos)
      << reply;
  EXPECT_EQ(printer_->count(), 0u);
}

// The reply of an advanced plate tells the combined plate the printer received: its record, the
// union of the models' risk reports and no estimate (the models expose for their own times); with
// "keep" the sent archive stays, unlocked, with the bytes the printer received. A plate that is not
// sent keeps nothing.
TEST_F(SliceRequests, AdvancedReplyTellsTheCombinedPlate) {
  auto ball = meshgen::RiskShape("ball-over-cube");  // 100 µm layers: the ball starts at layer 151
  ASSERT_TRUE(ball.ok());
  meshgen::Mesh bridge;  // a post, and a slab floating from 8 mm: an island at layer 81
  bridge.AddBox(-6, -2, 0, -2, 2, 6);
  bridge.AddBox(0, -2, 8, 6, 2, 9);
  const httplib::Params form{{"printer", "p:1"},
                             {"count", "2"},
                             {"stls_1", model("ball.stl", ball.value)},
                             {"profiles_1", "12"},
                             {"stls_2", model("bridge.stl", bridge)},
                             {"profiles_2", "8"},
                             {"name", "Hanging"},
                             {"keep", "1"}};
  auto r = post("/advanced-slice", form);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  nlohmann::json reply = json(r->body);
  ASSERT_TRUE(reply.is_object()) << r->body;
  EXPECT_EQ(reply.value("message", ""), "Hanging was sent to p:1");
  EXPECT_EQ(reply["plate"], receivedRecord("unpacked"));
  EXPECT_EQ(reply["plate"]["OverHangs"], nlohmann::json({81, 151}));
  EXPECT_EQ(reply["risks"]["islands"]["layers"], nlohmann::json({81, 151}));
  EXPECT_EQ(reply["risks"]["islands"]["count"], 2);
  EXPECT_FALSE(reply.contains("estimate"));
  EXPECT_FALSE(reply["risks"].contains("estimate"));
  const std::string archive = reply.value("archive", "");
  EXPECT_EQ(fs::path(archive).parent_path(), testkit::PrivateFolderIn(dir_ / "tmp"));
  EXPECT_EQ(testkit::readFile(archive), testkit::readFile(printer_->last().archive));
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  fs::remove(archive);
  EXPECT_TRUE(tmpEmpty());

  printer_->uploadFails = true;
  for (const char* route : {"/slice", "/advanced-slice"}) {
    SCOPED_TRACE(route);
    httplib::Params failing = form;
    failing.emplace("stl", failing.find("stls_1")->second);
    failing.emplace("profile", "12");
    auto no = post(route, failing);
    ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 500);
    EXPECT_FALSE(json(no->body).contains("archive")) << no->body;
    EXPECT_TRUE(tmpEmpty());
  }
}

// "hollow" and "hollow_wall" hollow the plate as quorvex-slice's --hollow and --hollow-wall do: a
// shell takes resin out of a thick box and leaves a resin trap, a thinner wall takes more, a lattice
// less than a shell; "none" and no field slice the box solid with a profile that does not hollow;
// with one that does, no field leaves the profile's hollowing, "none" turns it off and a wall alone
// changes only its wall. An advanced plate hollows every model.
TEST_F(SliceRequests, HollowFieldsHollowThePlate) {
  meshgen::Mesh solid;  // about the display's middle, where an advanced plate places it
  solid.AddBox(-8, -8, 0, 8, 8, 8);
  const std::string box = model("box.stl", solid);  // 160 layers of 50 µm
  auto slice = [&](const std::string& profile, const httplib::Params& extra) {
    httplib::Params form{{"printer", "p:1"}, {"profile", profile}, {"stl", box}};
    form.insert(extra.begin(), extra.end());
    auto r = post("/slice", form);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    nlohmann::json reply = r ? json(r->body) : nlohmann::json();
    // The reply's record is the one the printer received.
    EXPECT_EQ(reply["plate"], receivedRecord("unpacked" + std::to_string(printer_->count())));
    return reply;
  };
  auto volume = [](const nlohmann::json& reply) {
    return reply.value(nlohmann::json::json_pointer("/plate/TotalSolidArea"), -1.0);
  };
  auto traps = [](const nlohmann::json& reply) {
    return reply.value(nlohmann::json::json_pointer("/risks/resin_traps/count"), int64_t{-1});
  };

  const nlohmann::json plain = slice("13", {});
  EXPECT_NEAR(volume(plain), 16 * 16 * 8 / 1000.0, 0.05);
  EXPECT_EQ(traps(plain), 0);
  EXPECT_EQ(volume(slice("13", {{"hollow", "none"}})), volume(plain));
  const nlohmann::json shell = slice("13", {{"hollow", "shell"}});  // a 40-pixel wall: 4 mm
  EXPECT_LT(volume(shell), volume(plain) - 0.2);
  EXPECT_GE(traps(shell), 1);
  const double thin = volume(slice("13", {{"hollow", "shell"}, {"hollow_wall", "10"}}));
  EXPECT_LT(thin, volume(shell) - 0.3);
  const double lattice = volume(slice("13", {{"hollow", "lattice"}, {"hollow_wall", "10"}}));
  EXPECT_GT(lattice, thin);
  EXPECT_LT(lattice, volume(plain));

  EXPECT_LT(volume(slice("15", {})), volume(plain) - 0.2);
  EXPECT_EQ(volume(slice("15", {{"hollow", "none"}})), volume(plain));
  EXPECT_EQ(volume(slice("15", {{"hollow_wall", "10"}})), thin);

  auto advanced = [&](const httplib::Params& extra) {
    httplib::Params form{{"printer", "p:1"}, {"count", "1"}, {"stls_1", box}, {"profiles_1", "13"}};
    form.insert(extra.begin(), extra.end());
    auto r = post("/advanced-slice", form);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no reply");
    return r ? json(r->body) : nlohmann::json();
  };
  EXPECT_EQ(traps(advanced({})), 0);
  EXPECT_GE(traps(advanced({{"hollow", "shell"}})), 1);
  EXPECT_TRUE(tmpEmpty());
}

// A hollowing or keep field the job cannot take is refused with 400 and says which field and what it
// takes, on both routes, before the printer is asked for anything.
TEST_F(SliceRequests, BadHollowAndKeepFieldsAreRefused) {
  const std::string stl = model("vase.stl", vase());
  struct Bad {
    const char* key;
    const char* value;
    const char* says;
  } bad[] = {{"hollow", "cube", "\"hollow\" must be none, lattice or shell, not \"cube\""},
             {"hollow", "Shell", "\"hollow\" must be none, lattice or shell"},
             {"hollow_wall", "0",
              "\"hollow_wall\" must be the wall in pixels, a whole number from 1 to 4096, not \"0\""},
             {"hollow_wall", "4097", "from 1 to 4096, not \"4097\""},
             {"hollow_wall", "-3", "from 1 to 4096"},
             {"hollow_wall", "12px", "not \"12px\""},
             {"hollow_wall", "1e3", "not \"1e3\""},
             {"hollow_wall", "99999999999999999999", "from 1 to 4096"},
             {"keep", "yes", "\"keep\" must be 1"},
             {"keep", "2", "\"keep\" must be 1"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(std::string(b.key) + "=" + b.value);
    for (const char* route : {"/slice", "/advanced-slice"}) {
      SCOPED_TRACE(route);
      const int fetches = printer_->fetches();
      auto r = post(route, {{"printer", "p:1"},
                            {"profile", "5"},
                            {"stl", stl},
                            {"count", "1"},
                            {"stls_1", stl},
                            {"profiles_1", "5"},
                            {b.key, b.value}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      const std::string message = json(r->body).value("message", "");
      EXPECT_NE(message.find(b.says), std::string::npos) << message;
      EXPECT_EQ(printer_->fetches(), fetches);
      Progress p = progress();
      EXPECT_EQ(p["state"], "failed");
      EXPECT_EQ(p["message"], message);
    }
  }
  EXPECT_EQ(printer_->count(), 0u);
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
