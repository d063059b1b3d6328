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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "agent/printer.h"
#include "agent/upload.h"
#include "compress/compress.h"
#include "core/files.h"
#include "format/options.h"
#include "mlog/mlog.h"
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
bool PeerClosed(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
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

// The temporary files and folders of the running requests: the agent's ending removes what a
// request could not remove itself in time (an upload to a printer that does not answer).
std::mutex tempMu;
std::multiset<std::string> temps;  // guarded by tempMu

// Removes a file or folder with everything in it when the handler ends, however it ends.
class RemoveLater {
 public:
  RemoveLater() = default;
  explicit RemoveLater(std::string path) : path_(std::move(path)) {
    if (path_.empty()) return;
    std::lock_guard lk(tempMu);
    temps.insert(path_);
  }
  RemoveLater(RemoveLater&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  RemoveLater& operator=(RemoveLater&&) = delete;
  ~RemoveLater() {
    if (path_.empty()) return;
    core::RemoveAll(path_);
    std::lock_guard lk(tempMu);
    if (auto it = temps.find(path_); it != temps.end()) temps.erase(it);
  }

 private:
  std::string path_;
};

}  // namespace

// Watches the connection of a slicing request while its job runs: when the client goes away the job
// is killed (at its next layer), so that nobody's plate keeps the machine busy.
// The agent's ending (GET /terminate) stops the jobs the same way.
class ClientWatch {
 public:
  explicit ClientWatch(int fd) : fd_(fd) {
    {
      std::lock_guard all(watchesMu);
      watches.push_back(this);
      gone_ = terminating;
    }
    if (fd_ >= 0 && !gone_) thread_ = std::thread([this] { run(); });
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
    if (thread_.joinable()) thread_.join();
  }

  // Kills the jobs of every slicing request and of every request that comes later.
  static void StopAll() {
    std::lock_guard all(watchesMu);
    terminating = true;
    for (ClientWatch* w : watches) {
      std::lock_guard lk(w->mu_);
      w->gone_ = true;
      if (w->job_) w->job_->KillKey = true;
    }
  }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // The job to kill while it runs; nullptr when it has ended.
  void Attach(format::Options* o) {
    std::lock_guard lk(mu_);
    job_ = o;
    if (job_ && gone_) job_->KillKey = true;
  }
  bool Gone() {
    std::lock_guard lk(mu_);
    return gone_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_ && !gone_) {
      cv_.wait_for(lk, std::chrono::milliseconds(200), [this] { return stop_; });
      if (stop_) break;
      if (PeerClosed(fd_)) {
        gone_ = true;
        mlog::Add("Slicer", mlog::Level::Warning, "The client has gone; stopping the slicing job");
        if (job_) job_->KillKey = true;
      }
    }
  }

  static inline std::mutex watchesMu;
  static inline std::vector<ClientWatch*> watches;  // guarded by watchesMu
  static inline bool terminating = false;           // guarded by watchesMu

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, gone_ = false;
  format::Options* job_ = nullptr;
  std::thread thread_;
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

Result<plate::PlateStruct> sliceFile(const std::string& printer, const std::string& profileText,
                                     const std::string& model, const std::string& format, bool centre,
                                     ClientWatch* watch, compress::Spool* spool) {
  PrinterAccess& p = PrinterClient();
  auto machine = p.getMachine(printer);
  if (!machine.ok()) return machine.err;
  auto id = parseInt(profileText);
  if (!id.ok()) return id.err;
  auto profile = p.getProfile(printer, id.value);
  if (!profile.ok()) return profile.err;

  auto options = slicer::Options(machine.value, "", plate::PlateStruct{}, profile.value, 0);
  if (profile.value.IgnoreMask == 0) {
    // A printer without a usable mask (or one larger than the layers) slices without one.
    const uint64_t layerPixels = static_cast<uint64_t>(std::max<int64_t>(options->PWidth, 0)) *
                                 static_cast<uint64_t>(std::max<int64_t>(options->PHeight, 0));
    auto mask = p.getMask(printer, layerPixels);
    if (mask.ok()) options->Mask = std::move(mask.value);
  }
  options->File = model;
  options->Type = format == "obj" ? "obj" : "stl";
  options->FileSize = format::FileSize(model) / 1024 / 1024;
  options->SliceFromZero = true;
  if (!centre) options->AutoCenter = 1;
  options->Spool = spool;

  slicer::sliceEngine.Reset();
  if (watch) watch->Attach(options.get());
  auto sliced = slicer::RemoteSliceHost(slicer::sliceEngine, *options);
  if (watch) watch->Attach(nullptr);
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
  auto claim = slicer::sliceEngine.Claim();
  if (refuseBusy(claim, res)) return;
  const std::string printer = FormValue(req, "printer");
  const std::string profile = FormValue(req, "profile");
  const std::string model = FormValue(req, "stl");
  const std::string format = FormValue(req, "format");

  ClientWatch watch(RequestSocket(req));
  // The layer workers compress each layer file as they write it; packing then only copies.
  compress::Spool spool;
  Result<plate::PlateStruct> sliced = sliceFile(printer, profile, model, format, true, &watch, &spool);
  if (!sliced.ok()) {
    console("Error processing file: " + sliced.err.message());
    return fail(res);
  }
  RemoveLater removeFolder(sliced.value.Dir());
  if (watch.Gone()) return fail(res);
  if (!packAndUpload(sliced.value.Dir(), printer, FormValue(req, "name"), profile, &spool)) return fail(res);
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

// POST /advanced-slice
void advancedSlice(const httplib::Request& req, httplib::Response& res) {
  auto claim = slicer::sliceEngine.Claim();
  if (refuseBusy(claim, res)) return;
  auto count = parseInt(FormValue(req, "count"));
  const int64_t n = count.ok() ? count.value : 0;
  const std::string printer = FormValue(req, "printer");
  auto parsedDefault = parseInt(FormValue(req, "profile"));
  int64_t defaultProfile = parsedDefault.ok() ? parsedDefault.value : 0;

  auto profiles = PrinterClient().getProfiles(printer);
  profile::Profiles = profiles.ok() ? std::move(profiles.value) : profile::ProfilesStruct{};

  ClientWatch watch(RequestSocket(req));
  std::vector<RemoveLater> folders;
  PlatesAppended appended;
  std::vector<int64_t> plateIDs;
  for (int64_t i = 1; i <= n; ++i) {
    const std::string profile = FormValue(req, "profiles_" + std::to_string(i));
    const std::string model = FormValue(req, "stls_" + std::to_string(i));
    auto sliced = sliceFile(printer, profile, model, "stl", false, &watch);
    if (!sliced.value.CustomDir.empty()) folders.emplace_back(sliced.value.CustomDir);
    if (!sliced.ok()) {
      console("Error processing file: " + sliced.err.message());
      return fail(res);
    }
    if (watch.Gone()) return fail(res);
    plate::PlateStruct p = std::move(sliced.value);
    p.PlateID = i + 1;
    auto id = parseInt(profile);
    p.ProfileID = id.ok() ? id.value : 0;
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
  if (Error e = slicer::advanced::GenerateAdvancedPlateLocally(combined, plateIDs, defaultProfile)) {
    console("Error processing file: " + e.message());
    return fail(res);
  }
  Error updated;
  combined.Update(&updated);
  if (updated) {
    console("Error processing file: " + updated.message());
    return fail(res);
  }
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
