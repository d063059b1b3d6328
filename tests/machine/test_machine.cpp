#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "machine/machine.h"

using namespace qv;

namespace {

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The keys that the fixture spells in another case, and the record's own spelling.
std::string canonical(const std::string& key) {
  static const std::map<std::string, std::string> respelled = {{"lang", "Lang"},
                                                               {"projectorwidth", "ProjectorWidth"},
                                                               {"PROJECTORHEIGHT", "ProjectorHeight"},
                                                               {"imageMirror", "ImageMirror"},
                                                               {"xyres", "XYRes"},
                                                               {"previewGenerate", "PreviewGenerate"}};
  auto it = respelled.find(key);
  return it == respelled.end() ? key : it->second;
}

const std::string fixture = QV_TEST_DATA_DIR "/printer/machine.json";

}  // namespace

TEST(MachineJSON, ReadsThePrintersFileWithAnyKeyCaseAndExtraKeys) {
  machine::Configuration c;
  Error e = machine::Decode(readFile(fixture), c);
  ASSERT_TRUE(e.ok()) << e.message();
  // The fields slicing uses, some spelled in another case by the printer.
  EXPECT_EQ(c.Name, "Quorvex Mono 6K");
  EXPECT_EQ(c.Lang, "en");
  EXPECT_EQ(c.ProjectorWidth, 5760);
  EXPECT_EQ(c.ProjectorHeight, 3600);
  EXPECT_EQ(c.XYRes, 34.4);
  EXPECT_EQ(c.YRes, 0);  // absent: zero, slicing then takes XYRes for both sides
  EXPECT_EQ(c.ImageMirror, 1);
  EXPECT_EQ(c.BarrelFactor, 0.0125);
  EXPECT_EQ(c.BarrelX, 12);
  EXPECT_EQ(c.BarrelY, -8);
  EXPECT_EQ(c.PreviewGenerate, 1);
  EXPECT_EQ(c.PreviewWidth, 640);
  EXPECT_EQ(c.CameraFrequency, -3);
  EXPECT_EQ(c.DisplayID, 4000000000u);
  EXPECT_EQ(c.CustomValues,
            (std::map<std::string, std::string>{{"ExposureScale", "1.1"}, {"Resin", "grey"}}));
}

// The fixture lists every key in the record's order (all but YRes) with distinct values, plus keys
// the record does not know. Written back, the record must give every known key, in that order,
// with its value.
TEST(MachineJSON, WritesEveryFieldInOrderTabIndented) {
  machine::Configuration c;
  ASSERT_TRUE(machine::Decode(readFile(fixture), c).ok());
  auto text = machine::Encode(c);
  ASSERT_TRUE(text.ok()) << text.err.message();
  EXPECT_EQ(text.value.rfind("{\n\t\"Name\": \"Quorvex Mono 6K\",\n\t\"Lang\": \"en\",\n", 0), 0u);

  auto written = nlohmann::ordered_json::parse(text.value);
  auto original = nlohmann::ordered_json::parse(readFile(fixture));
  for (const char* extra : {"FirmwareVersion", "Calibration", "Plugins"}) original.erase(extra);
  written.erase("YRes");
  ASSERT_EQ(written.size(), original.size());
  auto w = written.begin();
  for (auto o = original.begin(); o != original.end(); ++o, ++w) {
    EXPECT_EQ(w.key(), canonical(o.key()));
    EXPECT_EQ(w.value(), o.value()) << o.key();
  }
}
