// quorvex-slice writing printers' own files (GOO, SL1, SL1S): each file read back by the test readers
// and compared, layer by layer, with the same job written as PNG layers; the SL1 archive beside
// PrusaSlicer 2.5's archive of the same model for the same display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "renderer/png/png.h"
#include "tests/core/temp_left.h"
#include "tests/printfile/goo_reader.h"
#include "tests/printfile/sl1_reader.h"
#include "tools/meshgen/meshgen.h"

// POSIX leaves the declaration of environ to the program. run() walks this null-terminated array
// to hand the child everything the test inherited apart from TMPDIR.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Reads in binary so image bytes arrive unchanged. A file that can't be opened gives an empty
// string, so a missing output shows up later, in the decoder or the comparison that uses it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The outcome of one child process. The status is its exit code, 128 if it did not exit by itself,
// or -1 if it never started or could not be waited for, so a check for 0 or 1 fails in those cases
// too.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Gives each test a folder of its own for models, settings, outputs and temporary files. Tests
// build names with path(), write models with model(), then launch the program with run() and
// examine what it left in the folder.
class PrinterFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter separates
    // fixtures within one process.
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("qv-printer-files-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Creates dir_ and the tmp folder inside it in one call. The tmp folder must exist before
    // run() names it in TMPDIR.
    fs::create_directories(dir_ / "tmp");
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs quorvex-slice with its temporary folder inside the test's folder.
  Ran run(std::vector<std::string> args) const {
    // The program's path must go in before the pointers below are collected: inserting afterwards
    // could move the strings and leave argv dangling. The parameter is taken by value, so the
    // strings are writable and live until the child has started.
    args.insert(args.begin(), QV_SLICE_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The inherited TMPDIR is skipped in the loop, so the child sees a single definition, the
    // test's own. As with args, the env strings must not change once envp points at them.
    std::vector<std::string> env{"TMPDIR=" + path("tmp")};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = path("stdout.txt"), err = path("stderr.txt");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files rather than pipes, so a child that prints a lot can't block on a full
    // pipe while the parent sits in waitpid. Truncating them means a second run in the same test
    // doesn't see the first one's messages.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    Ran r;
    // posix_spawn returns 0 on success and an error number otherwise. It takes argv[0] as a path
    // and does not search PATH.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = readFile(out);
    r.err = readFile(err);
    // Applies to every run, including those expected to be refused. It is an EXPECT, so the result
    // still reaches the caller.
    EXPECT_TRUE(qv::testkit::NothingTemporaryLeft(path("tmp"))) << "temporary files left behind";
    return r;
  }

  // Writes a generated mesh as binary STL and returns its path. The file is named after the kind
  // alone, so a second call with the same kind in one test overwrites the first model.
  std::string model(const std::string& kind, double height, uint64_t triangles = 0) const {
    auto mesh = qv::meshgen::Make(kind, triangles, height);
    EXPECT_TRUE(mesh.ok());
    const std::string p = path(kind + ".stl");
    EXPECT_FALSE(qv::meshgen::WriteBinarySTL(mesh.value, p));
    return p;
  }

  // The grey values of PNG layer n of a plate folder (the brightest channel, as printers expose it).
  static std::vector<uint8_t> pngGrey(const std::string& folder, int64_t n) {
    // Layer images are numbered from 1, so n is one more than the index of the same layer in a
    // printer file.
    const std::string bytes = readFile(folder + "/" + std::to_string(n) + ".png");
    auto img = qv::renderer::png::Decode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(img.ok()) << "layer " << n;
    std::vector<uint8_t> grey;
    for (int64_t y = 0; y < img.value.height; ++y)
      for (int64_t x = 0; x < img.value.width; ++x) {
        const auto c = img.value.At(x, y);
        // The shift keeps the high byte of the channel value. Taking the maximum matters for
        // tinted fills: #40c0ff has its blue at ff, so a fully lit pixel still counts as full
        // although its red is only 40. Values are appended row by row, which gives pixel (x, y)
        // the index y * width + x.
        grey.push_back(static_cast<uint8_t>(std::max({c.R, c.G, c.B}) >> 8));
      }
    return grey;
  }

  // Set in SetUp and deleted with all its contents in TearDown, so no path made from it outlives
  // the test.
  fs::path dir_;
};

// The same job as PNG layers and as a printer's file: every layer decodes to exactly the PNG layer's
// pixels, for anti-aliased, non-square, mirrored, turned, hollowed and corrected jobs.
TEST_F(PrinterFiles, EveryLayerIsThePngJobsLayer) {
  const std::string vase = model("vase", 6);
  const std::string blob = model("blob", 6, 20000);  // solid, so hollowing leaves a lattice inside
  // The closing brace is left off on purpose: each case appends its own settings and then closes
  // the object.
  const std::string plain = R"({"ProfileID":1,"Depth":100,"CureTime":2,"IgnoreMask":1)";
  // One job to be sliced twice. The model pointer refers to the path strings above, which outlive
  // the table.
  struct Case {
    const char* what;
    std::string machine;  // machine.json; empty: the printer below
    std::string printer;
    std::string profile;
    std::vector<std::string> extra;
    const std::string* model;
    const char* extension;
  };
  const Case cases[] = {
      {"anti-aliased, non-square pixels, mirrored",
       R"({"Name":"t","ProjectorWidth":420,"ProjectorHeight":300,"XYRes":50,"YRes":80,"ImageMirror":1,"PreviewGenerate":1})",
       "",
       plain + R"(,"AntiAlias":0})",
       {},
       &vase,
       ".goo"},
      {"hard edges, a tinted fill",
       R"({"Name":"t","ProjectorWidth":300,"ProjectorHeight":300,"XYRes":60,"PreviewGenerate":1})",
       "",
       plain + R"(,"AntiAlias":1,"FillColor":"#40c0ff"})",
       {},
       &vase,
       ".goo"},
      {"hollowed on the SL1S (a display turned upright and mirrored)",
       "",
       "prusa-sl1s",
       plain + "}",
       {"--hollow", "lattice", "--hollow-wall", "6", "--hollow-caps", "3"},
       &blob,
       ".sl1s"},
      {"dimmed, offset and lens-corrected",
       R"({"Name":"t","ProjectorWidth":400,"ProjectorHeight":320,"XYRes":45,"BarrelFactor":0.02,"PreviewGenerate":1})",
       "",
       plain + R"(,"PixelDiming":1,"DimAmount":30,"DimWall":4,"Offset":0.1})",
       {},
       &blob,
       ".goo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path("machine.json")) << c.machine;
    std::ofstream(path("profiles.json")) << c.profile;
    // Both runs share these arguments except for the output name, which selects the format: a bare
    // name gives a folder of PNG layers, a printer extension gives that printer's file. Any
    // difference in pixels therefore comes from the output side.
    auto args = [&](const std::string& out) {
      std::vector<std::string> a{*c.model, "-o", out, "--profiles", path("profiles.json"), "-q"};
      if (c.machine.empty())
        a.insert(a.end(), {"--printer", c.printer});
      else
        a.insert(a.end(), {"--machine", path("machine.json")});
      a.insert(a.end(), c.extra.begin(), c.extra.end());
      return a;
    };
    // The folder name is reused by each case. Layers left from a longer earlier job would upset
    // the check below that no image follows the last one.
    fs::remove_all(path("png"));
    const Ran png = run(args(path("png")));
    ASSERT_EQ(png.status, 0) << png.err;
    const std::string file = path(std::string("job") + c.extension);
    const Ran printed = run(args(file));
    ASSERT_EQ(printed.status, 0) << printed.err;

    std::vector<std::vector<uint8_t>> layers;
    std::string problem;
    if (std::string(c.extension) == ".goo") {
      const std::string bytes = readFile(file);
      qv::tests::goo::File g;
      // The flag is true where pixels are compared; the settings test passes false and looks only
      // at the header and the per-layer numbers.
      ASSERT_TRUE(qv::tests::goo::Read({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, true,
                                       g, problem))
          << problem;
      for (auto& l : g.layers) layers.push_back(std::move(l.pixels));
    } else {
      qv::tests::sl1::Archive a;
      ASSERT_TRUE(qv::tests::sl1::Read(file, true, a, problem)) << problem;
      EXPECT_EQ(a.config.at("printerModel"), "SL1S");
      for (auto& l : a.layers) layers.push_back(std::move(l.grey));
    }
    const int64_t count = static_cast<int64_t>(layers.size());
    // Guards against an empty pass: with no layers the comparison loop below would check nothing.
    ASSERT_GT(count, 10);
    // These two lines pin the PNG job to the same number of layers: image count exists and image
    // count + 1 does not.
    EXPECT_TRUE(fs::exists(path("png") + "/" + std::to_string(count) + ".png"));
    EXPECT_FALSE(fs::exists(path("png") + "/" + std::to_string(count + 1) + ".png"));
    for (int64_t n = 1; n <= count; ++n)
      EXPECT_EQ(layers[static_cast<size_t>(n - 1)], pngGrey(path("png"), n)) << "layer " << n;
  }
}

TEST_F(PrinterFiles, AGooFileForALibraryPrinterCarriesItsSettings) {
  const std::string gear = model("gear", 2);
  const Ran r = run({gear, "-o", path("gear.goo"), "--printer", "elegoo-mars-4-dlp", "--resin-price", "50",
                     "--report", path("report.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("; print "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" €"), std::string::npos) << r.out;
  const std::string bytes = readFile(path("gear.goo"));
  qv::tests::goo::File g;
  std::string problem;
  ASSERT_TRUE(
      qv::tests::goo::Read({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, false, g, problem))
      << problem;
  const auto& h = g.header.numbers;
  EXPECT_EQ(h.at("X resolution"), 2560);
  EXPECT_EQ(h.at("Y resolution"), 1440);
  EXPECT_EQ(h.at("X mirror"), 1);
  EXPECT_EQ(h.at("Bottom layers"), 5);
  EXPECT_EQ(h.at("Bottom exposure time"), 30);
  EXPECT_EQ(h.at("Common exposure time"), 2.5);
  EXPECT_EQ(h.at("Bottom lift distance"), 7);
  EXPECT_EQ(h.at("Lift speed"), 100);
  EXPECT_FLOAT_EQ(h.at("Z size of platform"), 150);
  EXPECT_GT(h.at("Printing time"), 0);
  EXPECT_GT(h.at("Total volume"), 0);
  // Weight and price must follow from the volume in the same header. A volume of 1000 gives a
  // weight of 1.1 and, at the resin price of 50 passed above, a price of 0.05.
  EXPECT_NEAR(h.at("Total weight"), h.at("Total volume") / 1000 * 1.1, 1e-3);
  EXPECT_NEAR(h.at("Total price"), h.at("Total volume") / 1e6 * 50, 1e-4);
  EXPECT_EQ(g.header.printerName, "Elegoo Mars 4 DLP");
  EXPECT_EQ(g.header.priceUnit, "€");
  // The previews come from the 3D preview: not all black.
  EXPECT_NE(std::count(g.header.bigPreview.begin(), g.header.bigPreview.end(), 0), 290 * 290);
  // The 2 mm gear in 40 layers makes each 0.05 mm. The last layer's Z below is 2.0 and not 1.95,
  // so the position is that of a layer's top.
  ASSERT_EQ(g.layers.size(), 40u);
  // With 5 bottom layers, index 4 is the last to get the 30 s exposure and index 5 the first with
  // the common 2.5 s.
  EXPECT_EQ(g.layers[4].numbers.at("Layer exposure time"), 30);
  EXPECT_EQ(g.layers[5].numbers.at("Layer exposure time"), 2.5);
  EXPECT_FLOAT_EQ(g.layers[39].numbers.at("Layer position Z"), 2.0f);
  const std::string report = readFile(path("report.json"));
  EXPECT_NE(report.find("\"estimate\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"print_seconds\": " + std::to_string(static_cast<int64_t>(h.at("Printing time")))),
            std::string::npos)
      << report;
}

// PrusaSlicer 2.5's archive of the same gear for the SL1 (tests/data/printfile/make-prusaslicer-sl1.sh):
// the same config.ini keys, layer names and count, image size and mode, and cured volume within 1 %.
TEST_F(PrinterFiles, TheSl1ArchiveMatchesPrusaSlicers) {
  const std::string gear = model("gear", 1);
  // No printer is named here; the checks below expect an .sl1 output to default to the SL1.
  const Ran r = run({gear, "-o", path("gear.sl1"), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  qv::tests::sl1::Archive ours, theirs;
  std::string problem;
  ASSERT_TRUE(qv::tests::sl1::Read(path("gear.sl1"), true, ours, problem)) << problem;
  ASSERT_TRUE(qv::tests::sl1::Read(QV_TEST_DATA_DIR "/printfile/prusaslicer-gear.sl1", true, theirs, problem))
      << problem;
  // Whole key lists are compared, so a missing key fails as surely as an extra one. Values are
  // compared only for the settings picked out below.
  std::vector<std::string> ourKeys, theirKeys;
  for (const auto& kv : ours.config) ourKeys.push_back(kv.first);
  for (const auto& kv : theirs.config) theirKeys.push_back(kv.first);
  EXPECT_EQ(ourKeys, theirKeys);
  EXPECT_EQ(ours.config.at("printerModel"), "SL1");
  EXPECT_EQ(ours.config.at("expTime"), theirs.config.at("expTime"));
  EXPECT_EQ(ours.config.at("expTimeFirst"), theirs.config.at("expTimeFirst"));
  EXPECT_EQ(ours.config.at("numFade"), theirs.config.at("numFade"));
  EXPECT_EQ(ours.config.at("layerHeight"), theirs.config.at("layerHeight"));
  EXPECT_EQ(ours.config.at("printTime"), theirs.config.at("printTime")) << "the estimate of both";
  // Must stop the test on a mismatch, since the loop indexes both archives with one counter.
  ASSERT_EQ(ours.layers.size(), theirs.layers.size());
  for (size_t i = 0; i < ours.layers.size(); ++i) {
    EXPECT_EQ(ours.layers[i].name, theirs.layers[i].name);
    EXPECT_EQ(ours.layers[i].width, theirs.layers[i].width);
    EXPECT_EQ(ours.layers[i].height, theirs.layers[i].height);
    EXPECT_EQ(ours.layers[i].colourType, theirs.layers[i].colourType);
    EXPECT_EQ(ours.layers[i].bitDepth, theirs.layers[i].bitDepth);
  }
  // Area of one pixel in mm², about 0.00223. At a layer height of 0.05 mm a fully lit pixel cures
  // about 0.000112 mm³.
  const double pixel = 0.04725 * 0.04725;
  const double v1 = qv::tests::sl1::CuredVolume(ours, pixel, 0.05),
               v2 = qv::tests::sl1::CuredVolume(theirs, pixel, 0.05);
  EXPECT_NEAR(v1, v2, v2 * 0.01) << "cured volume, ours " << v1 << " mm³, PrusaSlicer's " << v2 << " mm³";
  ASSERT_EQ(ours.thumbnails.size(), 2u);
  EXPECT_EQ(ours.thumbnails[1].width, 800u);
  EXPECT_EQ(ours.thumbnails[1].height, 480u);
}

TEST_F(PrinterFiles, WrongPrintersAndDisplaysAreRefusedBeforeSlicing) {
  const std::string gear = model("gear", 1);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The first two cases pair a printer with the other format, the third names no known printer,
  // and the last overrides the width of a display whose resolution is fixed.
  const Case cases[] = {
      {{gear, "-o", path("x.sl1"), "--printer", "elegoo-saturn-4"}, "prints GOO files"},
      {{gear, "-o", path("x.goo"), "--printer", "prusa-sl1"}, "prints SL1 files"},
      {{gear, "-o", path("x.goo"), "--printer", "no-such-printer"}, "unknown printer"},
      {{gear, "-o", path("x.goo"), "--printer", "elegoo-mars-5", "--width", "1000"},
       "4098 x 2560 pixels only"},
  };
  for (const Case& c : cases) {
    const Ran r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A refused job must leave neither a finished file nor the .partial one.
  EXPECT_FALSE(fs::exists(path("x.goo")));
  EXPECT_FALSE(fs::exists(path("x.goo.partial")));
  const Ran list = run({"--printers"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("elegoo-saturn-3-ultra"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("19 x 24 um"), std::string::npos) << list.out;
}

// --keep-position prints the model where its own coordinates put it, the display's centre being its
// origin: a 4 × 2 mm block whose middle lies at X 5, Y 2 mm comes out 5 mm and 2 mm from where the
// centred block lies, in the direction each display draws them (mirrored, turned upright); one that
// would reach off the display is refused instead of being cut.
TEST_F(PrinterFiles, KeepPositionPrintsTheModelWhereItsCoordinatesPutIt) {
  qv::meshgen::Mesh block;
  // The arguments are two opposite corners: X 3 to 7, Y 1 to 3, Z 0 to 2, so the middle is at X 5,
  // Y 2.
  block.AddBox(3, 1, 0, 7, 3, 2);
  const std::string placed = path("block.stl");
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(block, placed));
  // 400 x 300 pixels of 50 um make a display of 20 x 15 mm, which reaches 10 mm either side of the
  // centre in X and 7.5 mm in Y.
  std::ofstream(path("machine.json"))
      << R"({"Name":"t","ProjectorWidth":400,"ProjectorHeight":300,"XYRes":50,"PreviewGenerate":1})";
  struct Case {
    const char* what;
    std::vector<std::string> target;  // the display's options
    const char* extension;            // "" : a PNG plate folder
    int64_t width;                    // of the layer images
    // Rows are counted downwards, so a move towards the top of the image is negative. On the
    // mirrored display 5 / 0.051875 is about 96.4 columns, which is why the expected values are
    // not whole numbers.
    double cols, rows;                // where the kept block lies from the centred one, in pixels
  } cases[] = {
      // 50 um pixels: X 5 mm is 100 columns right, Y 2 mm 40 rows up.
      {"a plate folder", {"--machine", path("machine.json")}, "", 400, 100, -40},
      // Mirrored along X, 51.875 um pixels.
      {"a GOO file for a mirrored display",
       {"--printer", "elegoo-mars-4-dlp"},
       ".goo",
       2560,
       -5 / 0.051875,
       -2 / 0.051875},
      // Turned upright (model Y along the columns, X along the rows) and mirrored along Y, 50 um.
      {"an SL1S file for a display turned upright", {"--printer", "prusa-sl1s"}, ".sl1s", 1620, 40, -100},
  };
  // The middle of the lit pixels' box of a middle layer, in columns and rows.
  auto litMiddle = [&](const Case& c, const std::string& out, double& col, double& row) {
    std::vector<uint8_t> layer;
    std::string problem;
    if (std::string(c.extension) == ".goo") {
      const std::string bytes = readFile(out);
      qv::tests::goo::File g;
      ASSERT_TRUE(qv::tests::goo::Read({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, true,
                                       g, problem))
          << problem;
      ASSERT_EQ(g.layers.size(), 40u);
      layer = g.layers[20].pixels;
    } else if (std::string(c.extension) == ".sl1s") {
      qv::tests::sl1::Archive a;
      ASSERT_TRUE(qv::tests::sl1::Read(out, true, a, problem)) << problem;
      ASSERT_EQ(a.layers.size(), 40u);
      layer = a.layers[20].grey;
    } else {
      // Image 21 is the layer at index 20 in the printer files, about halfway up the block.
      layer = pngGrey(out, 21);
    }
    // Starts as an inside-out box that the first lit pixel turns into a real one. If nothing is
    // lit, x1 stays -1 and the assertion below catches it.
    int64_t x0 = c.width, x1 = -1, y0 = INT64_MAX, y1 = -1;
    for (size_t i = 0; i < layer.size(); ++i) {
      // Leaves out pixels under half brightness, so faint anti-aliased edges don't widen the box.
      if (layer[i] < 128) continue;
      const int64_t x = static_cast<int64_t>(i) % c.width, y = static_cast<int64_t>(i) / c.width;
      x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    ASSERT_GE(x1, 0) << "nothing lit";
    // The 4 mm block centred on the 400-pixel plate covers columns 160 to 239, middle 199.5; kept
    // in place it covers 260 to 339, middle 299.5.
    col = 0.5 * static_cast<double>(x0 + x1), row = 0.5 * static_cast<double>(y0 + y1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double col[2], row[2];
    // The first pass prints centred and the second adds --keep-position; apart from the output
    // name nothing else differs.
    for (int keep = 0; keep < 2; ++keep) {
      const std::string out = path(std::string(keep ? "kept" : "centred") + c.extension);
      std::vector<std::string> args{placed, "-o", out, "-q"};
      args.insert(args.end(), c.target.begin(), c.target.end());
      if (keep) args.push_back("--keep-position");
      const Ran r = run(args);
      ASSERT_EQ(r.status, 0) << r.err;
      litMiddle(c, out, col[keep], row[keep]);
    }
    // Comparing two prints on the same display cancels its fixed offsets. The one-pixel tolerance
    // covers box edges that fall between pixels.
    EXPECT_NEAR(col[1] - col[0], c.cols, 1.0);
    EXPECT_NEAR(row[1] - row[0], c.rows, 1.0);
  }

  // Kept where it lies, a block reaching past the 20 mm wide display is refused, not cut off.
  qv::meshgen::Mesh off;
  // X 6 to 12 passes the display's edge at 10 mm, but the block is only 6 mm wide and fits once
  // centred.
  off.AddBox(6, 0, 0, 12, 2, 2);
  ASSERT_FALSE(qv::meshgen::WriteBinarySTL(off, path("off.stl")));
  const Ran refused =
      run({path("off.stl"), "-o", path("off"), "-q", "--machine", path("machine.json"), "--keep-position"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("does not fit on the display"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(path("off")));
  // The same model and output without the flag must succeed, which shows that the refusal came
  // from the position and not from the size.
  const Ran centred = run({path("off.stl"), "-o", path("off"), "-q", "--machine", path("machine.json")});
  EXPECT_EQ(centred.status, 0) << centred.err;
}

}  // namespace
