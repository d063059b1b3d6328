// quorvex-printer-sim: its fault switches, the plate check, and the running executable.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "../agent/plate_archive.h"
#include "../agent/printer_sim.h"
#include "tools/printer-sim/check.h"
#include "tools/printer-sim/sim.h"

using qv::test::PrinterFolder;
using qv::test::PrinterSim;
using qv::tools::sim::Fault;

// A spec is a route, an equals sign and an action. The refused rows mark the edges: statuses 99
// and 600 are out of range, "5x" has text after the digit, "plate/add" lacks the leading slash,
// and the last row has no action.
TEST(PrinterSimFaults, Parse) {
  struct Case {
    const char* spec;
    bool ok;
    const char* route;
    Fault::Kind kind;
    int status;
  } cases[] = {
      {"/plate/add=status:500", true, "/plate/add", Fault::Status, 500},
      {"/json/db/machine.json=garbage", true, "/json/db/machine.json", Fault::Garbage, 0},
      {"/static/plates/mask.png=hang", true, "/static/plates/mask.png", Fault::Hang, 0},
      {"/plates=close", true, "/plates", Fault::Close, 0},
      {"/plate/add=status:99", false, "", Fault::None, 0},
      {"/plate/add=status:600", false, "", Fault::None, 0},
      {"/plate/add=status:5x", false, "", Fault::None, 0},
      {"/plate/add=explode", false, "", Fault::None, 0},
      {"plate/add=hang", false, "", Fault::None, 0},
      {"/plate/add", false, "", Fault::None, 0},
  };
  for (const auto& k : cases) {
    std::string route;
    Fault f;
    qv::Error e = qv::tools::sim::ParseFault(k.spec, route, f);
    EXPECT_EQ(e.ok(), k.ok) << k.spec << ": " << e.message();
    // For a refused spec only the error counts, so the route, kind and status in those rows are
    // fillers that are not compared.
    if (!k.ok) continue;
    EXPECT_EQ(route, k.route) << k.spec;
    EXPECT_EQ(f.kind, k.kind) << k.spec;
    EXPECT_EQ(f.status, k.status) << k.spec;
  }
}

TEST(PrinterSimCheck, PlateArchives) {
  PrinterFolder dir;
  const std::string zip = dir.path + "/plate.quorvex";
  struct Case {
    // The layer count claimed by plate.json and the number of images packed are set apart, so a
    // row can make them disagree: 2 and 1 gives a plate with its last image missing.
    int64_t layers, images, width, height;
    bool valid;
    const char* problem;
  } cases[] = {
      {2, 2, 64, 32, true, ""},
      {2, 1, 64, 32, false, "plate.json says 2 layers, the archive holds 1 layer images (last 1.png)"},
      {1, 2, 64, 32, false, "plate.json says 1 layers, the archive holds 2 layer images (last 2.png)"},
      {0, 0, 64, 32, false, "plate.json has no layers"},
      {1, 1, 32, 64, false, "1.png is 32 x 64 pixels, the printer's display 64 x 32"},
  };
  for (const auto& k : cases) {
    // The image count goes last here, unlike its place in the table. Each row writes to the same
    // path, so the check below must see the new archive and not the previous one.
    ASSERT_TRUE(qv::test::WritePlateArchive(zip, k.layers, k.width, k.height, k.images));
    auto c = qv::tools::sim::CheckPlate(zip, 64, 32);
    EXPECT_EQ(c.Valid, k.valid) << k.layers << "/" << k.images;
    EXPECT_EQ(c.Problem, k.problem);
    EXPECT_TRUE(c.HasInfo);
  }
  // Any display size is accepted when the printer's is unknown.
  ASSERT_TRUE(qv::test::WritePlateArchive(zip, 1, 32, 64));
  // A display of 0 x 0 means unknown. The same 32 x 64 image was refused against 64 x 32 in the
  // last row above.
  EXPECT_TRUE(qv::tools::sim::CheckPlate(zip, 0, 0).Valid);

  // The bytes start with the signature of a ZIP entry but have no archive behind it, so looking at
  // the first four bytes alone would not catch this file.
  dir.Write("plate.quorvex", "PK\x03\x04 not really a zip");
  auto bad = qv::tools::sim::CheckPlate(zip, 64, 32);
  EXPECT_FALSE(bad.Valid);
  EXPECT_EQ(bad.Problem.rfind("not a readable ZIP archive: ", 0), 0u) << bad.Problem;
  EXPECT_FALSE(qv::tools::sim::CheckPlate(dir.path + "/missing", 64, 32).Valid);
}

TEST(PrinterSimProcess, ServesThePrinterFolder) {
  PrinterFolder dir;
  // Removed before the simulator starts, so that the mask route below has no file to serve and
  // must answer 404.
  dir.Remove("mask.png");
  PrinterSim sim(dir.path, {"--name", "Bench <1>"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  httplib::Client c("127.0.0.1", sim.port);

  auto machine = c.Get("/json/db/machine.json");
  ASSERT_TRUE(machine);
  EXPECT_EQ(machine->status, 200);
  EXPECT_NE(machine->body.find("\"Name\": \"Bench \\u003c1\\u003e\""), std::string::npos) << machine->body;
  EXPECT_NE(machine->body.find("\"ProjectorWidth\": 3840"), std::string::npos);

  auto profiles = c.Get("/json/db/profiles.json");
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->status, 200);
  EXPECT_EQ(profiles->body.substr(0, 1), "[");

  auto mask = c.Get("/static/plates/mask.png");
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->status, 404);

  auto device = c.Get("/device.xml");
  ASSERT_TRUE(device);
  EXPECT_NE(device->body.find("<friendlyName>Bench &lt;1&gt;</friendlyName>"), std::string::npos)
      << device->body;

  auto plates = c.Get("/plates");
  ASSERT_TRUE(plates);
  // This must come before the post below, because even a refused plate joins the list.
  EXPECT_EQ(plates->body, "[]\n");

  // A form without an archive is refused and still listed.
  httplib::MultipartFormDataItems items{{"Path", "x", "", ""}};
  auto add = c.Post("/plate/add", items);
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 400);
  EXPECT_NE(c.Get("/plates")->body.find("the form has no ZipFile part"), std::string::npos);
}

TEST(PrinterSimProcess, FaultSwitches) {
  PrinterFolder dir;
  PrinterSim sim(dir.path,
                 {"--fault", "/json/db/machine.json=close", "--fault", "/json/db/profiles.json=garbage",
                  "--fault", "/static/plates/mask.png=status:503"});
  ASSERT_TRUE(sim.ok()) << sim.why;
  httplib::Client c("127.0.0.1", sim.port);
  // The client reports no result at all, not an error status. It is used again for the next route,
  // so the fault must end one connection and not the simulator.
  EXPECT_FALSE(c.Get("/json/db/machine.json"));  // cut off mid-reply
  auto garbage = c.Get("/json/db/profiles.json");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 200);
  // The status is still 200, so only the body gives the fault away: the real profiles start with a
  // bracket.
  EXPECT_NE(garbage->body.substr(0, 1), "[");
  auto status = c.Get("/static/plates/mask.png");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 503);

  // Both must fail at startup: an unknown action, and a port above the highest possible, 65535.
  for (auto args : std::vector<std::vector<std::string>>{{"--fault", "/x=explode"}, {"--port", "70000"}}) {
    PrinterSim refused(dir.path, args);
    EXPECT_FALSE(refused.ok());
  }
}
