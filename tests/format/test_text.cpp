#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "format/layers.h"
#include "format/numeric.h"
#include "format/reader.h"
#include "format/text.h"
#include "mesh_files.h"

using namespace qv::format;

TEST(Text, ParseFloat32) {
  const float inf = std::numeric_limits<float>::infinity();
  // The whole text must be one number, so a trailing letter or a second sign fails. A value out of
  // range is no failure: 1e50 becomes infinity with its sign kept, and 1e-60 becomes zero.
  struct Case {
    const char* text;
    bool ok;
    float value;
  } cases[] = {
      {"1.5", true, 1.5f},
      {"+2", true, 2.0f},
      {"-0.25", true, -0.25f},
      {"1e3", true, 1000.0f},
      {"1.0E-2", true, 0.01f},
      {"0.1", true, 0.1f},
      {".5", true, 0.5f},
      {"1e50", true, inf},
      {"-1e50", true, -inf},
      {"1e-60", true, 0.0f},
      {"1000000000000000000000000000000000000000000", true, inf},
      {"abc", false, 0},
      {"1.5x", false, 0},
      {"", false, 0},
      {"--1", false, 0},
      {"+-1", false, 0},
      {"1,5", false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseFloat32(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  EXPECT_TRUE(std::isnan(*ParseFloat32("nan")));
  // 64-bit parsing keeps precision that a 32-bit parse rounds away.
  EXPECT_EQ(*ParseFloat64("0.1"), 0.1);
  // The 64-bit parser treats its own range the same way: too small gives zero, too large gives
  // signed infinity.
  EXPECT_EQ(*ParseFloat64("1e-400"), 0.0);
  EXPECT_EQ(*ParseFloat64("-1e400"), -std::numeric_limits<double>::infinity());
}

TEST(Text, ParseInt64AndFields) {
  EXPECT_EQ(ParseInt64("7"), 7);
  EXPECT_EQ(ParseInt64("-1"), -1);
  EXPECT_EQ(ParseInt64("+3"), 3);
  EXPECT_FALSE(ParseInt64("7/2"));
  EXPECT_FALSE(ParseInt64("x"));
  EXPECT_FALSE(ParseInt64(""));
  // About 1e20, beyond the 64-bit limit of roughly 9.2e18. Integers have no infinity to fall back
  // on, so overflow gives an empty result.
  EXPECT_FALSE(ParseInt64("99999999999999999999"));

  // Runs of blanks and tabs count as one separator, and the line end adds no field. Reading past
  // the last field gives an empty string.
  Fields f(" \tvertex  1 2\r\n");
  EXPECT_EQ(f.Count(), 3u);
  EXPECT_EQ(f.Next(), "vertex");
  EXPECT_EQ(f.Next(), "1");
  EXPECT_EQ(f.Next(), "2");
  EXPECT_EQ(f.Next(), "");
}

TEST(Numeric, ConversionsAreDefinedForEveryInput) {
  const int32_t bad32 = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(TruncToInt32(1.9f), 1);
  EXPECT_EQ(TruncToInt32(-1.9f), -1);
  EXPECT_EQ(TruncToInt32(-2147483648.0f), bad32);  // in range: exactly INT32_MIN
  // The largest float below 2^31, which is 2^31 - 128; the next float up, 2^31 itself, no longer
  // fits and gives the minimum.
  EXPECT_EQ(TruncToInt32(2147483520.0f), 2147483520);
  EXPECT_EQ(TruncToInt32(2147483648.0f), bad32);
  EXPECT_EQ(TruncToInt32(NAN), bad32);
  EXPECT_EQ(TruncToInt32(-INFINITY), bad32);
  EXPECT_EQ(TruncToInt64(1e19), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(TruncToInt64(-123.9), -123);
  // The checked form reports failure by an empty result, so a caller can tell it from a genuine
  // minimum value.
  EXPECT_FALSE(CheckedTruncToInt64(NAN));
  EXPECT_EQ(NarrowToFloat(1e300), INFINITY);
  EXPECT_EQ(NarrowToFloat(-1e300), -INFINITY);
  EXPECT_EQ(NarrowToFloat(0.5), 0.5f);
}

TEST(Layers, LayerCountFromBounds) {
  qv::base::Boundries b;
  b.Zmin = 0;
  b.Zmax = 1;
  EXPECT_EQ(LayerCountFor(b, 50).value, 20);
  b.Zmax = 1.06f;  // 10.6 layers: the 11th layer's middle, 1.05 mm, lies inside the model
  EXPECT_EQ(LayerCountFor(b, 100).value, 11);
  // Empty (sentinel) bounds give a negative count: the job renders nothing.
  EXPECT_EQ(LayerCountFor(qv::base::Boundries{}, 50).value, -39999960);

  struct Bad {
    float zmin, zmax, xmax;
    double thickness;
  } bad[] = {
      {0, INFINITY, 1, 50}, {NAN, 1, 1, 50},        {0, 1, INFINITY, 50},
      {0, 1, 1, 0},         {-3e38f, 3e38f, 1, 50},  // the height overflows 32 bits
      {0, 3e38f, 1, 1e-30},                          // far beyond 64-bit integers
  };
  for (const auto& c : bad) {
    qv::base::Boundries x;
    x.Xmin = 0;
    x.Xmax = c.xmax;
    x.Ymin = x.Ymax = 0;
    x.Zmin = c.zmin;
    x.Zmax = c.zmax;
    auto n = LayerCountFor(x, c.thickness);
    EXPECT_FALSE(n.ok()) << c.zmin << " " << c.zmax << " " << c.thickness;
    EXPECT_FALSE(n.err.message().empty());
  }
}

// The count is the number of layer middles inside the model: its height rounded to whole layers.
// Heights that a float holds only approximately round to their whole number; a height on (or within
// a hundredth of a layer above) a half rounds down; a model lifted off zero or far from it counts
// the same.
TEST(Layers, CountIsTheHeightInWholeLayers) {
  struct Case {
    float zmin, zmax;
    int64_t layers[3];  // of 50, 25 and 10 microns
  } cases[] = {
      {0, 4.35f, {87, 174, 435}},
      {0, 12.15f, {243, 486, 1215}},
      {0, 135.2f, {2704, 5408, 13520}},
      {0, 49.999996f, {1000, 2000, 5000}},
      {0, 50.000004f, {1000, 2000, 5000}},
      {2, 6.35f, {87, 174, 435}},
      {1000, 1004.35f, {87, 174, 435}},
      {-7.65f, -3.3f, {87, 174, 435}},
      {0, 10, {200, 400, 1000}},
      {0, 1.06f, {21, 42, 106}},
      {0, 1.074f, {21, 43, 107}},
      {0, 1.025f, {20, 41, 102}},    // 20.5, 41, 102.5 layers
      {0, 1.02505f, {20, 41, 102}},  // half a hundredth of a layer above the half at 10 microns: down
      {0, 1.0254f, {20, 41, 103}},   // beyond a hundredth: up
      {0, 0.03f, {1, 1, 3}},
      {0, 0.012f, {0, 0, 1}},
      {0, 0.025f, {0, 1, 2}},  // the middle of the only layer on the top face
      {3, 3, {0, 0, 0}},
  };
  const double thickness[] = {50, 25, 10};
  for (const Case& c : cases) {
    qv::base::Boundries b;
    b.Xmin = b.Ymin = 0;
    b.Xmax = b.Ymax = 10;
    b.Zmin = c.zmin;
    b.Zmax = c.zmax;
    for (int k = 0; k < 3; ++k) {
      auto n = LayerCountFor(b, thickness[k]);
      ASSERT_TRUE(n.ok()) << n.err.message();
      EXPECT_EQ(n.value, c.layers[k])
          << c.zmin << " to " << c.zmax << " mm at " << thickness[k] << " microns";
    }
  }
}

// The bounds a job's layers are cut from: from zero when asked, then raised by the offset.
TEST(Layers, LayerBoundsStartWhereTheOptionsSay) {
  qv::base::Boundries b;
  b.Xmin = b.Ymin = 0;
  b.Xmax = b.Ymax = 10;
  b.Zmin = 2;
  b.Zmax = 6.35f;
  Options o;
  o.Thickness = 50;
  EXPECT_EQ(LayerCountFor(LayerBounds(o, b), 50).value, 87);
  o.SliceFromZero = true;
  EXPECT_EQ(LayerBounds(o, b).Zmin, 0);
  EXPECT_EQ(LayerBounds(o, b).Zmax, 6.35f);
  EXPECT_EQ(LayerCountFor(LayerBounds(o, b), 50).value, 127);
  o.ZOffset = 0.5f;
  EXPECT_EQ(LayerCountFor(LayerBounds(o, b), 50).value, 117);
}

TEST(Layers, StoreMeasureLogsUnusableBounds) {
  qv::testing::CleanLog();
  qv::format::Results r;
  r.LayerCount = 77;
  qv::base::Boundries b;
  b.Xmin = b.Ymin = b.Zmin = 0;
  b.Xmax = b.Ymax = 1;
  b.Zmax = INFINITY;
  StoreMeasure(r, b, 50, "STL");
  EXPECT_EQ(r.LayerCount, 0);
  ASSERT_TRUE(r.Boundry);
  EXPECT_EQ(r.Boundry->Zmax, INFINITY);
  EXPECT_TRUE(qv::testing::Logged("not finite"));
}

TEST(Reader, LinesOfAnyLengthAndTheLastLineWithoutLineFeed) {
  qv::testing::ScratchDir dir;
  // About 24 times the 4096-byte buffer, so this line can't be returned from a single fill.
  std::string longLine(100000, 'a');
  std::string text = "one\r\n" + longLine + "\n\nlast";
  Reader r;
  ASSERT_TRUE(r.Open(qv::testing::WriteFile(dir.File("t.txt"), text), 4096).ok());
  EXPECT_EQ(r.Size(), static_cast<int64_t>(text.size()));
  std::string_view line;
  bool term = false;
  ASSERT_TRUE(r.ReadLine(line, term));
  // The line keeps its CR and LF; term tells whether a line feed ended it.
  EXPECT_EQ(line, "one\r\n");
  EXPECT_TRUE(term);
  ASSERT_TRUE(r.ReadLine(line, term));
  EXPECT_EQ(line, longLine + "\n");
  ASSERT_TRUE(r.ReadLine(line, term));
  EXPECT_EQ(line, "\n");
  ASSERT_TRUE(r.ReadLine(line, term));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(term);
  // False with Err still ok means the end of the file, as opposed to a failed read.
  EXPECT_FALSE(r.ReadLine(line, term));
  EXPECT_TRUE(r.Err().ok());
}

TEST(Reader, PeekDoesNotConsumeAndOpenReportsThePath) {
  qv::testing::ScratchDir dir;
  std::string bytes(10000, 'x');
  bytes[5000] = 'y';
  Reader r;
  ASSERT_TRUE(r.Open(qv::testing::WriteFile(dir.File("b.bin"), bytes), 4096).ok());
  char head[5];
  EXPECT_EQ(r.Read(head, 5), 5u);
  EXPECT_EQ(r.Peek(8000).size(), 8000u);  // larger than the buffer: it grows
  // Peek counts from the read position: five bytes are consumed, so file offset 5000 is at index
  // 4995, and 10000 - 5 = 9995 bytes remain.
  EXPECT_EQ(r.Peek(8000)[4995], 'y');
  EXPECT_EQ(r.Peek(20000).size(), 9995u);  // fewer at the end of the file
  r.Skip(9995);
  EXPECT_EQ(r.Peek(1).size(), 0u);

  Reader missing;
  qv::Error e = missing.Open(dir.File("nope.stl"));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.message().find("nope.stl"), std::string::npos);
}

// Only regular files are models: a folder, a device or a FIFO is refused at once, without waiting
// for a writer that may never come; a link to a regular file is followed.
TEST(Reader, RefusesWhatIsNotARegularFile) {
  qv::testing::ScratchDir dir;
  const std::string fifo = dir.File("model.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = qv::testing::WriteFile(dir.File("a.stl"), "solid a\n");
  const std::string link = dir.File("link.stl");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {{dir.File(""), false}, {"/dev/null", false}, {fifo, false}, {link, true}};
  // Should an open wait for a writer, the FIFO gets one after a while, so the test fails instead of
  // hanging.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread guard([&] {
    std::unique_lock lk(mu);
    // True means the loop below finished in time. On a timeout the FIFO is opened for reading and
    // writing, which on Linux doesn't block and counts as the writer that a stuck open waits for.
    if (cv.wait_for(lk, std::chrono::seconds(30), [&] { return done; })) return;
    ::close(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reader r;
    qv::Error e = r.Open(c.path);
    EXPECT_EQ(e.ok(), c.opens) << e.message();
    if (!c.opens) {
      EXPECT_NE(e.message().find("not a regular file"), std::string::npos) << e.message();
      EXPECT_FALSE(r.IsOpen());
    }
  }
  {
    // Setting done under the mutex keeps the guard from missing it between testing the condition
    // and going to sleep, which would stall join for the full 30 seconds.
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
}

// Displays up to the PNG codec's 2^28 pixels are sliced; larger ones (a printer's machine record
// may claim anything) and sizes that are not positive are refused, naming the size.
TEST(Layers, DisplaySizeIsBounded) {
  // 16384 x 16384 is exactly 2^28 and passes; one more column fails. The INT64_MAX row has a
  // product that doesn't fit 64 bits, so the limit must hold without relying on a plain
  // multiplication.
  struct Case {
    int64_t width, height;
    bool ok;
  } cases[] = {
      {3840, 2400, true},
      {16384, 16384, true},
      {1, int64_t{1} << 28, true},
      {16385, 16384, false},
      {60000, 60000, false},
      {int64_t{1} << 28, 2, false},
      {INT64_MAX, INT64_MAX, false},
      {0, 2400, false},
      {3840, -1, false},
  };
  for (const Case& c : cases) {
    qv::Error e = CheckDisplay(c.width, c.height);
    EXPECT_EQ(e.ok(), c.ok) << c.width << " x " << c.height << ": " << e.message();
    if (!c.ok) {
      EXPECT_NE(e.message().find(std::to_string(c.width) + " x " + std::to_string(c.height)),
                std::string::npos)
          << e.message();
    }
  }
}
