// The slicing requests inside the agent's HTTP server, against a stand-in printer: the whole request
// (fetch, slice, pack, upload), its failures, the one-job-at-a-time refusal, a client that leaves
// mid-job, and advanced plates.
#include "agent/slice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "agent/server.h"
#include "base/area.h"
#include "mlog/mlog.h"
#include "renderer/img/img.h"
#include "renderer/png/png.h"
#include "setting/record.h"
#include "tests/agent/loopback.h"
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
    profiles.back().IgnoreMask = 0;  // profile 9 applies the printer's mask
    agent::PrinterAccess& p = agent::PrinterClient();
    p.getMachine = [this](const std::string&) -> Result<machine::Configuration> {
      machine::Configuration c;
      c.ProjectorWidth = width;
      c.ProjectorHeight = height;
      c.XYRes = c.YRes = 100;
      c.PreviewGenerate = 1;
      return c;
    };
    p.getProfile = [this](const std::string&, int64_t id) -> Result<profile::Struct> {
      for (const auto& pr : profiles) {
        if (pr.ProfileID == id) return pr;
      }
      return Error("Profile not found ");
    };
    p.getProfiles = [this](const std::string&) -> Result<profile::ProfilesStruct> {
      if (profileListFails) return Error("Get \"http://p:1/json/db/profiles.json\": printer answered 503");
      return profiles;
    };
    p.getMask = [this](const std::string&, uint64_t) -> Result<std::vector<uint8_t>> {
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
  bool tmpEmpty() const { return fs::is_empty(dir_ / "tmp"); }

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
    EXPECT_EQ(r->body, "");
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

TEST_F(SliceRequests, FailuresAnswer500AndLeaveNothing) {
  const std::string stl = model("vase.stl", vase());
  struct Case {
    std::string what, profile, file;
    bool uploadFails;
  } cases[] = {
      {"unknown profile", "99", stl, false},
      {"profile not a number", "five", stl, false},
      {"missing model", "5", path("missing.stl"), false},
      {"upload refused", "5", stl, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    printer_->uploadFails = c.uploadFails;
    auto r = post("/slice", {{"printer", "printer.test:8080"}, {"profile", c.profile}, {"stl", c.file}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "{\"message\":\"Internal Server Error\"}\n");
    EXPECT_EQ(printer_->count(), 0u);
    EXPECT_TRUE(tmpEmpty());
    EXPECT_EQ(progress()["running"], "0");
  }
}

TEST_F(SliceRequests, SecondSliceDuringAJobIsRefused) {
  const std::string stl = model("vase.stl", vase());  // 600 layers of 20 µm
  auto first = std::async(std::launch::async, [&] {
    return post("/slice", {{"printer", "p:1"}, {"profile", "7"}, {"stl", stl}, {"name", "first"}});
  });
  // Poll as the bridge does while the job runs: running, rising layer numbers (the layer that
  // finished last: workers finish out of order), never above 100 %.
  int64_t firstLayer = -1, maxLayer = 0;
  bool sawRunning = false, refused = false;
  for (int i = 0; i < 3000 && first.wait_for(10ms) != std::future_status::ready; ++i) {
    Progress p = progress();
    if (p["running"] != "1") continue;
    sawRunning = true;
    const int64_t layer = std::stoll(p["layerID"]);
    if (firstLayer < 0) firstLayer = layer;
    maxLayer = std::max(maxLayer, layer);
    EXPECT_LE(std::stoll(p["percentage"]), 100);
    EXPECT_EQ(p["layerCount"], "600");
    if (!refused && layer > 0) {
      for (const char* route : {"/slice", "/advanced-slice"}) {
        auto r = post(route, {{"printer", "p:1"}, {"profile", "5"}, {"stl", stl}, {"count", "1"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 409) << route;
        EXPECT_EQ(r->body, "{\"message\":\"A slicing job is already running\"}\n");
      }
      refused = true;
    }
  }
  EXPECT_TRUE(sawRunning);
  EXPECT_TRUE(refused);
  EXPECT_GT(maxLayer, firstLayer + 100);
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(printer_->count(), 1u);
  EXPECT_EQ(printer_->last().name, "first");
  const std::string unpacked = path("unpacked");
  EXPECT_EQ(testkit::unpackArchive(printer_->last().archive, unpacked).size(), 602u);
  testkit::expectPlate(unpacked, vase(), 600, 0.02, 0.1);
  EXPECT_EQ(progress()["running"], "0");
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(SliceRequests, ClientThatLeavesStopsTheJob) {
  const std::string stl = model("vase.stl", vase());
  const std::string body = "printer=p%3A1&profile=7&stl=" + stl;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(server_.BoundPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "POST /slice HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.BoundPort()) +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    std::this_thread::sleep_for(10ms);
    running = progress()["running"] == "1";
  }
  ASSERT_TRUE(running);
  ::close(fd);
  // The job stops at one of its next layers, long before its 600 layers are done.
  auto stopped = std::chrono::steady_clock::now();
  while (progress()["running"] == "1" && std::chrono::steady_clock::now() - stopped < 60s) {
    std::this_thread::sleep_for(20ms);
  }
  Progress p = progress();
  EXPECT_EQ(p["running"], "0");
  EXPECT_LT(std::stoll(p["layerID"]), 600);
  // Nothing was uploaded and the next request is served. The stopped job's request may still be
  // removing its files when the progress already says it is not running; until it returns, a new
  // job is refused with 409 (under load that takes a moment), and no longer than that.
  auto r = post("/slice", {{"printer", "p:1"}, {"profile", "5"}, {"stl", stl}});
  for (auto until = std::chrono::steady_clock::now() + 10s;
       r && r->status == 409 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    r = post("/slice", {{"printer", "p:1"}, {"profile", "5"}, {"stl", stl}});
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(printer_->count(), 1u);
  EXPECT_TRUE(tmpEmpty());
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

  // "count" 0 (or not a number) still uploads an advanced plate, without models.
  for (const char* count : {"0", "none"}) {
    auto e = post("/advanced-slice", {{"printer", "p:1"}, {"count", count}, {"profile", "12"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, 200);
    auto empty = printer_->last();
    EXPECT_EQ(empty.profile, "12");
    const std::string folder = path(std::string("empty-") + count);
    EXPECT_EQ(testkit::unpackArchive(empty.archive, folder), std::set<std::string>{"plate.json"});
    plate::PlateStruct ep;
    ASSERT_FALSE(setting::Load(folder + "/plate.json", ep));
    EXPECT_EQ(ep.Path, "Advanced Plate 0");
    EXPECT_TRUE(ep.Processed);
    EXPECT_TRUE(tmpEmpty());
  }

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

// The cure times come from the printer's profile list: when it cannot be read, or lacks a model's
// profile, the request fails naming the cause, and nothing is sliced or uploaded.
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
  // The client leaves as combining starts; combining then waits a moment, long enough for the agent
  // to notice.
  std::atomic<bool> left{false};
  mlog::Log.errSink = [&](const std::string& line) {
    if (line.find("Start generating advanced plate") == std::string::npos || left.exchange(true)) return;
    conn.Close();
    std::this_thread::sleep_for(1500ms);
  };
  ASSERT_TRUE(conn.Send(formRequest(
      "/advanced-slice", server_.BoundPort(),
      "printer=p%3A1&count=2&stls_1=" + tall + "&profiles_1=8&stls_2=" + low + "&profiles_2=12&name=gone")));
  // Wait until combining has started (before it, the request may not yet hold the job, and a request
  // sent then would not be refused as busy), then until the request has ended: another request is no
  // longer refused as busy.
  for (int i = 0; i < 3000 && !left; ++i) std::this_thread::sleep_for(20ms);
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
  EXPECT_NE(reply.find("{\"message\":\"Internal Server Error\"}"), std::string::npos) << reply;
  EXPECT_EQ(printer_->count(), 0u);
}

}  // namespace
