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
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/area.h"
#include "plate/plate.h"
#include "renderer/png/png.h"
#include "renderer/risk/report.h"
#include "setting/setting.h"
#include "tests/core/temp_left.h"
#include "tests/tools/plate_check.h"
#include "tools/meshgen/meshgen.h"
#include "tools/printer-sim/check.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

using qv::testkit::expectPlate;
using qv::testkit::readFile;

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
  // With `hold`, the test build that holds the job at that step runs instead; its standard input is
  // `input` (a pipe the test keeps open: a line on it lets the job go on).
  pid_t start(const std::vector<std::string>& args, const std::string& hold = "", int input = -1) const {
    std::vector<std::string> all{hold.empty() ? QV_SLICE_EXE : QV_HELD_SLICE_EXE};
    if (!hold.empty()) all.push_back(hold);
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
    if (input >= 0) posix_spawn_file_actions_adddup2(&fa, input, 0);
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
  bool tmpEmpty() const { return qv::testkit::NothingTemporaryLeft(tmp()); }

  // A small vase, 12 mm tall: its cross-sections are rings whose area changes with the height.
  qv::meshgen::Mesh vase() const { return qv::meshgen::Vase(12, 96, 24); }

  std::string vaseSTL() const {
    std::string p = path("vase.stl");
    EXPECT_FALSE(qv::meshgen::WriteBinarySTL(vase(), p));
    return p;
  }

  fs::path dir_;
};

// A box from lo to hi; the faces whose bits are set in `otherDiagonal` (-x, +x, -y, +y, -z, +z) are
// split along their other diagonal, as another exporter may have done.
void addBox(qv::meshgen::Mesh& m, std::array<double, 3> lo, std::array<double, 3> hi, int otherDiagonal = 0,
            bool cavity = false) {
  uint32_t v[8];
  for (int i = 0; i < 8; ++i)
    v[i] = m.Add(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]);
  const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
  const double s = cavity ? -1 : 1;
  const std::array<double, 3> out[6] = {{-s, 0, 0}, {s, 0, 0}, {0, -s, 0}, {0, s, 0}, {0, 0, -s}, {0, 0, s}};
  for (int k = 0; k < 6; ++k) {
    const uint32_t a = v[faces[k][0]], b = v[faces[k][1]], c = v[faces[k][2]], d = v[faces[k][3]];
    if (otherDiagonal & (1 << k)) {
      m.Tri(a, b, d, out[k]);
      m.Tri(b, c, d, out[k]);
    } else {
      m.Quad(a, b, c, d, out[k]);
    }
  }
}

// Binary STL bytes with zero normals (so that small whole coordinates leave every byte below 0x80).
std::string binarySTL(const qv::meshgen::Mesh& m, std::string header) {
  header.resize(80, ' ');
  auto u32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<char>(x >> (8 * i)));
  };
  u32(static_cast<uint32_t>(m.faces.size()));
  for (const auto& f : m.faces) {
    for (int i = 0; i < 3; ++i) u32(0);
    for (uint32_t k : f) {
      for (float c : {m.verts[k].x, m.verts[k].y, m.verts[k].z}) {
        uint32_t bits;
        std::memcpy(&bits, &c, 4);
        u32(bits);
      }
    }
    header.append(2, '\0');
  }
  return header;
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
  writeFile(path("nan-ascii.stl"),
            "solid x\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex nan 0 2\nvertex 0 1 "
            "1\nendloop\nendfacet\nendsolid x\n");
  writeFile(path("nan.obj"), "v 0 0 0\nv 1 0 0\nv nan 0 2\nf 1 2 3\n");
  // One stray vertex far above a 10 mm cube (a 1.3 KB file): millions of layers.
  for (const auto& [name, z] :
       {std::pair{"stray.stl", 999999.0}, {"stray-far.stl", 8.6e9}, {"stray-1e30.stl", 1e30}}) {
    qv::meshgen::Mesh m;
    addBox(m, {0, 0, 0}, {10, 10, 10});
    m.Tri(m.Add(0, 0, 0), m.Add(1, 0, 0), m.Add(0, 0, z), {0, -1, 0});
    writeFile(path(name), binarySTL(m, "stray"));
  }
  qv::meshgen::Mesh wide, huge;
  addBox(wide, {0, 0, 0}, {50, 50, 2});
  addBox(huge, {0, 0, 0}, {1e20, 10, 2});
  writeFile(path("wide.stl"), binarySTL(wide, "wide"));
  writeFile(path("huge.stl"), binarySTL(huge, "huge"));
  writeFile(path("machine.json"), "{\"ProjectorWidth\": 1000,");
  writeFile(path("profiles.json"), "[{\"ProfileID\": 4, \"Depth\": 50}]");
  writeFile(path("lens.json"),
            "{\"BarrelFactor\": 0.5, \"BarrelX\": -4611686018427387904, \"BarrelY\": 240}");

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
      {{good, "--machine", path("lens.json")},
       "lens centre BarrelX = -4611686018427387904 lies too far outside the display of 500 x 500 pixels"},
      {{good, "--layer-um", "20000"}, "less than half a layer"},
      {{path("nan-ascii.stl")},
       "STL line 5: the vertex coordinate \"nan\" is not finite (" + path("nan-ascii.stl")},
      {{path("nan.obj")}, "OBJ line 3: the vertex coordinate \"nan\" is not finite (" + path("nan.obj")},
      {{path("stray.stl")}, "is 999999 mm high, 19999980 layers of 50 microns; at most 1000000 layers"},
      {{path("stray-far.stl")},
       "is 8600000512 mm high, 172000010240 layers of 50 microns; at most 1000000 layers"},
      {{path("stray-1e30.stl")}, "is 1e+30 mm high, 2e+31 layers"},
      {{path("wide.stl"), "--pixel-um", "20"},
       "the model (50 x 50 mm) does not fit on the display (10 x 10 mm, 500 x 500 pixels)"},
      {{path("huge.stl")}, "does not fit on the display (17.5 x 17.5 mm"},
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

// Models as users' files come: several touching bodies exported as one mesh (the walls they share
// come twice, split alike or not), a hollow part in far world coordinates, ASCII STL in capitals, after a
// byte-order mark or blank lines, binary STL whose header starts with "solid" and holds no byte
// >= 0x80, OBJ with a byte-order mark. Each plate matches the exact cross-sections layer by layer.
TEST_F(QuorvexSlice, RealWorldMeshesMatchTheirCrossSections) {
  constexpr int minusX = 1, plusX = 2, sides = 0b1111;
  qv::meshgen::Mesh touching, otherFirst, otherLeft, ring, hollow, cube;
  addBox(touching, {0, 0, 0}, {10, 10, 2});
  addBox(touching, {10, 0, 0}, {20, 10, 2});
  addBox(otherFirst, {10, 0, 0}, {20, 10, 2}, minusX);
  addBox(otherFirst, {0, 0, 0}, {10, 10, 2});
  addBox(otherLeft, {0, 0, 0}, {10, 10, 2}, plusX);
  addBox(otherLeft, {10, 0, 0}, {20, 10, 2});
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i != 1 || j != 1)
        addBox(ring, {5.0 * i, 5.0 * j, 0}, {5.0 * i + 5, 5.0 * j + 5, 2}, (i + j) % 2 ? sides : 0);
    }
  }
  addBox(hollow, {3000, 3000, 0}, {3010, 3010, 10});
  addBox(hollow, {3003, 3003, 3}, {3007, 3007, 7}, 0, true);
  addBox(cube, {0, 0, 0}, {8, 8, 2});
  auto ascii = [&](const qv::meshgen::Mesh& m) {
    EXPECT_FALSE(qv::meshgen::WriteAsciiSTL(m, path("ascii.stl")));
    std::string text = readFile(path("ascii.stl"));
    return text.substr(text.find('\n'));  // without the "solid" line
  };
  auto obj = [&](const qv::meshgen::Mesh& m) {
    EXPECT_FALSE(qv::meshgen::WriteOBJ(m, path("m.obj")));
    return readFile(path("m.obj"));
  };
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    qv::meshgen::Mesh mesh;
    int64_t layers;  // at 0.2 mm
  } cases[] = {
      {"two touching boxes", "touching.stl", binarySTL(touching, "t"), touching, 10},
      {"shared wall on the other diagonal, right body first", "other.stl", binarySTL(otherFirst, "o"),
       otherFirst, 10},
      {"left body's wall on the other diagonal", "left.stl", binarySTL(otherLeft, "l"), otherLeft, 10},
      {"ring of eight touching cubes", "ring.stl", binarySTL(ring, "r"), ring, 10},
      {"hollow box at x = y = 3000 mm", "far.stl", binarySTL(hollow, "f"), hollow, 50},
      {"ASCII \"SOLID\"", "caps.stl", "SOLID CUBE" + ascii(cube), cube, 10},
      {"ASCII after a byte-order mark", "bom.stl", "\xEF\xBB\xBFsolid cube" + ascii(cube), cube, 10},
      {"ASCII after blank lines", "blank.stl", "\r\n\n  solid cube" + ascii(cube), cube, 10},
      {"binary with a \"solid\" header, all 7-bit", "solid.stl", binarySTL(cube, "solid cube"), cube, 10},
      {"OBJ with a byte-order mark", "bom.obj", "\xEF\xBB\xBF" + obj(cube), cube, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path(c.file), c.bytes);
    const std::string out = path(std::string("plate-") + c.file);
    Ran r = run({path(c.file), "-o", out, "--quiet", "--width", "400", "--height", "400", "--pixel-um", "100",
                 "--layer-um", "200"});
    ASSERT_EQ(r.status, 0) << r.err;
    expectPlate(out, c.mesh, c.layers, 0.2, 0.1);
  }
  EXPECT_TRUE(tmpEmpty());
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
      {model, "-o", path("p"), "--hollow", "hex"},
      {model, "-o", path("p"), "--hollow", "lattice", "--hollow-wall", "0"},
      {model, "-o", path("p"), "--hollow", "shell", "--hollow-caps", "-1"},
      {model, "-o", path("p"), "--support-density", "2"},  // without --supports
      {model, "-o", path("p"), "--supports", "--elevation-mm", "300"},
      {model, "-o", path("p"), "--supports", "--support-tip-mm", "0"},
      {model, "-o", path("p"), "--drain-hole-mm", "3"},  // without --drain-holes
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
  // 12 mm at 0.4 mm: 30 layers; the plate line, then the print-risk line.
  EXPECT_EQ(r.out.rfind(out + ": 30 layers, ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" ml resin, "), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
  EXPECT_NE(r.out.find("\nno islands; largest area "), std::string::npos) << r.out;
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

// The layer count is that of the layers written: the summary line, plate.json, info.json and the
// numbered images agree, in folders and archives, and every archive passes the printer's own check.
// Heights that binary floating point cannot hold (4.35 mm is 4.3499999 as a float), a top a few
// millionths of a millimetre below a whole layer, whole numbers of layers, a fraction above a half
// (one more layer), a height on a half layer (its top layer's middle would lie on the top face) and
// models of about one layer; 0 layers: refused.
TEST_F(QuorvexSlice, LayerCountIsTheLayersWritten) {
  const std::string layerUm[] = {"50", "25", "10"};
  struct Case {
    float height;
    int64_t layers[3];  // of 50, 25 and 10 microns
    const char* hollow = "none";
  } cases[] = {
      {4.35f, {87, 174, 435}},          {12.15f, {243, 486, 1215}}, {135.2f, {2704, 5408, 13520}},
      {49.999996f, {1000, 2000, 5000}}, {10, {200, 400, 1000}},     {1.06f, {21, 42, 106}},
      {1.025f, {20, 41, 102}},          {0.03f, {1, 1, 3}},         {0.012f, {0, 0, 1}},
      {4.35f, {87, 174, 435}, "shell"},
  };
  for (const Case& c : cases) {
    qv::meshgen::Mesh box;
    addBox(box, {0, 0, 0}, {10, 10, c.height});
    const std::string model = path("box.stl");
    writeFile(model, binarySTL(box, "box"));
    for (int k = 0; k < 3; ++k) {
      for (const std::string& out : {path("plate"), path("plate.quorvex")}) {
        SCOPED_TRACE(std::to_string(c.height) + " mm at " + layerUm[k] + " um, " + c.hollow + " → " + out);
        Ran r = run({model, "-o", out, "--quiet", "--no-preview", "--width", "64", "--height", "64",
                     "--pixel-um", "200", "--layer-um", layerUm[k], "--hollow", c.hollow, "--hollow-wall",
                     "3", "--hollow-caps", "2"});
        const int64_t n = c.layers[k];
        if (n == 0) {
          EXPECT_EQ(r.status, 1);
          EXPECT_NE(r.err.find("less than half a layer of " + layerUm[k] + " microns"), std::string::npos)
              << r.err;
          continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(out + ": " + std::to_string(n) + " layers, ", 0), 0u) << r.out;
        std::string folder = out;
        if (out.ends_with(".quorvex")) {
          const auto check = qv::tools::sim::CheckPlate(out, 64, 64);
          EXPECT_TRUE(check.Valid) << check.Problem;
          EXPECT_EQ(check.Images, n);
          folder = path("unpacked");
          ASSERT_FALSE(qv::testkit::unpackArchive(out, folder).empty());
        }
        qv::plate::PlateStruct plate;
        ASSERT_FALSE(qv::setting::Load(folder + "/plate.json", plate));
        EXPECT_EQ(plate.LayersCount, n);
        std::vector<qv::base::LayerInfo> info;
        ASSERT_FALSE(qv::setting::Load(folder + "/info.json", info));
        EXPECT_EQ(static_cast<int64_t>(info.size()), n);
        std::set<int64_t> images;
        for (const auto& e : fs::directory_iterator(folder)) {
          const std::string name = e.path().filename().string();
          if (name.ends_with(".png")) images.insert(std::stoll(name));
        }
        ASSERT_EQ(static_cast<int64_t>(images.size()), n);
        EXPECT_EQ(*images.begin(), 1);
        EXPECT_EQ(*images.rbegin(), n);
        // Every layer is a full cross-section of the box: none is cut on or above its top face.
        EXPECT_GT(info.back().TotalSolidArea, 99) << "layer " << n;
        fs::remove_all(folder);
        fs::remove(out);
      }
    }
  }
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(QuorvexSlice, HollowingTakesResinOutOfThickSolids) {
  const std::string model = path("blob.stl");
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(qv::meshgen::Blob(12, 96, 24), model));
  std::map<std::string, float> ml;
  for (const std::string mode : {"none", "lattice", "shell"}) {
    SCOPED_TRACE(mode);
    const std::string out = path("blob-" + mode);
    Ran r = run({model, "-o", out, "--quiet", "--width", "400", "--height", "400", "--pixel-um", "50",
                 "--layer-um", "400", "--hollow", mode, "--hollow-wall", "10", "--hollow-caps", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    qv::plate::PlateStruct plate;
    ASSERT_FALSE(qv::setting::Load(out + "/plate.json", plate));
    ml[mode] = plate.TotalSolidArea;
  }
  // The lattice keeps some of the inside, the shell none of it.
  EXPECT_LT(ml["lattice"], ml["none"] * 0.9);
  EXPECT_LT(ml["shell"], ml["lattice"]);
  EXPECT_GT(ml["shell"], ml["none"] * 0.1);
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
  zip_close(z);
  // Unpacked, it is the same plate as a folder slice.
  const std::string unpacked = path("unpacked");
  ASSERT_EQ(qv::testkit::unpackArchive(out, unpacked), names);
  expectPlate(unpacked, vase(), 30, 0.4, 0.05);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().string().find(".partial"), std::string::npos) << e.path();
  }
  EXPECT_TRUE(tmpEmpty());
}

// STL plates carry the 3D preview picture by default; --no-preview leaves it out. A folder that
// holds a preview already holds a plate.
TEST_F(QuorvexSlice, STLPlatesCarryThePreview) {
  const std::string model = vaseSTL();
  for (bool preview : {true, false}) {
    SCOPED_TRACE(preview);
    const std::string out = path(preview ? "with.quorvex" : "without.quorvex");
    std::vector<std::string> args{model,      "-o",  out,          "--quiet", "--width",    "400",
                                  "--height", "360", "--pixel-um", "50",      "--layer-um", "400"};
    if (!preview) args.push_back("--no-preview");
    Ran r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    int zerr = 0;
    zip_t* z = zip_open(out.c_str(), ZIP_RDONLY, &zerr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(zip_get_num_entries(z, 0), 32 + (preview ? 1 : 0));
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, "3d.png", 0, &st) == 0, preview);
    if (preview) {
      std::string data(st.size, '\0');
      zip_file_t* f = zip_fopen(z, "3d.png", 0);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
      auto img = qv::renderer::png::Decode({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
      ASSERT_TRUE(img.ok()) << img.err.message();
      EXPECT_EQ(img.value.model, qv::renderer::image::Model::NRGBA);  // transparent background
      EXPECT_TRUE(img.value.width == 200 || img.value.height == 100);
    }
    zip_close(z);
  }
  EXPECT_TRUE(tmpEmpty());

  fs::create_directories(path("old"));
  writeFile(path("old/3d.png"), "an older preview");
  Ran again =
      run({model, "-o", path("old"), "--quiet", "--width", "400", "--height", "360", "--layer-um", "1000"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already holds a plate"), std::string::npos) << again.err;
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
  std::vector<qv::base::LayerInfo> info;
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

// An interrupt (Ctrl-C) or a SIGTERM while the job is held with its plate folder made: the command
// stops with "interrupted", writes nothing and leaves nothing in its temporary folder.
TEST_F(QuorvexSlice, InterruptStopsCleanly) {
  const std::string model = path("blob.stl");
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(qv::meshgen::Blob(50, 200, 100), model));
  const std::string out = path("blob.quorvex");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    pid_t pid =
        start({model, "-o", out, "--quiet", "--width", "1200", "--height", "1200", "--pixel-um", "50"},
              "slicing", input[0]);
    ::close(input[0]);
    ASSERT_GT(pid, 0);
    bool held = false;
    for (int i = 0; i < 6000 && !held; ++i) {
      held = readFile(path("stderr.txt")).find("held slicing") != std::string::npos;
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(held);
    EXPECT_FALSE(tmpEmpty());  // the plate folder
    ::kill(pid, sig);
    Ran r = finish(pid);
    ::close(input[1]);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(tmpEmpty());
  }
}

// The shapes with known print risks, sliced as a user would: the summary line after the plate line,
// the report written with --report, and the plate record's OverHangs and Risky.
TEST_F(QuorvexSlice, ReportsThePrintRisksOfTheShapes) {
  // 200 µm layers: the layer whose middle lies just above height z.
  auto above = [](double z) { return static_cast<int64_t>(std::floor(z / 0.2)) + 1; };
  struct Case {
    std::string shape, hollow;
    std::vector<int64_t> islands, specks;
    int64_t traps, cups;
    double cavityMM3;         // of the one cavity
    std::string starts, has;  // the summary line's start, and a part of it
  } cases[] = {
      {"upside-down-t", "", {}, {}, 0, 0, 0, "no islands; largest area 80 mm² at layer ", ""},
      {"ball-over-cube", "", {above(15)}, {}, 0, 0, 0, "1 island at layer 76; largest area ", ""},
      {"two-columns", "", {}, {}, 0, 0, 0, "no islands; largest area 32 mm² at layer 1", ""},
      {"cube-with-speck", "", {}, {above(5)}, 0, 0, 0, "no islands; 1 speck at layer 26; largest area ", ""},
      {"shelled-cube",
       "",
       {},
       {},
       1,
       0,
       16 * 16 * 16,
       "no islands; 1 resin trap of 4,",
       " at layers 11–90; "},
      {"drained-shell",
       "",
       {},
       {},
       0,
       1,
       16 * 16 * 16 + 8,
       "no islands; 1 suction cup of 4,",
       " at layers 1–90; "},
      {"open-cup", "", {}, {}, 0, 0, 0, "no islands; largest area 400 mm² at layer ", ""},
      // Walls of 40 pixels (2 mm) and 10 solid layers (2 mm) at the bottom; at the top the pass
      // keeps 10 layers above its last hollowed one: 16 × 16 mm over layers 11–89, sealed by the
      // hollowing, and the summary tells the resin it holds.
      {"solid-cube",
       "shell",
       {},
       {},
       1,
       0,
       16 * 16 * 15.8,
       "no islands; 1 resin trap of 4,",
       " mm³ at layers 11–89 (4.04 ml of liquid resin sealed in); "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::string model = path(c.shape + ".stl"), out = path(c.shape), report = path(c.shape + ".json");
    auto mesh = qv::meshgen::RiskShape(c.shape);
    ASSERT_TRUE(mesh.ok());
    ASSERT_FALSE(qv::meshgen::WriteBinarySTL(mesh.value, model));
    std::vector<std::string> args{model,     "-o",         out,        "--quiet",  "--no-preview",
                                  "--width", "480",        "--height", "480",      "--pixel-um",
                                  "50",      "--layer-um", "200",      "--report", report};
    if (!c.hollow.empty())
      args.insert(args.end(), {"--hollow", c.hollow, "--hollow-wall", "40", "--hollow-caps", "10"});
    Ran r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t lineEnd = r.out.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string summary = r.out.substr(lineEnd + 1);
    EXPECT_EQ(summary.rfind(c.starts, 0), 0u) << summary;
    EXPECT_NE(summary.find(c.has), std::string::npos) << summary;

    qv::renderer::risk::Report rep;
    ASSERT_FALSE(qv::setting::Load(report, rep));
    EXPECT_TRUE(rep.Complete) << rep.Problem;
    EXPECT_EQ(rep.Islands.Layers, c.islands);
    EXPECT_EQ(rep.Specks.Layers, c.specks);
    EXPECT_EQ(rep.ResinTraps.Count, c.traps);
    EXPECT_EQ(rep.SuctionCups.Count, c.cups);
    if (c.traps + c.cups > 0) {
      const double v = (c.traps ? rep.ResinTraps : rep.SuctionCups).VolumeMM3;
      EXPECT_NEAR(v, c.cavityMM3, c.cavityMM3 * 0.02);
    }

    qv::plate::PlateStruct plate;
    ASSERT_FALSE(qv::setting::Load(out + "/plate.json", plate));
    EXPECT_EQ(plate.OverHangs, c.islands);
    EXPECT_EQ(plate.Risky, !c.islands.empty());
  }
  // A plate without islands keeps an empty list in its record.
  const std::string record = readFile(path("two-columns/plate.json"));
  EXPECT_NE(record.find("\"OverHangs\": []"), std::string::npos) << record;
  EXPECT_NE(record.find("\"Risky\": false"), std::string::npos) << record;

  // A report that cannot be written is known before slicing.
  Ran bad = run({path("two-columns.stl"), "-o", path("elsewhere"), "--quiet", "--report",
                 path("no-such-folder/report.json")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot write the report"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(path("elsewhere")));
}

// The settings of what holds badly and what drains reach the check and its report: the ledge on its
// column is weakly held and overhangs by default, neither with a share of 0 and an overhang size
// above its area; and the report states what it was judged with.
TEST_F(QuorvexSlice, TheHoldAndDrainSettingsReachTheReport) {
  auto mesh = qv::meshgen::RiskShape("ledge-on-column");
  ASSERT_TRUE(mesh.ok());
  const std::string model = path("ledge.stl");
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(mesh.value, model));
  struct Case {
    std::vector<std::string> flags;
    int64_t weak, overhangs;
    double angle, share, area, drain;
  } cases[] = {
      {{}, 1, 1, 75, 25, 1, 1},
      {{"--held-share", "0", "--overhang-mm2", "500", "--overhang-angle", "60", "--drain-mm", "0"},
       0,
       0,
       60,
       0,
       500,
       0},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string report = path("ledge.json"), out = path("ledge-" + std::to_string(++n));
    std::vector<std::string> args{model,     "-o",         out,        "--quiet",  "--no-preview",
                                  "--width", "480",        "--height", "480",      "--pixel-um",
                                  "50",      "--layer-um", "200",      "--report", report};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    qv::renderer::risk::Report rep;
    ASSERT_FALSE(qv::setting::Load(report, rep));
    EXPECT_EQ(rep.WeaklyHeld.Count, c.weak);
    EXPECT_EQ(rep.Overhangs.Count, c.overhangs);
    EXPECT_DOUBLE_EQ(rep.OverhangAngleDeg, c.angle);
    EXPECT_DOUBLE_EQ(rep.HeldSharePct, c.share);
    EXPECT_DOUBLE_EQ(rep.OverhangMinMM2, c.area);
    EXPECT_DOUBLE_EQ(rep.DrainMM, c.drain);
    EXPECT_EQ(r.out.find("weakly held") != std::string::npos, c.weak > 0) << r.out;
  }
  // Out of range: a usage error.
  EXPECT_EQ(run({model, "-o", path("ledge"), "--overhang-angle", "90"}).status, 2);
  EXPECT_EQ(run({model, "-o", path("ledge"), "--held-share", "-1"}).status, 2);
}

// --supports and --drain-holes as a user runs them: the floating ball supported (its island gone,
// what the supports made in the summary and the report), the hollowed cube drained, the user's own
// points supported, and points or sizes that cannot be used refused with one line before slicing.
TEST_F(QuorvexSlice, SupportsAndDrainHolesFromTheCommandLine) {
  const std::vector<std::string> display{"--quiet", "--no-preview", "--width", "480",        "--height",
                                         "480",     "--pixel-um",   "50",      "--layer-um", "100"};
  auto slice = [&](const std::string& shape, std::vector<std::string> extra) {
    const std::string model = path(shape + ".stl");
    auto mesh = qv::meshgen::RiskShape(shape);
    EXPECT_TRUE(mesh.ok());
    EXPECT_FALSE(qv::meshgen::WriteBinarySTL(mesh.value, model));
    std::vector<std::string> args{model, "-o", path(shape + "-out"), "--report", path(shape + ".json")};
    args.insert(args.end(), display.begin(), display.end());
    args.insert(args.end(), extra.begin(), extra.end());
    fs::remove_all(path(shape + "-out"));
    return run(args);
  };
  auto summaryOf = [](const Ran& r) { return r.out.substr(r.out.find('\n') + 1); };

  Ran ball = slice("ball-over-cube", {"--supports", "--support-density", "1.5"});
  ASSERT_EQ(ball.status, 0) << ball.err;
  EXPECT_EQ(summaryOf(ball).rfind("no islands; ", 0), 0u) << ball.out;
  EXPECT_NE(summaryOf(ball).find("; supports: "), std::string::npos) << ball.out;
  qv::renderer::risk::Report rep;
  ASSERT_FALSE(qv::setting::Load(path("ball-over-cube.json"), rep));
  EXPECT_TRUE(rep.Supports.Enabled);
  EXPECT_GT(rep.Supports.Points, 0);
  EXPECT_GT(rep.Supports.BaseVolumeMM3, 0);
  EXPECT_EQ(rep.Supports.ElevationMM, 5);
  qv::plate::PlateStruct plate;
  ASSERT_FALSE(qv::setting::Load(path("ball-over-cube-out/plate.json"), plate));
  EXPECT_TRUE(plate.OverHangs.empty());
  EXPECT_NEAR(plate.Zmax, 30, 1e-3);

  Ran cube = slice("solid-cube", {"--hollow", "shell", "--drain-holes", "--drain-hole-mm", "3"});
  ASSERT_EQ(cube.status, 0) << cube.err;
  EXPECT_NE(summaryOf(cube).find("1 drain hole and 1 vent: "), std::string::npos) << cube.out;
  EXPECT_EQ(summaryOf(cube).find("resin trap"), std::string::npos) << cube.out;
  ASSERT_FALSE(qv::setting::Load(path("solid-cube.json"), rep));
  ASSERT_EQ(rep.Drains.Bores.size(), 2u);
  EXPECT_EQ(rep.Drains.Bores[0].DiameterMM, 3);

  // The user's one point under the ball's pole; the cube, resting on the plate, needs none.
  writeFile(path("points.json"), R"([{"x_mm": 5, "y_mm": 5, "z_mm": 15}])");
  Ran own =
      slice("ball-over-cube", {"--supports", "--elevation-mm", "0", "--support-points", path("points.json")});
  ASSERT_EQ(own.status, 0) << own.err;
  ASSERT_FALSE(qv::setting::Load(path("ball-over-cube.json"), rep));
  EXPECT_EQ(rep.Supports.Points, 1);
  EXPECT_EQ(rep.Islands.Count, 0) << own.out;

  writeFile(path("not-points.json"), "{\"x_mm\": 5}");
  writeFile(path("nan-points.json"), R"([{"x_mm": 5, "y_mm": 5, "z_mm": 1e999}])");
  fs::create_directories(path("folder.json"));
  const std::vector<std::vector<std::string>> refused = {
      {"--supports", "--support-points", path("not-points.json")},
      {"--supports", "--support-points", path("nan-points.json")},
      {"--supports", "--support-points", path("folder.json")},
      {"--supports", "--support-points", path("missing.json")},
      {"--supports", "--elevation-mm", "1"},  // no room for a raft, a foot and a tip
  };
  for (const auto& extra : refused) {
    SCOPED_TRACE(extra.back());
    Ran r = slice("two-columns", extra);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(path("two-columns-out/plate.json")));
  }
}
}  // namespace
