#include "agent/slice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/printer.h"
#include "agent/temp.h"
#include "agent/upload.h"
#include "compress/compress.h"
#include "core/files.h"
#include "format/layers.h"
#include "format/options.h"
#include "mlog/mlog.h"
#include "pool/pool.h"
#include "printers/estimate.h"
#include "renderer/risk/report.h"
#include "slicer/advanced/advanced.h"
#include "slicer/job.h"
#include "slicer/monitor.h"
#include "slicer/options.h"

namespace qv::agent {

namespace fs = std::filesystem;

namespace {

// The console lines of the slicing requests; lines without a line end run on into the next output.
void console(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Decimal integer of the whole text, as the form fields carry them.
Result<int64_t> parseInt(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, v);
  if (text.empty() || r.ec == std::errc::invalid_argument || r.ptr != end) {
    return Error("strconv.ParseInt: parsing \"" + text + "\": invalid syntax");
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Error("strconv.ParseInt: parsing \"" + text + "\": value out of range");
  }
  return v;
}

}  // namespace

// The packaged HTTP library cannot tell a handler that its client has gone (it only finds out when
// it writes the reply). A slicing request runs for minutes, so the handler finds its connection's
// socket itself, by the addresses and ports the library fills into the request, and watches that
// socket while the job runs. Pinned by tests/agent/test_httplib.cpp.
Peer PeerState(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return Peer::Waiting;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return Peer::Gone;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peer::Waiting;
  if (n == 0) return Peer::Ended;
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Peer::Waiting : Peer::Gone;
}

int RequestSocket(const httplib::Request& req) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{}, self{};
    socklen_t peerLen = sizeof peer, selfLen = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) continue;
    if (peer.ss_family != AF_INET || self.ss_family != AF_INET) continue;
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& l = reinterpret_cast<const sockaddr_in&>(self);
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &p.sin_addr, addr, sizeof addr);
    if (ntohs(p.sin_port) == req.remote_port && ntohs(l.sin_port) == req.local_port &&
        req.remote_addr == addr) {
      return fd;
    }
  }
  return -1;
}

namespace {

// An interim reply that an HTTP/1.1 client reads past while it waits for the real one. Written to a
// client that has closed its connection altogether, it brings back a reset.
constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";

// Whether the probe could be written (all of it, or nothing went out and it may be tried again).
bool probe(int fd) {
  const ssize_t n = ::send(fd, kProbe.data(), kProbe.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(kProbe.size()) || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// The HTTP library writes no reply to a client that has only half-closed its connection (it takes
// the readable end of stream for a closed connection), though such a client still waits for the
// reply. Whatever the request answers is then written here when the handler ends; the library's own
// write fails afterwards and it closes the connection.
class ReplyWhenHalfClosed {
 public:
  ReplyWhenHalfClosed(int fd, const httplib::Response& res) : fd_(fd), res_(res) {}
  ~ReplyWhenHalfClosed() {
    if (fd_ < 0 || PeerState(fd_) != Peer::Ended) return;
    const int status = res_.status < 100 ? 500 : res_.status;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (const auto& [name, value] : res_.headers) {
      if (name != "Content-Length" && name != "Connection") text += name + ": " + value + "\r\n";
    }
    text +=
        "Content-Length: " + std::to_string(res_.body.size()) + "\r\nConnection: close\r\n\r\n" + res_.body;
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  ReplyWhenHalfClosed(const ReplyWhenHalfClosed&) = delete;
  ReplyWhenHalfClosed& operator=(const ReplyWhenHalfClosed&) = delete;

 private:
  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 409:
        return "Conflict";
      case 500:
        return "Internal Server Error";
      default:
        return status < 400 ? "OK" : "Error";
    }
  }
  int fd_;
  const httplib::Response& res_;
};

// The temporary files and folders of the running requests: the agent's ending removes what a
// request could not remove itself in time (an upload to a printer that does not answer).
std::mutex tempMu;
std::multiset<std::string> temps;  // guarded by tempMu

// Removes a file or folder with everything in it when the handler ends, however it ends.
class RemoveLater {
 public:
  RemoveLater() = default;
  explicit RemoveLater(std::string path) : path_(std::move(path)), hold_(path_) {
    if (path_.empty()) return;
    std::lock_guard lk(tempMu);
    temps.insert(path_);
  }
  RemoveLater(RemoveLater&& o) noexcept : path_(std::move(o.path_)), hold_(std::move(o.hold_)) {
    o.path_.clear();
  }
  RemoveLater& operator=(RemoveLater&&) = delete;
  ~RemoveLater() {
    if (path_.empty()) return;
    core::RemoveAll(path_);
    std::lock_guard lk(tempMu);
    if (auto it = temps.find(path_); it != temps.end()) temps.erase(it);
  }

 private:
  std::string path_;
  TempHold hold_;  // in use: another agent starting meanwhile leaves it alone
};

// Gives the memory a request's job freed back to the system when the request ends.
struct ReleaseMemoryAtEnd {
  ~ReleaseMemoryAtEnd() { pool::ReleaseMemory(); }
};

}  // namespace

// Watches the connection of a slicing request while its job runs: when the client goes away the job
// is killed (at its next layer), so that nobody's plate keeps the machine busy. A client that has
// only finished sending (a half-close) still waits for its reply; one that closed the connection is
// told apart by an interim reply, which comes back as a reset.
// The agent's ending (GET /terminate, a signal) stops the jobs the same way.
class ClientWatch {
 public:
  // `interim`: the client speaks HTTP/1.1, so an interim reply may be written to it.
  ClientWatch(int fd, bool interim) : fd_(fd), interim_(interim) {
    {
      std::lock_guard all(watchesMu);
      watches.push_back(this);
      gone_ = terminating;
    }
    if (fd_ >= 0 && !gone_) watching_ = pool::Async([this] { run(); });
  }
  ~ClientWatch() {
    {
      std::lock_guard all(watchesMu);
      std::erase(watches, this);
    }
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (watching_.valid()) watching_.wait();
  }

  // Kills the jobs of every slicing request and of every request that comes later.
  static void StopAll() {
    std::lock_guard all(watchesMu);
    terminating = true;
    for (ClientWatch* w : watches) {
      std::lock_guard lk(w->mu_);
      w->gone_ = true;
      if (w->kill_) *w->kill_ = true;
    }
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // The kill flag of the work running for the request (a slicing job, combining); nullptr when it
  // has ended.
  void Attach(std::atomic<bool>* kill) {
    std::lock_guard lk(mu_);
    kill_ = kill;
    if (kill_ && gone_) *kill_ = true;
  }
  bool Gone() {
    std::lock_guard lk(mu_);
    return gone_;
  }

 private:
  void run() {
    constexpr auto every = std::chrono::milliseconds(200);
    // Polls between interim replies to a client that has ended: a second at first, then twice as
    // long each time up to half a minute, so a client that waits long reads only a few.
    int probeEvery = 5, sinceProbe = probeEvery;
    std::unique_lock lk(mu_);
    while (!stop_ && !gone_) {
      cv_.wait_for(lk, every, [this] { return stop_; });
      if (stop_) break;
      Peer state = PeerState(fd_);
      if (state == Peer::Ended) {
        // Without interim replies (HTTP/1.0) the client is taken at its word: it still waits.
        if (interim_ && ++sinceProbe >= probeEvery) {
          sinceProbe = 0;
          probeEvery = std::min(2 * probeEvery, 150);
          if (!probe(fd_)) state = Peer::Gone;
        }
      }
      if (state == Peer::Gone) {
        gone_ = true;
        mlog::Add("Slicer", mlog::Level::Warning, "The client has gone; stopping the slicing job");
        if (kill_) *kill_ = true;
      }
    }
  }

  static inline std::mutex watchesMu;
  static inline std::vector<ClientWatch*> watches;  // guarded by watchesMu
  static inline bool terminating = false;           // guarded by watchesMu

  int fd_;
  bool interim_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, gone_ = false;
  std::atomic<bool>* kill_ = nullptr;
  pool::Future<void> watching_;
};

std::unique_lock<std::mutex> StopSlicing(std::chrono::milliseconds wait) {
  ClientWatch::StopAll();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto claim = slicer::sliceEngine.Claim();
    if (claim.owns_lock()) return claim;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The request is still busy (an upload, say): its files go now, as the process ends anyway.
      std::lock_guard lk(tempMu);
      for (const std::string& path : temps) core::RemoveAll(path);
      return claim;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PrinterAccess& PrinterClient() {
  static PrinterAccess access{getMachine, getProfile, getProfiles, getMask, uploadFile};
  return access;
}

namespace {

// The print estimate of a sliced plate, for the printer's record (plate.json "PrintEst", seconds) and
// the job's log line. The agent knows the printer's machine record and profile only, so the moves go
// at the speeds of a printer without library entry.
void estimate(plate::PlateStruct& plate, const format::Options& o, const profile::Struct& profile) {
  const double displayMm2 =
      static_cast<double>(o.PWidth) * o.XRes / 1000.0 * static_cast<double>(o.PHeight) * o.YRes / 1000.0;
  const printers::Plan plan = printers::PlanFor(profile, nullptr, o.Thickness, displayMm2);
  const std::vector<float> areas = printers::LayerAreas(plate.FillAreas, plate.LayersCount);
  const printers::Estimate e =
      printers::EstimatePrint(plan, {areas, plate.TotalSolidArea, 1.1, profile.ResinPrice, "€"});
  plate.PrintEst = std::llround(e.Seconds);
  Error updated;
  plate.Update(&updated);  // a plate.json that could not be written is logged by the writer
  mlog::Add("Slicer", mlog::Level::Notice, "Print estimate:", printers::Describe(e));
}

}  // namespace

Result<plate::PlateStruct> sliceFile(const ModelSlice& job) {
  PrinterAccess& p = PrinterClient();
  auto machine = p.getMachine(job.printer);
  if (!machine.ok()) return machine.err;
  // Every layer is several buffers of the display's size: a printer claiming a huge display is
  // refused before anything is fetched or allocated for it.
  if (Error e = format::CheckDisplay(machine.value.ProjectorWidth, machine.value.ProjectorHeight))
    return Error("printer " + job.printer + ": " + e.message());
  auto id = parseInt(job.profile);
  if (!id.ok()) return id.err;
  auto profile = p.getProfile(job.printer, id.value);
  if (!profile.ok()) return profile.err;

  plate::PlateStruct settings;
  settings.XRes = job.resolution.X;
  settings.YRes = job.resolution.Y;
  settings.ZRes = job.resolution.Z;
  // The agent's working folder is no printer: a mask file lying there is never applied. The job
  // uses the printer's own mask, fetched below, or none.
  settings.MaskEffect = 100;
  auto options = slicer::Options(machine.value, "", settings, profile.value, 0);
  if (profile.value.IgnoreMask == 0) {
    // A printer without a usable mask (or one larger than the layers) slices without one.
    const uint64_t layerPixels =
        static_cast<uint64_t>(options->PWidth) * static_cast<uint64_t>(options->PHeight);
    auto mask = p.getMask(job.printer, layerPixels);
    if (mask.ok() && !mask.value.empty()) {
      options->Mask = std::move(mask.value);
    } else {
      mlog::Add("Mask", mlog::Level::Warning,
                "The printer's light mask could not be used; slicing without a mask:",
                mask.ok() ? std::string("no readable mask image") : mask.err.message());
    }
  }
  options->File = job.model;
  options->Type = job.format == "obj" ? "obj" : "stl";
  options->FileSize = format::FileSize(job.model) / 1024 / 1024;
  options->SliceFromZero = true;
  if (!job.centre) options->AutoCenter = 1;
  options->Spool = job.spool;

  slicer::sliceEngine.Reset();
  if (job.watch) job.watch->Attach(&options->KillKey);
  auto sliced = slicer::RemoteSliceHost(slicer::sliceEngine, *options);
  if (job.watch) job.watch->Attach(nullptr);
  if (sliced.ok()) estimate(sliced.value, *options, profile.value);
  return sliced;
}

namespace {

void fail(httplib::Response& res) {
  ReplyMessage(res, 500, "Internal Server Error");
}

// Refuses a slicing request while another job runs: both would share the one monitor, progress
// value and plate list.
bool refuseBusy(const std::unique_lock<std::mutex>& claim, httplib::Response& res) {
  if (claim.owns_lock()) return false;
  ReplyMessage(res, 409, "A slicing job is already running");
  return true;
}

// Packs the plate folder and uploads it; prints the outcome. True when the plate was uploaded.
bool packAndUpload(const std::string& folder, const std::string& printer, const std::string& name,
                   const std::string& profile, compress::Spool* spool = nullptr) {
  auto archive = compress::Folder(folder, spool);
  if (!archive.ok()) {
    console("Error zip folder: " + archive.err.message());
    return false;
  }
  RemoveLater removeArchive(archive.value);
  if (Error e = PrinterClient().uploadFile(printer, archive.value, name, profile)) {
    console("Error uploading file: " + e.message());
    return false;
  }
  console("Plate has been uploaded\n");
  return true;
}

// POST /slice
void slice(const httplib::Request& req, httplib::Response& res) {
  const int fd = RequestSocket(req);
  ReplyWhenHalfClosed reply(fd, res);  // declared first: written once everything else has ended
  auto claim = slicer::sliceEngine.Claim();
  if (refuseBusy(claim, res)) return;
  ReleaseMemoryAtEnd release;
  ModelSlice job;
  job.printer = FormValue(req, "printer");
  job.profile = FormValue(req, "profile");
  job.model = FormValue(req, "stl");
  job.format = FormValue(req, "format");

  ClientWatch watch(fd, req.version == "HTTP/1.1");
  job.watch = &watch;
  // The layer workers compress each layer file as they write it; packing then only copies.
  compress::Spool spool;
  job.spool = &spool;
  Result<plate::PlateStruct> sliced = sliceFile(job);
  if (!sliced.ok()) {
    console("Error processing file: " + sliced.err.message());
    return fail(res);
  }
  RemoveLater removeFolder(sliced.value.Dir());
  if (watch.Gone()) return fail(res);
  if (!packAndUpload(sliced.value.Dir(), job.printer, FormValue(req, "name"), job.profile, &spool))
    return fail(res);
  res.status = 200;
}

// Drops the model plates that an advanced slice put into the process-wide plate list.
class PlatesAppended {
 public:
  PlatesAppended() {
    std::shared_lock lk(plate::PlatesLock);
    before_ = plate::Plates.List.size();
  }
  ~PlatesAppended() {
    std::unique_lock lk(plate::PlatesLock);
    if (plate::Plates.List.size() > before_) plate::Plates.List.resize(before_);
  }
  void Add(const plate::PlateStruct& p) {
    std::unique_lock lk(plate::PlatesLock);
    plate::Plates.List.push_back(p);
  }
  PlatesAppended(const PlatesAppended&) = delete;
  PlatesAppended& operator=(const PlatesAppended&) = delete;

 private:
  size_t before_ = 0;
};

// The printer's profile of this identifier in the process-wide list, or nullptr.
const profile::Struct* listedProfile(int64_t id) {
  for (const auto& p : profile::Profiles)
    if (p.ProfileID == id) return &p;
  return nullptr;
}

// POST /advanced-slice
void advancedSlice(const httplib::Request& req, httplib::Response& res) {
  const int fd = RequestSocket(req);
  ReplyWhenHalfClosed reply(fd, res);  // declared first: written once everything else has ended
  auto claim = slicer::sliceEngine.Claim();
  if (refuseBusy(claim, res)) return;
  ReleaseMemoryAtEnd release;
  auto count = parseInt(FormValue(req, "count"));
  const int64_t n = count.ok() ? count.value : 0;
  const std::string printer = FormValue(req, "printer");
  auto parsedDefault = parseInt(FormValue(req, "profile"));
  int64_t defaultProfile = parsedDefault.ok() ? parsedDefault.value : 0;
  auto failWith = [&](const std::string& why) {
    console("Error processing file: " + why);
    fail(res);
  };

  // The profiles give each model its cure time: without them the plate would expose nothing.
  auto profiles = PrinterClient().getProfiles(printer);
  if (!profiles.ok()) return failWith("the printer's profiles could not be read: " + profiles.err.message());
  profile::Profiles = std::move(profiles.value);
  // Every model's profile must be one of them, checked before anything is sliced.
  std::vector<int64_t> modelProfiles;
  for (int64_t i = 1; i <= n; ++i) {
    const std::string text = FormValue(req, "profiles_" + std::to_string(i));
    auto id = parseInt(text);
    if (!id.ok()) return failWith(id.err.message());
    if (!listedProfile(id.value)) {
      return failWith("profile " + text + " of model " + std::to_string(i) +
                      " is not among the printer's profiles");
    }
    modelProfiles.push_back(id.value);
  }

  // One plate has one layer height and one pixel size: those of its profile (the request's, else
  // the first model's). Every model is sliced at them and takes only its cure time from its own.
  slicer::Resolution plateResolution;
  machine::Configuration machine;
  if (n > 0) {
    const int64_t plateProfile = defaultProfile != 0 ? defaultProfile : modelProfiles.front();
    const profile::Struct* base = listedProfile(plateProfile);
    if (!base) {
      return failWith("the plate's profile " + std::to_string(plateProfile) +
                      " is not among the printer's profiles");
    }
    auto fetched = PrinterClient().getMachine(printer);
    if (!fetched.ok()) return failWith(fetched.err.message());
    machine = std::move(fetched.value);
    plateResolution = slicer::ResolutionOf(machine, plate::PlateStruct{}, *base);
    for (int64_t i = 1; i <= n; ++i) {
      const int64_t id = modelProfiles[static_cast<size_t>(i - 1)];
      const slicer::Resolution own = slicer::ResolutionOf(machine, plate::PlateStruct{}, *listedProfile(id));
      if (own == plateResolution) continue;
      mlog::Add("Slicer", mlog::Level::Warning, "Model", i, "of profile", id, "is sliced with the layers of",
                plateResolution.Z, "microns and pixels of", plateResolution.X, "x", plateResolution.Y,
                "microns of profile", plateProfile, "instead of its own", own.Z, "and", own.X, "x", own.Y,
                "microns: one plate has one layer height and pixel size; its cure time is its own");
    }
  }

  ClientWatch watch(fd, req.version == "HTTP/1.1");
  std::vector<RemoveLater> folders;
  PlatesAppended appended;
  std::vector<int64_t> plateIDs;
  std::optional<renderer::risk::Report> risks;  // the models' print-risk reports, joined
  for (int64_t i = 1; i <= n; ++i) {
    ModelSlice job;
    job.printer = printer;
    job.profile = FormValue(req, "profiles_" + std::to_string(i));
    job.model = FormValue(req, "stls_" + std::to_string(i));
    job.format = "stl";
    job.centre = false;
    job.watch = &watch;
    job.resolution = plateResolution;
    auto sliced = sliceFile(job);
    if (!sliced.value.CustomDir.empty()) folders.emplace_back(sliced.value.CustomDir);
    if (!sliced.ok()) return failWith(sliced.err.message());
    if (watch.Gone()) return fail(res);
    if (const auto& own = slicer::sliceEngine.LastRisk)
      risks = risks ? renderer::risk::Merge(*risks, *own) : *own;
    plate::PlateStruct p = std::move(sliced.value);
    p.PlateID = i + 1;
    p.ProfileID = modelProfiles[static_cast<size_t>(i - 1)];
    if (i == 1 && defaultProfile == 0) defaultProfile = p.ProfileID;
    appended.Add(p);
    plateIDs.push_back(i + 1);
  }

  auto made = core::TempFolder::Make("slicer");
  if (!made.ok()) {
    console("Error create remporary folder: " + made.err.message());
    return fail(res);
  }
  const std::string folder = made.value.Path();
  RemoveLater removeFolder(made.value.Release());
  plate::PlateStruct combined;
  combined.CustomDir = folder;
  combined.ProfileID = defaultProfile;
  // Combining stops too when the client goes.
  std::atomic<bool> stopCombining{false};
  watch.Attach(&stopCombining);
  Error combinedErr =
      slicer::advanced::GenerateAdvancedPlateLocally(combined, plateIDs, defaultProfile, &stopCombining);
  watch.Attach(nullptr);
  if (combinedErr) return failWith(combinedErr.message());
  if (risks)
    mlog::Add("Slicer", mlog::Level::Notice,
              "Print risks of the advanced plate:", renderer::risk::Summary(*risks));
  Error updated;
  combined.Update(&updated);
  if (updated) return failWith(updated.message());
  if (watch.Gone()) return fail(res);  // nobody waits for this plate: it is not uploaded
  if (!packAndUpload(folder, printer, FormValue(req, "name"), FormValue(req, "profile"))) return fail(res);
  res.status = 200;
}

// GET /slice: progress of the running or last slicing job.
void sliceJSON(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  ReplyJSON(req, res, 200, slicer::sliceEngine.Info());
}

}  // namespace

void RegisterSliceRoutes(Server& s) {
  s.Route("POST", "/slice", slice);
  s.Route("POST", "/advanced-slice", advancedSlice);
  s.Route("GET", "/slice", sliceJSON);
}

}  // namespace qv::agent
