// quorvex-slice as a user runs it: the real executable, its exit status, its standard output and
// error, and the plate it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "plate/plate.h"
#include "renderer/area/area.h"
#include "renderer/png/png.h"
#include "setting/setting.h"
#include "tools/meshgen/meshgen.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class QuorvexSlice : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("qv-slice-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Starts quorvex-slice with the arguments, its temporary folder inside the test's folder;
  // standard output and error go to files. Returns the process id, or -1.
  pid_t start(const std::vector<std::string>& args) const {
    std::vector<std::string> all{QV_SLICE_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env{"TMPDIR=" + tmp()};
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    fs::create_directories(tmp());
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  Ran finish(pid_t pid) const {
    Ran r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
      r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    r.out = readFile(path("stdout.txt"));
    r.err = readFile(path("stderr.txt"));
    return r;
  }

  Ran run(const std::vector<std::string>& args) const { return finish(start(args)); }

  // The temporary folder of the command; it must be empty once the command has ended.
  std::string tmp() const { return path("tmp"); }
  bool tmpEmpty() const { return fs::is_empty(tmp()); }

  // A small vase, 12 mm tall: its cross-sections are rings whose area changes with the height.
  qv::meshgen::Mesh vase() const { return qv::meshgen::Vase(12, 96, 24); }

  std::string vaseSTL() const {
    std::string p = path("vase.stl");
    EXPECT_FALSE(qv::meshgen::WriteBinarySTL(vase(), p));
    return p;
  }

  fs::path dir_;
};

// Checks a finished plate folder of `layers` layers sliced from `mesh` at `layerMM` and `pixelMM`:
// every info.json entry and every layer image's lit area against the exact cross-section.
void expectPlate(const std::string& folder, const qv::meshgen::Mesh& mesh, int64_t layers, double layerMM,
                 double pixelMM) {
  qv::plate::PlateStruct plate;
  ASSERT_FALSE(qv::setting::Load(folder + "/plate.json", plate));
  EXPECT_EQ(plate.LayersCount, layers);
  EXPECT_TRUE(plate.Processed);
  std::vector<qv::renderer::area::LayerInfo> info;
  ASSERT_FALSE(qv::setting::Load(folder + "/info.json", info));
  ASSERT_EQ(static_cast<int64_t>(info.size()), layers);
  double volume = 0;
  for (int64_t n = 1; n <= layers; ++n) {
    SCOPED_TRACE("layer " + std::to_string(n));
    const double exact = qv::meshgen::CrossSectionArea(mesh, (n - 0.5) * layerMM);
    volume += exact * layerMM / 1000;
    EXPECT_NEAR(info[n - 1].TotalSolidArea, exact, exact * 0.002);
    std::string png = readFile(folder + "/" + std::to_string(n) + ".png");
    auto img = qv::renderer::png::Decode({reinterpret_cast<const uint8_t*>(png.data()), png.size()});
    ASSERT_TRUE(img.ok()) << img.err.message();
    uint64_t sum = 0;
    const int step = qv::renderer::image::BytesPerPixel(img.value.model);
    for (int64_t y = 0; y < img.value.height; ++y) {
      for (int64_t x = 0; x < img.value.width; ++x) sum += img.value.row(y)[x * step];
    }
    EXPECT_NEAR(sum / 255.0 * pixelMM * pixelMM, exact, exact * 0.005);
  }
  EXPECT_FALSE(fs::exists(folder + "/" + std::to_string(layers + 2) + ".png"));
  EXPECT_NEAR(plate.TotalSolidArea, volume, volume * 0.005);
}

TEST_F(QuorvexSlice, BadInputExitsOneWithOneClearLine) {
  auto gear = qv::meshgen::Gear();
  const std::string good = path("gear.stl");
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(gear, good));
  const std::string bytes = readFile(good);

  writeFile(path("truncated.stl"), bytes.substr(0, 84 + 50 * 1000 + 17));
  std::string nan = bytes;
  const float bad = std::nanf("");
  std::memcpy(nan.data() + 84 + 50 * 7 + 24, &bad, 4);
  writeFile(path("nan.stl"), nan);
  writeFile(path("inf.stl"),
            "solid x\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 1 0 inf\nvertex 0 1 "
            "1\nendloop\nendfacet\n"
            "endsolid x\n");
  writeFile(path("empty.stl"), "");
  writeFile(path("face.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 1\nf 1 2 9\n");
  writeFile(path("machine.json"), "{\"ProjectorWidth\": 1000,");
  writeFile(path("profiles.json"), "[{\"ProfileID\": 4, \"Depth\": 50}]");

  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{path("missing.stl")}, "cannot read the model"},
      {{path("truncated.stl")}, "is truncated"},
      {{path("nan.stl")}, "not numbers"},
      {{path("inf.stl")}, "not finite"},
      {{path("empty.stl")}, "is empty"},
      {{path("face.obj")}, "names no vertex"},
      {{good, "--machine", path("machine.json")}, "machine file"},
      {{good, "--machine", path("nothing.json")}, "cannot read the machine file"},
      {{good, "--profiles", path("profiles.json"), "--profile-id", "7"}, "unknown profile id 7"},
      {{good, "--layer-um", "20000"}, "less than one layer"},
  };
  for (const auto& c : cases) {
    for (const std::string& out : {path("plate"), path("plate.quorvex")}) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"-o", out, "--width", "500", "--height", "500"});
      SCOPED_TRACE(args[0] + " → " + out);
      Ran r = run(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("quorvex-slice: ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // Nothing is left behind: no archive, no folder the command made, no temporary plate.
      EXPECT_FALSE(fs::exists(path("plate.quorvex")));
      EXPECT_FALSE(fs::exists(path("plate")));
      EXPECT_TRUE(tmpEmpty());
    }
  }
}

TEST_F(QuorvexSlice, UsageErrorsExitTwo) {
  const std::string model = vaseSTL();
  writeFile(path("model.ply"), readFile(model));
  const std::vector<std::vector<std::string>> cases = {
      {},
      {model},
      {model, "-o", path("p"), "--bogus"},
      {model, "-o", path("p"), "--width", "0"},
      {model, "-o", path("p"), "--layer-um", "-50"},
      {model, "-o", path("p"), "--pixel-um", "many"},
      {model, "-o", path("p"), "--profile-id", "3"},
      {model, "-o", path("p"), "--format", "ply"},
      {path("model.ply"), "-o", path("p")},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    Ran r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err, "");
    EXPECT_FALSE(fs::exists(path("p")));
  }
  // The format flag makes an unknown extension usable.
  Ran r = run({path("model.ply"), "-o", path("p"), "--format", "stl", "--quiet", "--width", "300", "--height",
               "300", "--layer-um", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(QuorvexSlice, SlicesIntoAFolder) {
  const std::string model = vaseSTL();
  const std::string out = path("plates/vase");  // created with its parent
  Ran r = run({model, "-o", out, "--quiet", "--width", "400", "--height", "360", "--pixel-um", "50",
               "--layer-um", "400"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // --quiet: no progress
  // 12 mm at 0.4 mm: 30 layers; one summary line.
  EXPECT_EQ(r.out.rfind(out + ": 30 layers, ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" ml resin, "), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  expectPlate(out, vase(), 30, 0.4, 0.05);
  qv::plate::PlateStruct plate;
  ASSERT_FALSE(qv::setting::Load(out + "/plate.json", plate));
  EXPECT_EQ(plate.Path, "vase.stl");
  EXPECT_EQ(plate.ZRes, 400);
  EXPECT_NEAR(plate.Zmax - plate.Zmin, 12, 1e-4);

  // A folder that holds a plate is not sliced into again: stale layers would join the new plate.
  Ran again = run({model, "-o", out, "--quiet", "--width", "400", "--height", "360", "--layer-um", "1000"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already holds a plate"), std::string::npos) << again.err;
  EXPECT_TRUE(fs::exists(out + "/30.png"));
}

TEST_F(QuorvexSlice, SlicesAnOBJIntoAnArchiveWithProgress) {
  const std::string model = path("vase.obj");
  ASSERT_FALSE(qv::meshgen::WriteOBJ(vase(), model));
  const std::string out = path("vase.quorvex");
  writeFile(out, "an older archive");
  Ran r =
      run({model, "-o", out, "--width", "400", "--height", "360", "--pixel-um", "50", "--layer-um", "400"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(out + ": 30 layers, ", 0), 0u) << r.out;
  // Standard error is not a terminal here: plain lines (progress while rendering, if the job lasts
  // long enough to be polled, then packing), no bar redrawing.
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  EXPECT_NE(r.err.find("quorvex-slice: packing " + out + "\n"), std::string::npos) << r.err;
  for (size_t at = 0; (at = r.err.find("layers (", at)) != std::string::npos; ++at) {
    EXPECT_EQ(r.err.compare(r.err.rfind('/', at), 4, "/30 "), 0) << r.err;
  }

  // The archive is flat: the layers, plate.json and info.json, nothing else; no partial file is left.
  int zerr = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_RDONLY, &zerr);
  ASSERT_NE(z, nullptr);
  std::set<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.insert(zip_get_name(z, i, 0));
  std::set<std::string> want{"plate.json", "info.json"};
  for (int n = 1; n <= 30; ++n) want.insert(std::to_string(n) + ".png");
  EXPECT_EQ(names, want);
  // Unpacked, it is the same plate as a folder slice.
  const std::string unpacked = path("unpacked");
  fs::create_directories(unpacked);
  for (const auto& name : names) {
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    ASSERT_NE(f, nullptr);
    std::string data;
    char buf[65536];
    for (zip_int64_t k; (k = zip_fread(f, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(k));
    zip_fclose(f);
    writeFile(unpacked + "/" + name, data);
  }
  zip_close(z);
  expectPlate(unpacked, vase(), 30, 0.4, 0.05);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(tmpEmpty());
}

// A machine file replaces the built-in display entirely: without "YRes" the pixels are "XYRes" tall
// (not the built-in 35 µm), so a 20 mm square comes out 400 × 400 pixels of 50 µm.
TEST_F(QuorvexSlice, MachineFileWithoutYResUsesXYRes) {
  qv::meshgen::Mesh box;
  const uint32_t a = box.Add(0, 0, 0), b = box.Add(20, 0, 0), c = box.Add(20, 20, 0), d = box.Add(0, 20, 0);
  const uint32_t e = box.Add(0, 0, 1), f = box.Add(20, 0, 1), g = box.Add(20, 20, 1), h = box.Add(0, 20, 1);
  box.Quad(a, b, c, d, {0, 0, -1});
  box.Quad(e, f, g, h, {0, 0, 1});
  box.Quad(a, b, f, e, {0, -1, 0});
  box.Quad(b, c, g, f, {1, 0, 0});
  box.Quad(c, d, h, g, {0, 1, 0});
  box.Quad(d, a, e, h, {-1, 0, 0});
  const std::string model = path("box.stl");
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(box, model));
  writeFile(path("machine.json"), R"({"ProjectorWidth": 600, "ProjectorHeight": 500, "XYRes": 50})");
  const std::string out = path("box");
  Ran r = run({model, "-o", out, "--quiet", "--machine", path("machine.json"), "--layer-um", "500"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<qv::renderer::area::LayerInfo> info;
  ASSERT_FALSE(qv::setting::Load(out + "/info.json", info));
  ASSERT_EQ(info.size(), 2u);
  EXPECT_NEAR(info[0].MaxX - info[0].MinX, 400, 1);
  EXPECT_NEAR(info[0].MaxY - info[0].MinY, 400, 1);  // 571 with 35 µm rows
  EXPECT_NEAR(info[0].TotalSolidArea, 400, 1);
}

// A record that cannot be written completely (here: past a file-size limit) fails the command with
// one line naming the file; no cut info.json is left behind as a finished plate.
TEST_F(QuorvexSlice, UnwritableRecordFailsTheCommand) {
  const std::string model = vaseSTL();
  const std::string out = path("limited");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 16 * 1024;  // layers fit, the info.json of 240 layers does not
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  pid_t pid = start({model, "-o", out, "--quiet", "--width", "200", "--height", "200", "--pixel-um", "100"});
  ::setrlimit(RLIMIT_FSIZE, &old);
  Ran r = finish(pid);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("info.json"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(fs::exists(out + "/info.json"));
}

TEST_F(QuorvexSlice, InterruptStopsCleanly) {
  // A job long enough to be caught while it renders: a 50 mm blob in 1000 layers.
  const std::string model = path("blob.stl");
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(qv::meshgen::Blob(50, 200, 100), model));
  const std::string out = path("blob.quorvex");
  pid_t pid = start({model, "-o", out, "--quiet", "--width", "1200", "--height", "1200", "--pixel-um", "50"});
  ASSERT_GT(pid, 0);
  // Wait until the first layer image appears in the temporary plate folder, then interrupt.
  bool rendering = false;
  for (int i = 0; i < 600 && !rendering; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(tmp(), ec)) {
      if (e.path().filename() == "1.png") rendering = true;
    }
  }
  ASSERT_TRUE(rendering);
  ::kill(pid, SIGINT);
  Ran r = finish(pid);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(tmpEmpty());
}

}  // namespace
