#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "profile/profile.h"

using namespace qv;
using profile::RGB;
using profile::StrToRGB;
using profile::Struct;

namespace {

std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

const std::string fixture = QV_TEST_DATA_DIR "/printer/profiles.json";

profile::ProfilesStruct printerProfiles() {
  profile::ProfilesStruct list;
  EXPECT_TRUE(profile::DecodeList(readFile(fixture), list).ok());
  return list;
}

}  // namespace

TEST(ProfileJSON, ReadsThePrinterArrayWithAnyKeyCase) {
  auto list = printerProfiles();
  ASSERT_EQ(list.size(), 3u);
  // Keys written "depth", "supportlayernumber", "profileid", "TITLE" fill their fields.
  EXPECT_EQ(list[0].ProfileID, 3);
  EXPECT_EQ(list[0].Depth, 50.f);
  EXPECT_EQ(list[0].SupportLayerNumber, 6);
  EXPECT_EQ(list[0].DynamicWaitAfterLift, "[[Area]]/1000");
  EXPECT_EQ(list[0].Offset, -0.05f);
  EXPECT_EQ(list[0].Updated, 1700000000u);
  EXPECT_EQ(list[1].ProfileID, 7);
  EXPECT_EQ(list[1].Title, "Clear Fine");
  EXPECT_EQ(list[1].Depth, 25.5f);  // the printer keeps fractional layer heights
  EXPECT_EQ(list[1].XYResPerc, -20.0);
  EXPECT_EQ(list[1].ImageRotate, 2);
  // Missing keys keep the defaults: white on black.
  EXPECT_EQ(list[1].DimAmount, 0.f);
  EXPECT_EQ(list[2].FillColor, "#f80");
  EXPECT_EQ(list[2].BlankColor, "");
}

// The first profile of the fixture lists every key in the record's order: reading it and writing
// it back must keep every key, every value and that order, tab-indented.
TEST(ProfileJSON, WritesEveryFieldInOrderTabIndented) {
  auto list = printerProfiles();
  auto text = profile::Encode(list[0]);
  ASSERT_TRUE(text.ok()) << text.err.message();
  EXPECT_EQ(text.value.rfind("{\n\t\"ProfileID\": 3,\n\t\"Title\": \"Grey Standard 50um\",\n", 0), 0u);
  EXPECT_EQ(text.value.back(), '}');

  auto written = nlohmann::ordered_json::parse(text.value);
  auto original = nlohmann::ordered_json::parse(readFile(fixture))[0];
  ASSERT_EQ(written.size(), original.size());
  auto w = written.begin();
  for (auto o = original.begin(); o != original.end(); ++o, ++w) {
    EXPECT_EQ(w.key(), o.key() == "depth"                ? "Depth"
                       : o.key() == "supportlayernumber" ? "SupportLayerNumber"
                                                         : o.key());
    EXPECT_EQ(w.value(), o.value()) << o.key();
  }

  Struct back;
  ASSERT_TRUE(profile::Decode(text.value, back).ok());
  EXPECT_EQ(profile::Encode(back).value, text.value);
}

TEST(ProfileColour, StrToRGB) {
  struct Case {
    const char* text;
    RGB want;
  } cases[] = {
      {"#ff8000", {255, 128, 0}},
      {"#FF8000", {255, 128, 0}},
      {"", {255, 255, 255}},
      {"ff8000", {255, 255, 255}},    // no hash sign: nothing read
      {"#ff", {255, 255, 255}},       // red read, the rest missing
      {"#12zz56", {0x12, 255, 255}},  // stops at the first mismatch
      {"#12345", {0x12, 0x34, 5}},    // a short last channel keeps what it read
      {"#102030ff", {0x10, 0x20, 0x30}},
      // The short form widens each digit to a full channel.
      {"#f80", {255, 136, 0}},
      {"#fff", {255, 255, 255}},
      {"#000", {0, 0, 0}},
      {"#1g3", {17, 255, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StrToRGB(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ProfileColour, FillAndBlankCarryFullAlpha) {
  Struct p;
  p.FillColor = "#f80";
  p.BlankColor = "#102030";
  EXPECT_EQ(p.FillRGB(), (base::RGBA{255, 136, 0, 255}));
  EXPECT_EQ(p.BlankRGB(), (base::RGBA{0x10, 0x20, 0x30, 255}));
  Struct fresh;
  EXPECT_EQ(fresh.FillRGB(), (base::RGBA{255, 255, 255, 255}));
  EXPECT_EQ(fresh.BlankRGB(), (base::RGBA{0, 0, 0, 255}));
}

TEST(ProfileLoad, CopiesFromTheListAndNormalisesColours) {
  profile::Profiles = printerProfiles();
  Struct p;
  ASSERT_TRUE(p.Load(7).ok());
  EXPECT_EQ(p.Title, "Clear Fine");
  // Equal colours would paint nothing: both become white on black.
  EXPECT_EQ(p.FillColor, "#ffffff");
  EXPECT_EQ(p.BlankColor, "#000000");
  ASSERT_TRUE(p.Load(9).ok());
  EXPECT_EQ(p.FillColor, "#f80");
  EXPECT_EQ(p.BlankColor, "#000000");  // empty blank becomes black

  Struct q;
  q.FillColor = " \t";
  q.BlankColor = "#000000";
  q.correctColor();
  EXPECT_EQ(q.FillColor, "#ffffff");

  Error e = p.Load(12345);
  EXPECT_EQ(e.message(), "Profile not found");
  EXPECT_EQ(p.ProfileID, 9);  // unchanged

  profile::Profiles.clear();
  Struct own;
  own.ProfileID = 5;
  own.Title = "kept";
  own.FillColor = own.BlankColor = "#123456";
  EXPECT_TRUE(own.Load(5).ok());
  EXPECT_EQ(own.Title, "kept");
  EXPECT_EQ(own.FillColor, "#123456");  // nothing changes, not even the colours
}

TEST(ProfileResolution, PlateThenProfileThenMachineWithCorrection) {
  struct Case {
    const char* what;
    double xyRes, yRes, xyPerc;  // profile
    double machineXY, machineY, plateX, plateY;
    double wantH, wantV;
  } cases[] = {
      {"machine value shrunk 25 %", 0, 0, 25, 50, 0, 0, 0, 40, 40},
      {"negative correction grows", 0, 0, -20, 50, 0, 0, 0, 62.5, 62.5},
      {"plate wins unchanged", 45, 45, 25, 50, 50, 30, 31, 30, 31},
      {"profile values", 45, 47, 0, 50, 60, 0, 0, 45, 47},
      {"machine Y before machine X/Y", 0, 0, 0, 50, 60, 0, 0, 50, 60},
      {"negative profile values use the machine", -1, -1, 0, 50, 0, 0, 0, 50, 50},
  };
  for (const auto& c : cases) {
    Struct p;
    p.XYRes = c.xyRes;
    p.YRes = c.yRes;
    p.XYResPerc = c.xyPerc;
    EXPECT_DOUBLE_EQ(p.HRes(c.machineXY, c.plateX), c.wantH) << c.what;
    EXPECT_DOUBLE_EQ(p.VRes(c.machineXY, c.machineY, c.plateY), c.wantV) << c.what;
  }

  Struct z;
  z.Depth = 50;
  EXPECT_DOUBLE_EQ(z.ZRes(0), 50);
  EXPECT_DOUBLE_EQ(z.ZRes(25), 25);
  z.ZResPerc = 25;
  EXPECT_DOUBLE_EQ(z.ZRes(0), 40);
  z.Depth = 25.5f;
  z.ZResPerc = 0;
  EXPECT_DOUBLE_EQ(z.ZRes(0), 25.5);
}
