// The slicing monitor: progress figures, choosing the format slicer, and the source look-up that
// measures a model before its job.
#include "slicer/monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "format/source/source.h"
#include "mlog/mlog.h"
#include "renderer/progress.h"
#include "tests/mlog/log_lines.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

using testkit::LogLines;

// The current layer is not a field set here: Info takes it from the renderer's shared progress
// value, which SetLayerNumber changes, and joins it with the monitor's own count. Layer 50 of 200
// gives 25 %.
TEST(Monitor, InfoFigures) {
  slicer::MonitorStruct m;
  m.Reset();
  EXPECT_EQ(m.Info(), (std::map<std::string, std::string>{{"layerCount", "0"},
                                                          {"layerID", "0"},
                                                          {"percentage", "0"},
                                                          {"plateID", "0"},
                                                          {"running", "0"},
                                                          {"url", ""}}));
  // The fields are written under the lock, and it is released again before Info is called.
  m.Lock();
  m.Running = true;
  m.layerCount = 200;
  m.Unlock();
  renderer::SetLayerNumber(50);
  auto info = m.Info();
  EXPECT_EQ(info["layerID"], "50");
  EXPECT_EQ(info["layerCount"], "200");
  EXPECT_EQ(info["percentage"], "25");
  EXPECT_EQ(info["running"], "1");
  // A layer number above the count raises the count: never more than 100 %.
  renderer::SetLayerNumber(250);
  // 250 against a count of 200 would be 125 %; with the count raised to 250 it is 100 %.
  info = m.Info();
  EXPECT_EQ(info["layerCount"], "250");
  EXPECT_EQ(info["percentage"], "100");
  // A new job starts from zero, the renderer's progress value included.
  m.Reset();
  EXPECT_EQ(m.Info()["layerID"], "0");
  EXPECT_EQ(m.Info()["running"], "0");
}

TEST(Monitor, SetSlicerChoosesByTypeExactly) {
  LogLines log;
  struct Case {
    std::string type;
    bool ok;
  } cases[] = {{"stl", true}, {"obj", true}, {"png", false}, {"STL", false}, {"", false}};
  // Each type gets a fresh monitor, so a slicer left by an accepted case can't hide a refusal.
  for (const auto& c : cases) {
    slicer::MonitorStruct m;
    format::Options o;
    format::Control control;
    o.Type = c.type;
    o.File = "/models/part." + c.type;
    EXPECT_EQ(m.SetSlicer(o, control, {}, 12), c.ok) << c.type;
    // The layer area is made even when the type is refused, sized by the last argument. The
    // assertion ends the test before a null area is dereferenced.
    ASSERT_TRUE(m.Area) << c.type;
    EXPECT_EQ(m.Area->Layers.size(), 12u);
    EXPECT_EQ(m.slicer != nullptr, c.ok) << c.type;
    if (c.ok) {
      EXPECT_EQ(m.slicer->Sinks.Area, m.Area.get());
      EXPECT_EQ(m.slicer->FilePath(), o.File);
    }
  }
  EXPECT_TRUE(log.has("File type is not defined"));
  slicer::MonitorStruct m;
  format::Options none;
  format::Control control;
  none.Type = "stl";
  // Zero layers is only logged: the call still succeeds.
  EXPECT_TRUE(m.SetSlicer(none, control, {}, 0));
  EXPECT_TRUE(log.has("Number of layers is zero"));
}

TEST(SourceLookup, ExtensionOfTheNamePicksTheReader) {
  const fs::path dir = fs::temp_directory_path() / ("qv-source-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string file = (dir / "model.bin").string();  // the file's own name does not matter
  std::ofstream(file) << "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 10 0 0\nvertex 0 10 "
                         "2\nendloop\nendfacet\nendsolid t\n";
  for (const char* name : {"a.stl", "dir.x/B.STL", ".Stl"}) {
    // The facet spans Z 0 to 2 mm, so layers of 100 µm give 2 / 0.1 = 20. Letter case is ignored,
    // and a name that is nothing but an extension counts.
    auto [layers, bounds] = format::source::Info(file, name, 100);
    ASSERT_TRUE(bounds) << name;
    EXPECT_FLOAT_EQ(bounds->Zmax, 2) << name;
    EXPECT_EQ(layers, 20) << name;
  }
  LogLines log;
  // An unknown extension, a dot in the directory part only, and a name without a dot: none of them
  // finds a reader.
  for (const char* name : {".png", "model.stl/part", "stl"}) {
    auto [layers, bounds] = format::source::Info(file, name, 100);
    EXPECT_EQ(layers, 0) << name;
    EXPECT_FALSE(bounds) << name;
  }
  EXPECT_TRUE(log.has("Extention could not detected."));
  fs::remove_all(dir);
}

}  // namespace
