// Plate upload against quorvex-printer-sim on 127.0.0.1: the simulator records every form it
// receives, so the tests see the parts exactly as a printer would.
#include "agent/upload.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/printer.h"
#include "mlog/mlog.h"
#include "plate_archive.h"
#include "printer_sim.h"
#include "setting/record.h"
#include "tools/printer-sim/sim.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qv::test::PrinterFolder;
using qv::test::PrinterSim;

namespace {

// Fetches the simulator's record of uploads over HTTP. A failed request or unreadable reply gives
// an empty list or a partial one, but it also fails the running test, so a check that nothing was
// sent cannot pass just because the query broke. EXPECT is used because ASSERT can't return from a
// function with a value.
std::vector<qv::tools::sim::Upload> received(const PrinterSim& sim) {
  httplib::Client c("127.0.0.1", sim.port);
  auto r = c.Get("/plates");
  std::vector<qv::tools::sim::Upload> list;
  EXPECT_TRUE(r && r->status == 200);
  if (r) {
    EXPECT_FALSE(qv::setting::FromJSON(r->body, list)) << r->body;
  }
  return list;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::mlog::Log.errSink = [](const std::string&) {};
    // The time-outs are global to the process: the copy is taken before the change so that
    // TearDown can put them back for later tests. The short idle limit keeps the hanging printer
    // test brief.
    saved_ = qv::agent::PrinterTimeouts;
    qv::agent::PrinterTimeouts.Idle = 1500ms;
  }
  void TearDown() override { qv::agent::PrinterTimeouts = saved_; }

  // Must stay declared before archive_, whose initializer reads folder_.path; members are
  // initialized in declaration order.
  PrinterFolder folder_;
  std::string archive_ = folder_.path + "/prepared4242";

 private:
  qv::agent::ClientTimeouts saved_;
};

}  // namespace

TEST_F(UploadTest, FormPartsAsThePrinterSeesThem) {
  ASSERT_TRUE(qv::test::WritePlateArchive(archive_, 3, 3840, 2400));
  PrinterSim sim(folder_.path);
  ASSERT_TRUE(sim.ok()) << sim.why;

  // The quotes and the non-ASCII letter must come back unchanged in u.Path below, so the field's
  // value has to survive the form encoding. An Error tests true when it holds a failure.
  ASSERT_FALSE(qv::agent::uploadFile(sim.Address(), archive_, "Bracket \"v2\" ü", "2"));
  ASSERT_FALSE(qv::agent::uploadFile(sim.Address(), archive_, "", ""));  // empty fields are sent empty

  auto list = received(sim);
  ASSERT_EQ(list.size(), 2u);
  const auto& u = list[0];
  ASSERT_EQ(u.Parts.size(), 3u);
  EXPECT_EQ(u.Parts[0].Name, "Path");
  EXPECT_EQ(u.Parts[0].FileName, "");
  EXPECT_EQ(u.Parts[1].Name, "ProfileID");
  EXPECT_EQ(u.Parts[2].Name, "ZipFile");
  // The local file is named prepared4242 without an extension; the upload adds .quorvex to the
  // name it sends.
  EXPECT_EQ(u.Parts[2].FileName, "prepared4242.quorvex");
  EXPECT_EQ(u.Parts[2].ContentType, "application/octet-stream");
  EXPECT_EQ(u.Path, "Bracket \"v2\" ü");
  EXPECT_EQ(u.ProfileID, "2");
  EXPECT_EQ(u.FileName, "prepared4242.quorvex");
  EXPECT_EQ(u.ContentType, "multipart/form-data; boundary=" + u.Boundary);
  EXPECT_EQ(u.Boundary.size(), 60u);
  EXPECT_TRUE(u.Valid) << u.Problem;
  EXPECT_EQ(u.LayersCount, 3);
  // The archive arrived byte for byte.
  EXPECT_EQ(u.Size, fs::file_size(archive_));
  // Stored is relative to the folder given to the simulator, which is also where the source
  // archive lies.
  EXPECT_EQ(readFile(folder_.path + "/" + u.Stored), readFile(archive_));

  const auto& empty = list[1];
  ASSERT_EQ(empty.Parts.size(), 3u);
  EXPECT_EQ(empty.Parts[0].Size, 0u);
  EXPECT_EQ(empty.Parts[1].Size, 0u);
  EXPECT_EQ(empty.ProfileID, "");
  EXPECT_NE(empty.Boundary, u.Boundary);  // a fresh boundary per upload
}

TEST_F(UploadTest, MissingArchiveSendsNothing) {
  PrinterSim sim(folder_.path);
  ASSERT_TRUE(sim.ok()) << sim.why;
  // The simulator runs although the upload must fail, so that its empty record proves the archive
  // is opened before any form reaches the printer.
  qv::Error e = qv::agent::uploadFile(sim.Address(), folder_.path + "/nothing-here", "p", "1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "open " + folder_.path + "/nothing-here: No such file or directory");
  EXPECT_TRUE(received(sim).empty());
  // A folder is not an archive either.
  EXPECT_TRUE(qv::agent::uploadFile(sim.Address(), folder_.path, "p", "1"));
  EXPECT_TRUE(received(sim).empty());
}

// What the printer answers decides the outcome: 4xx and 5xx mean the plate was not taken, and the
// error carries what the printer said.
TEST_F(UploadTest, PrinterAnswers) {
  ASSERT_TRUE(qv::test::WritePlateArchive(archive_, 1, 3840, 2400));
  struct Case {
    std::vector<std::string> args;
    const char* error;  // "" for success
  } cases[] = {
      {{}, ""},
      {{"--fault", "/plate/add=status:201"}, ""},
      {{"--fault", "/plate/add=status:302"}, ""},  // a form post may be answered with a redirect
      {{"--fault", "/plate/add=status:404"}, "printer answered 404: simulated fault"},
      {{"--fault", "/plate/add=status:500"}, "printer answered 500: simulated fault"},
      {{"--fault", "/plate/add=status:413"}, "printer answered 413: simulated fault"},
      {{"--fault", "/plate/add=garbage"}, ""},  // some reply came back
      {{"--fault", "/plate/add=close"}, ""},    // the status line came back before the cut
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.empty() ? "plain" : k.args[1]);
    PrinterSim sim(folder_.path, k.args);
    ASSERT_TRUE(sim.ok()) << sim.why;
    qv::Error e = qv::agent::uploadFile(sim.Address(), archive_, "plate", "1");
    EXPECT_EQ(e.message(), k.error);
    EXPECT_EQ(received(sim).size(), 1u);
  }
}

TEST_F(UploadTest, PrinterThatNeverAnswersOrIsGone) {
  ASSERT_TRUE(qv::test::WritePlateArchive(archive_, 1, 3840, 2400));
  {
    PrinterSim sim(folder_.path, {"--fault", "/plate/add=hang"});
    ASSERT_TRUE(sim.ok()) << sim.why;
    auto t0 = std::chrono::steady_clock::now();
    qv::Error e = qv::agent::uploadFile(sim.Address(), archive_, "plate", "1");
    EXPECT_TRUE(e);
    EXPECT_NE(e.message().find("/plate/add"), std::string::npos) << e.message();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);  // ends at the idle time-out, not never
    EXPECT_EQ(received(sim).size(), 1u);                    // the plate did arrive
  }
  std::string gone;
  {
    // Started only to obtain an address that was really in use. The simulator is destroyed at the
    // end of this block, before the upload below tries that address.
    PrinterSim sim(folder_.path);
    ASSERT_TRUE(sim.ok());
    gone = sim.Address();
  }
  qv::Error e = qv::agent::uploadFile(gone, archive_, "plate", "1");
  EXPECT_TRUE(e);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the wording of the connection failure open.
  EXPECT_EQ(e.message().rfind("Post \"http://" + gone + "/plate/add\": ", 0), 0u) << e.message();
}

// The simulator refuses plates whose record and images disagree, and the upload reports it with the
// simulator's words.
TEST_F(UploadTest, PrinterRefusesBrokenPlates) {
  PrinterSim sim(folder_.path);
  ASSERT_TRUE(sim.ok()) << sim.why;
  ASSERT_TRUE(qv::test::WritePlateArchive(archive_, 4, 3840, 2400, 3));
  EXPECT_EQ(qv::agent::uploadFile(sim.Address(), archive_, "short", "1").message(),
            "printer answered 422: plate.json says 4 layers, the archive holds 3 layer images (last 3.png)");
  ASSERT_TRUE(qv::test::WritePlateArchive(archive_, 2, 1920, 1080));
  EXPECT_EQ(qv::agent::uploadFile(sim.Address(), archive_, "small", "1").message(),
            "printer answered 422: 1.png is 1920 x 1080 pixels, the printer's display 3840 x 2400");
  auto list = received(sim);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Problem, "plate.json says 4 layers, the archive holds 3 layer images (last 3.png)");
  EXPECT_EQ(list[1].Problem, "1.png is 1920 x 1080 pixels, the printer's display 3840 x 2400");
}

// What a refusal says, as the caller gets it: a JSON object's words, else the text itself, folded
// and bounded; nothing for what is not text.
TEST(UploadRefusal, WordsOfTheReply) {
  struct Case {
    std::string body, text;
  } cases[] = {
      {"{\"message\":\"plate too large\"}", "plate too large"},
      {"{\"Error\":\"disk full\",\"code\":7}", "disk full"},
      {"{\"message\":\"\",\"error\":\"busy\"}", "busy"},
      {"Service Unavailable\r\n\r\n  try   later\n", "Service Unavailable try later"},
      {"", ""},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), ""},
      {std::string(1000, 'x'), std::string(300, 'x') + "…"},
      {"[1,2]", "[1,2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::agent::RefusalText(c.body), c.text) << c.body;
}
