/*
 * Tests the plate records and their store on disk: date text, the JSON form, the print time
 * estimate, and the saving and loading of plates with their fill areas. A plate's files lie in its
 * own folder, while the list of all plates is the global Plates object, saved to one JSON file.
 * Tests that touch the disk use the PlateStore fixture, since the paths are relative to the
 * working directory. The others work in memory, and the estimate test fills and clears the global
 * list itself.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "mlog/mlog.h"
#include "plate/plate.h"

namespace fs = std::filesystem;
using namespace qv;
using plate::PlateStruct;
using plate::Time;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& s) {
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the next call reads it.
  std::ofstream(p, std::ios::binary) << s;
}

// Runs every test in a fresh working directory (the plate store uses relative paths) with an
// empty plate list, and restores both afterwards.
class PlateStore : public ::testing::Test {
 protected:
  void SetUp() override {
    mlog::Log.errSink = [](const std::string&) {};
    old_ = fs::current_path();
    // Process id and test name keep test programs running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("qv-plate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was cut short may have left files under the same name; they would upset the
    // checks that a file does not exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "db");
    fs::current_path(dir_);
    plate::Plates.List.clear();
    plate::Plates.Path = "db/plates.json";
  }
  void TearDown() override {
    plate::Plates.List.clear();
    // Leave the folder before deleting it, so that the process is not left in a working directory
    // that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

// A plate with just the fields the time estimate reads; a time of 0 stands for a plate that was
// never printed.
PlateStruct printed(int64_t id, int64_t profile, int64_t layers, int64_t time) {
  PlateStruct p;
  p.PlateID = id;
  p.ProfileID = profile;
  p.LayersCount = layers;
  p.PrintTime = time;
  return p;
}

}  // namespace

TEST(PlateTime, RFC3339TextForms) {
  // Unix is in whole seconds of UTC, whatever the zone in the text: 00:13:20+02:00 is 22:13:20Z of
  // the day before. Nanos always count forward from that second, so a tenth of a second before
  // 1970 is Unix -1 with 900000000.
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
  } cases[] = {
      {"0001-01-01T00:00:00Z", Time::zeroUnix, 0},
      {"2023-11-14T22:13:20Z", 1700000000, 0},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500000000},
      {"2023-11-15T00:13:20.123456789+02:00", 1700000000, 123456789},
      {"2023-11-14T17:43:20.000001-04:30", 1700000000, 1000},
      {"1969-12-31T23:59:59.9Z", -1, 900000000},
      {"2024-02-29T12:00:00Z", 1709208000, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.err.message();
    EXPECT_EQ(t.value.Unix, c.unix) << c.text;
    EXPECT_EQ(t.value.Nanos, c.nanos) << c.text;
    auto back = t.value.Format();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value, c.text);  // the zone and the trimmed fraction survive
  }
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(Time{}.Format().value, "0001-01-01T00:00:00Z");
  // Extra fraction digits beyond nanoseconds are dropped; trailing zeros are not written.
  EXPECT_EQ(Time::Parse("2023-11-14T22:13:20.1234567891Z").value.Nanos, 123456789);
  EXPECT_EQ(Time::Parse("2023-11-14T22:13:20.500Z").value.Format().value, "2023-11-14T22:13:20.5Z");

  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
        "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20+0200",
        "2023-11-14T22:13:20Zjunk", "garbage text here!!"}) {
    // Each text breaks one rule, such as a missing zone, a blank instead of the T, month 13,
    // February 29 outside a leap year, hour 24, a point without digits or an offset without its
    // colon.
    EXPECT_FALSE(Time::Parse(bad).ok()) << bad;
  }
  Time far;
  far.Unix = 253402300800;  // year 10000 has no four-digit form
  EXPECT_FALSE(far.Format().ok());

  Time now = Time::Now();
  auto nowText = now.Format();
  ASSERT_TRUE(nowText.ok());
  // The comparison holds only if Now carries nothing that its text form would lose.
  EXPECT_EQ(Time::Parse(nowText.value).value, now);
}

TEST(PlateJSON, RoundTripsInFieldOrderWithBoundsAtTopLevel) {
  PlateStruct p;
  p.PlateID = 12;
  p.ProfileID = 3;
  p.CreatedDate = Time::Parse("2024-05-01T10:00:00.25+02:00").value;
  p.StopLayers = "10,20";
  p.Path = "bracket.stl";
  p.LowQualityLayerNumber = 4;
  p.AutoCenter = 1;
  p.Updated = 1714550400;
  p.PrintTime = 3600;
  p.PrintEst = 3500;
  p.ImageRotate = 2;
  p.MaskEffect = 12.5f;
  p.XRes = 34.4;
  p.YRes = 34.5;
  p.ZRes = 50;
  p.CureTimes = {2.5, 1};
  p.OverHangs = {7, 9};
  p.DynamicThickness = {0.05f, 0.1f};
  p.Offset = 0.5f;
  p.Risky = true;
  p.Corrupted = true;
  p.TotalSolidArea = 12.75f;
  p.BlackoutData = R"([{"x1":1,"x2":2,"y1":3,"y2":4}])";
  p.LayersCount = 400;
  p.Processed = true;
  p.Xmin = -10.5f;
  p.Xmax = 10.5f;
  p.Ymin = -5;
  p.Ymax = 5;
  p.Zmin = 0;
  p.Zmax = 20;
  // These three are filled so that their absence from the written keys below means something.
  p.FillAreas = {{1, 2, 3, 4, 5, 6, 7, 8}};
  p.Rectangles = {{1, 2, 3, 4}};
  p.CustomDir = "/tmp/somewhere";

  auto text = plate::Encode(p);
  ASSERT_TRUE(text.ok()) << text.err.message();
  // A search limited to position 0 can match only at the start, so this is a prefix test for the
  // tab indent and the first keys.
  EXPECT_EQ(text.value.rfind("{\n\t\"PlateID\": 12,\n\t\"ProfileID\": 3,\n\t\"CreatedDate\": "
                             "\"2024-05-01T10:00:00.25+02:00\",\n",
                             0),
            0u);
  // The ordered type keeps the keys as written; the plain json type would sort them and hide a
  // wrong order.
  auto j = nlohmann::ordered_json::parse(text.value);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {
      "PlateID",    "ProfileID", "CreatedDate", "StopLayers",     "Path",         "LowQualityLayerNumber",
      "AutoCenter", "Updated",   "PrintTime",   "PrintEst",       "ImageRotate",  "MaskEffect",
      "XRes",       "YRes",      "ZRes",        "CureTimes",      "OverHangs",    "DynamicThickness",
      "Offset",     "Risky",     "Corrupted",   "TotalSolidArea", "BlackoutData", "LayersCount",
      "Processed",  "Xmin",      "Xmax",        "Ymin",           "Ymax",         "Zmin",
      "Zmax"};
  EXPECT_EQ(keys, want);  // FillAreas, Rectangles and CustomDir stay out of plate.json

  PlateStruct back;
  ASSERT_TRUE(plate::Decode(text.value, back).ok());
  // Encoding the decoded plate again and comparing the texts covers every written field without
  // listing them.
  EXPECT_EQ(plate::Encode(back).value, text.value);
  EXPECT_EQ(back.CreatedDate, p.CreatedDate);
  EXPECT_EQ(back.Zmax, 20.f);
  EXPECT_TRUE(back.FillAreas.empty());
  EXPECT_TRUE(back.CustomDir.empty());
}

TEST(PlateJSON, FreshPlateAndBadDate) {
  auto j = nlohmann::json::parse(plate::Encode(PlateStruct{}).value);
  EXPECT_EQ(j["CreatedDate"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["Xmin"], 0);
  EXPECT_EQ(j["Zmax"], 0);

  // A broken date is reported; the other fields are still read and the date keeps its value.
  PlateStruct p;
  // The keys are deliberately in another case than the record's own; they must still be matched.
  Error e = plate::Decode(R"({"createddate": "yesterday", "layerscount": 12, "XMAX": 3.5})", p);
  EXPECT_FALSE(e.ok());
  EXPECT_NE(e.message().find("yesterday"), std::string::npos);
  EXPECT_TRUE(p.CreatedDate.IsZero());
  EXPECT_EQ(p.LayersCount, 12);
  EXPECT_EQ(p.Xmax, 3.5f);
}

TEST(PlateDir, CustomDirOrStandardFolder) {
  PlateStruct p;
  p.PlateID = 7;
  EXPECT_EQ(p.Dir(), "public/plates/7");
  // The custom folder replaces the whole path, and the plate id is not appended to it.
  p.CustomDir = "/tmp/slicer123";
  EXPECT_EQ(p.Dir(), "/tmp/slicer123");
}

TEST(PlateTimeEstimate, ExtrapolatesFromPrintsOfTheSameProfile) {
  // Two plates of the profile with different layer counts give the time per layer: (1500 - 1000) /
  // (200 - 100) = 5. The estimate starts from the first of them: 1000 + (300 - 100) x 5 = 2000. In
  // the truncating row, 10 / 3 becomes 3 and 1000 + 6 x 3 = 1018; starting from the second plate
  // would give 1019.
  struct Case {
    const char* what;
    std::vector<PlateStruct> list;
    int64_t layers, want;
  } cases[] = {
      {"two layer counts", {printed(1, 3, 100, 1000), printed(2, 3, 200, 1500)}, 300, 2000},
      {"same count passed over",
       {printed(1, 3, 100, 1000), printed(2, 3, 100, 900), printed(3, 3, 200, 1500)},
       300,
       2000},
      {"other profiles and unprinted plates ignored",
       {printed(1, 4, 50, 10), printed(2, 3, 100, 0), printed(3, 3, 100, 1000), printed(4, 3, 200, 1500)},
       300,
       2000},
      {"a first plate without layers is passed over",
       {printed(1, 3, 0, 99), printed(2, 3, 100, 1000), printed(3, 3, 200, 1500)},
       300,
       2000},
      {"per-layer time truncates", {printed(1, 3, 100, 1000), printed(2, 3, 103, 1010)}, 106, 1018},
      {"fewer layers", {printed(1, 3, 200, 1500), printed(2, 3, 100, 1000)}, 50, 750},
      {"only one layer count: unchanged", {printed(1, 3, 100, 1000), printed(2, 3, 100, 1100)}, 300, -1},
      {"second count zero: unchanged", {printed(1, 3, 100, 1000), printed(2, 3, 0, 10)}, 300, -1},
      {"empty list: unchanged", {}, 300, -1},
  };
  for (const auto& c : cases) {
    plate::Plates.List = c.list;
    PlateStruct p;
    p.ProfileID = 3;
    p.LayersCount = c.layers;
    // No estimate in the table is negative, so -1 still standing afterwards shows that the field
    // was not touched.
    p.PrintEst = -1;
    p.TimeEstimate();
    EXPECT_EQ(p.PrintEst, c.want) << c.what;
  }
  // This test runs without the fixture, so it must empty the global list itself.
  plate::Plates.List.clear();
}

TEST_F(PlateStore, UpdateOfAPlateOutsideTheListWritesOnlyItsPlateJson) {
  fs::create_directories("public/plates/5");
  PlateStruct p;
  p.PlateID = 5;
  p.Path = "part.stl";
  // False tells that the plate is not in the list. The time of change then stays 0 and the list
  // file is not written, but the plate's own file is.
  EXPECT_FALSE(p.Update());
  EXPECT_EQ(p.Updated, 0u);
  PlateStruct back;
  ASSERT_TRUE(plate::Decode(readFile("public/plates/5/plate.json"), back).ok());
  EXPECT_EQ(back.Path, "part.stl");
  EXPECT_FALSE(fs::exists("db/plates.json"));
}

TEST_F(PlateStore, UpdateOfAListedPlateReplacesItAndSavesTheListNewestFirst) {
  // The ids are out of order on purpose, and plate 2 is stored with another profile and layer
  // count than the update brings.
  plate::Plates.List = {printed(1, 3, 100, 1000), printed(4, 3, 200, 1500), printed(2, 9, 10, 0)};
  fs::create_directories("custom");
  PlateStruct p = printed(2, 3, 300, 0);
  p.CustomDir = "custom";
  EXPECT_TRUE(p.Update());
  EXPECT_GT(p.Updated, 1700000000u);
  // Plates 1 and 4 share the new profile 3 and give 5 per layer, so 300 layers take 1000 + 200 x
  // 5. The estimate is made before saving, as the list file already holds it.
  EXPECT_EQ(p.PrintEst, 2000);

  auto saved = nlohmann::json::parse(readFile("db/plates.json"));
  ASSERT_EQ(saved.size(), 3u);
  // With equal dates throughout, the order is by falling plate id: 4, 2, 1.
  EXPECT_EQ(saved[0]["PlateID"], 4);
  EXPECT_EQ(saved[1]["PlateID"], 2);
  EXPECT_EQ(saved[1]["PrintEst"], 2000);
  EXPECT_EQ(saved[2]["PlateID"], 1);
  EXPECT_EQ(readFile("db/plates.json").find("\n\t{\n\t\t\"PlateID\": 4,"), 1u);  // tab-indented
  // Plate 2 was last in the list and is now at index 1, so the list in memory is sorted too, not
  // just the file.
  EXPECT_EQ(plate::Plates.List[1].LayersCount, 300);
  EXPECT_EQ(plate::Plates.List[1].CustomDir, "custom");  // the in-memory entry keeps everything
  auto written = nlohmann::json::parse(readFile("custom/plate.json"));
  EXPECT_EQ(written["LayersCount"], 300);
}

TEST_F(PlateStore, FillAreasGiveTheVolumeAndInfoJson) {
  fs::create_directories("job");
  PlateStruct p;
  p.CustomDir = "job";
  p.FillAreas.resize(2);
  p.FillAreas[0].TotalSolidArea = 100;
  p.FillAreas[1].TotalSolidArea = 300;
  p.FillAreas[1].AreaCount = 2;
  p.FillAreas[1].MaxX = 640;
  // The 50 is the layer thickness. The two areas add up to 400 mm², and 400 x 0.05 mm = 20 mm³, at
  // 1000 mm³ to the millilitre. The call also rewrites plate.json, so the volume is found there as
  // well.
  ASSERT_FALSE(p.SaveInfoJSON(50));
  EXPECT_FLOAT_EQ(p.TotalSolidArea, 0.02f);  // 50 µm × 400 mm² = 0.02 ml

  auto info = nlohmann::ordered_json::parse(readFile("job/info.json"));
  ASSERT_EQ(info.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = info[1].begin(); it != info[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"TotalSolidArea", "LargestArea", "SmallestArea", "MinX", "MinY",
                                            "MaxX", "MaxY", "AreaCount"}));
  EXPECT_FLOAT_EQ(nlohmann::json::parse(readFile("job/plate.json"))["TotalSolidArea"].get<float>(), 0.02f);

  // A new plate that shares just the folder, so its areas can come from nowhere but info.json.
  PlateStruct q;
  q.CustomDir = "job";
  q.LoadFillAreas();
  EXPECT_EQ(q.FillAreas, p.FillAreas);

  // A missing or broken info.json leaves the fill areas alone.
  for (const char* content : {"", "not json", R"([{"TotalSolidArea": "lots"}])"}) {
    // An empty file, text that is not JSON, and valid JSON with a value of the wrong type. q still
    // holds the areas loaded above, so equality shows that a failed read does not clear or partly
    // overwrite them.
    writeFile("job/info.json", content);
    q.LoadFillAreas();
    EXPECT_EQ(q.FillAreas, p.FillAreas) << content;
  }
  q.CustomDir = "nowhere";
  q.LoadFillAreas();
  EXPECT_EQ(q.FillAreas, p.FillAreas);
}

TEST_F(PlateStore, LoadTakesTheLastEntryWithItsAreasAndRectangles) {
  PlateStruct first = printed(3, 1, 10, 0);
  // The same id as the first entry but another profile and layer count, which reveal the entry
  // that Load picked.
  PlateStruct second = printed(3, 2, 20, 0);
  // The second rectangle spells one key as X1, which must be read like x1.
  second.BlackoutData = R"([{"x1":1,"x2":20,"y1":3,"y2":40},{"X1":5,"x2":6,"y1":7,"y2":8}])";
  plate::Plates.List = {first, second, printed(8, 1, 1, 0)};
  fs::create_directories("public/plates/3");
  writeFile("public/plates/3/info.json", R"([{"TotalSolidArea": 1.5, "AreaCount": 1}])");

  PlateStruct p = plate::Load(3);
  EXPECT_EQ(p.ProfileID, 2);
  EXPECT_EQ(p.LayersCount, 20);
  ASSERT_EQ(p.FillAreas.size(), 1u);
  EXPECT_EQ(p.FillAreas[0].TotalSolidArea, 1.5f);
  EXPECT_EQ(p.Rectangles, (std::vector<plate::Rectangle>{{1, 20, 3, 40}, {5, 6, 7, 8}}));

  // Unreadable rectangle text costs only the rectangles: Load still returns, with an empty list.
  plate::Plates.List[1].BlackoutData = "[{broken";
  EXPECT_TRUE(plate::Load(3).Rectangles.empty());

  // An unknown id gives a default plate instead of an error, so a caller has to recognise it by
  // PlateID 0.
  PlateStruct none = plate::Load(99);
  EXPECT_EQ(none.PlateID, 0);
  EXPECT_TRUE(none.CreatedDate.IsZero());
}

TEST_F(PlateStore, SourceExist) {
  fs::create_directories("public/plates/3");
  writeFile("public/plates/3/plate.stl", "solid x\nendsolid x\n");
  // The file looked for is plate.stl in the standard folder of plate 3. The next two checks change
  // the extension and the id in turn, and either change alone must make it fail.
  EXPECT_TRUE(plate::SourceExist("stl", 3));
  EXPECT_FALSE(plate::SourceExist("obj", 3));
  EXPECT_FALSE(plate::SourceExist("stl", 4));
}
