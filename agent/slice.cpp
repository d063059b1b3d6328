#include "agent/slice.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "agent/printer.h"
#include "agent/reply.h"
#include "agent/upload.h"
#include "compress/compress.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/steps.h"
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
#include "slicer/supported.h"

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

std::optional<bool> PeerClosed(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t selfLen = sizeof self, peerLen = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0)
    return std::nullopt;
  if (self.sin_family != AF_INET || peer.sin_family != AF_INET) return std::nullopt;
  core::FileDescriptor nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.Get() < 0) return std::nullopt;
  timeval wait{1, 0};  // the kernel answers at once; this only bounds a broken exchange
  ::setsockopt(nl.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The client's own socket: its source is our peer, its destination us.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = peer.sin_port;
  ask.req.id.idiag_dport = self.sin_port;
  ask.req.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = self.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.Get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return std::nullopt;
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(nl.Get(), buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return std::nullopt;
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
    if (e->error == -ENOENT) return true;  // no such socket any more
    return std::nullopt;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // The look-up falls back to a listening socket of the client's address and port: that is no
  // client. Otherwise a socket that no program holds any more has no inode.
  if (m->idiag_state == 10 /* TCP_LISTEN */ || m->id.idiag_dport != self.sin_port ||
      m->id.idiag_dst[0] != self.sin_addr.s_addr)
    return true;
  return m->idiag_inode == 0;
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
      case 400:
        return "Bad Request";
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

// Removes a temporary file or folder (core::TempFolder, core::MakeTempFile) with everything in it,
// and lets go of its lock, when the handler ends, however it ends.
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
    core::RemoveTemp(path_);
    std::lock_guard lk(tempMu);
    if (auto it = temps.find(path_); it != temps.end()) temps.erase(it);
  }

 private:
  std::string path_;
};

// Gives the memory a request's job freed back to the system when the request ends.
struct ReleaseMemoryAtEnd {
  ~ReleaseMemoryAtEnd() { pool::ReleaseMemory(); }
};

// The state and failure words of the last slicing job, for GET /slice.
struct LastJob {
  std::mutex mu;
  std::string state = "idle";  // guarded by mu
  std::string message;         // guarded by mu

  void Set(const std::string& s, const std::string& m) {
    std::lock_guard lk(mu);
    state = s;
    message = m;
  }
  std::pair<std::string, std::string> Get() {
    std::lock_guard lk(mu);
    return {state, message};
  }
};
LastJob lastJob;

}  // namespace

// Watches the connection of a slicing request while its job runs: when the client goes away the job
// is stopped (its printer requests end, its layers stop at the next one), so that nobody's plate
// keeps the machine busy or reaches the printer. Whether the client has gone is asked of the kernel
// (PeerClosed) when the connection's end of stream arrives and at every check the job makes between
// its steps; where the kernel cannot tell, a client that has only finished sending (a half-close)
// is told apart from one that closed the connection by an interim reply, which comes back as a
// reset. The agent's ending (GET /terminate, a signal) stops the jobs the same way.
class ClientWatch {
 public:
  // `interim`: the client speaks HTTP/1.1, so an interim reply may be written to it.
  ClientWatch(int fd, bool interim) : fd_(fd), interim_(interim) {
    {
      std::lock_guard all(watchesMu);
      watches.push_back(this);
      if (terminating) {
        std::lock_guard lk(mu_);
        markGone(true);
      }
    }
    if (fd_ >= 0 && !Gone()) watching_ = pool::Async([this] { run(); });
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

  // Stops the jobs of every slicing request and of every request that comes later.
  static void StopAll() {
    std::lock_guard all(watchesMu);
    terminating = true;
    for (ClientWatch* w : watches) {
      std::lock_guard lk(w->mu_);
      w->markGone(true);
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
  // Whether the job is stopped because the agent is ending (rather than its client gone).
  bool Ending() {
    std::lock_guard lk(mu_);
    return ending_;
  }
  // Set once the client has gone or the agent is ending; the job's printer requests and a test's
  // hold end on it.
  const std::atomic<bool>& StopFlag() const { return stopped_; }

  // Looks at the connection now: true when the client has gone (the job is then stopped).
  bool CheckNow() {
    if (Gone()) return true;
    if (fd_ < 0) return false;
    Peer state = PeerState(fd_);
    if (state != Peer::Gone) {
      if (std::optional<bool> closed = PeerClosed(fd_)) {
        if (*closed) state = Peer::Gone;
      } else if (state == Peer::Ended && interim_ && !probeAndWait()) {
        state = Peer::Gone;
      }
    }
    if (state == Peer::Gone) leave();
    return Gone();
  }

 private:
  // Requires mu_.
  void markGone(bool ending) {
    if (!gone_) ending_ = ending;
    gone_ = true;
    stopped_ = true;
    if (kill_) *kill_ = true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (gone_) return;
    mlog::Add("Slicer", mlog::Level::Warning, "The client has gone; stopping the slicing job");
    markGone(false);
  }

  // The kernel cannot tell: an interim reply to a client that has closed comes back as a reset,
  // which the loopback delivers at once. False when the client has gone.
  bool probeAndWait() {
    std::lock_guard lk(probeMu_);
    if (!probe(fd_)) return false;
    for (int i = 0; i < 10; ++i) {
      pollfd p{fd_, 0, 0};  // errors and hang-ups only
      if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    }
    return true;
  }

  void run() {
    constexpr auto every = std::chrono::milliseconds(200);
    // Without the kernel's word, polls between interim replies to a client that has ended: a second
    // at first, then twice as long each time up to half a minute, so a client that waits long reads
    // only a few.
    int probeEvery = 5, sinceProbe = probeEvery;
    std::unique_lock lk(mu_);
    while (!stop_ && !gone_) {
      cv_.wait_for(lk, every, [this] { return stop_; });
      if (stop_) break;
      lk.unlock();
      Peer state = PeerState(fd_);
      if (state == Peer::Ended) {
        if (std::optional<bool> closed = PeerClosed(fd_)) {
          state = *closed ? Peer::Gone : Peer::Waiting;
        } else if (interim_ && ++sinceProbe >= probeEvery) {
          // Without interim replies (HTTP/1.0) the client is taken at its word: it still waits.
          sinceProbe = 0;
          probeEvery = std::min(2 * probeEvery, 150);
          std::lock_guard probing(probeMu_);
          if (!probe(fd_)) state = Peer::Gone;
        }
      }
      if (state == Peer::Gone) leave();
      lk.lock();
    }
  }

  static inline std::mutex watchesMu;
  static inline std::vector<ClientWatch*> watches;  // guarded by watchesMu
  static inline bool terminating = false;           // guarded by watchesMu

  int fd_;
  bool interim_;
  std::mutex mu_, probeMu_;
  std::condition_variable cv_;
  bool stop_ = false, gone_ = false, ending_ = false;  // guarded by mu_
  std::atomic<bool> stopped_{false};
  std::atomic<bool>* kill_ = nullptr;  // guarded by mu_
  pool::Future<void> watching_;
};

// One slicing request's job: the step it is in (GET /slice "state"), the test hook at each step,
// the client checks between steps, and how it ended ("sent", "failed" or "stopped", with the words
// for the caller in the reply's "message" and in GET /slice).
class JobRun {
 public:
  JobRun(ClientWatch& watch, const httplib::Request& req, httplib::Response& res)
      : watch_(watch), req_(req), res_(res) {
    lastJob.Set(kStepPreparing, "");
  }
  ~JobRun() {
    if (!ended_) lastJob.Set("failed", "the job ended unexpectedly");  // an exception: answered 500
  }
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  ClientWatch& Watch() { return watch_; }

  // Enters a step. From slicing on, the client is looked at right after the test hook: false when it
  // has gone or the agent is ending; the job is then stopped and its reply set.
  bool Enter(const char* step) {
    lastJob.Set(step, "");
    core::PassStep(step, watch_.StopFlag());
    if (std::string_view(step) == kStepPreparing || !watch_.CheckNow()) return true;
    Fail(500);
    return false;
  }
  // Why the job fails, in words for the caller; kept until Fail.
  void Explain(std::string words) { words_ = std::move(words); }
  // Ends the job as failed with the words explained (or as stopped, when the client has gone or the
  // agent is ending): the reply carries `status` (500 for a stop) and the words.
  void Fail(int status) {
    std::string state = "failed";
    if (watch_.Gone()) {
      state = "stopped";
      status = 500;
      words_ = watch_.Ending() ? "Slicing was stopped: the agent is ending; nothing was sent"
                               : "Slicing was stopped: the client has gone; nothing was sent";
    } else if (words_.empty()) {
      words_ = "Internal Server Error";
    }
    ended_ = true;
    lastJob.Set(state, words_);
    ReplyMessage(res_, status, words_);
  }
  // The plate is on the printer: the job ends "sent", whatever the client does from now on.
  void Sent() {
    ended_ = true;
    lastJob.Set(kStepSent, "");
    core::PassStep(kStepSent, watch_.StopFlag());
    res_.status = 200;
  }
  // The success reply: what was sent (SentReply). A reply that cannot be encoded leaves the plate
  // sent; the caller then has the message alone.
  void Reply(const SentPlate& sent) {
    auto compact = SentReply(sent, "");
    auto pretty = SentReply(sent, "  ");
    if (compact.ok() && pretty.ok()) return ReplyJSON(req_, res_, 200, compact.value, pretty.value);
    mlog::Add("Slicer", mlog::Level::Warning,
              "The reply of the sent plate could not be encoded:", compact.ok() ? pretty.err : compact.err);
    ReplyMessage(res_, 200, SentMessage(sent));
  }

 private:
  ClientWatch& watch_;
  const httplib::Request& req_;
  httplib::Response& res_;
  std::string words_;
  bool ended_ = false;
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
  static PrinterAccess access{
      [](const std::string& printer, const Deadline& d) { return getMachine(printer, d); },
      [](const std::string& printer, int64_t id, const Deadline& d) { return getProfile(printer, id, d); },
      [](const std::string& printer, const Deadline& d) { return getProfiles(printer, d); },
      [](const std::string& printer, uint64_t maxPixels, const Deadline& d) {
        return getMask(printer, maxPixels, d);
      },
      uploadFile};
  return access;
}

namespace {

// The print estimate of a sliced plate, for the printer's record (plate.json "PrintEst", seconds) and
// the job's log line. The agent knows the printer's machine record and profile only, so the moves go
// at the speeds of a printer without library entry.
printers::Estimate estimate(plate::PlateStruct& plate, const format::Options& o,
                            const profile::Struct& profile) {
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
  return e;
}

// The words for a failed request to a printer for one of its records.
std::string printerTrouble(const std::string& printer, const std::string& record, const Error& e) {
  if (ExchangeFailure(e))
    return "the printer " + printer + " did not answer for " + record + ": " + e.message();
  return "the printer " + printer + " answered garbage for " + record + ": " + e.message();
}

// A job's options built from the printer's machine record and profile (with the printer's mask
// unless the profile ignores it), and the profile, which the print estimate reads.
struct Prepared {
  std::unique_ptr<format::Options> options;
  profile::Struct profile;
};

// The printer's machine record and profile for a job, and the options built from them. The words of
// a failure go to `explain`.
Result<Prepared> prepareOptions(const ModelSlice& job, const Deadline& deadline,
                                const std::function<void(std::string)>& explain) {
  PrinterAccess& p = PrinterClient();
  auto machine = p.getMachine(job.printer, deadline);
  if (!machine.ok()) {
    explain(printerTrouble(job.printer, "its settings (machine.json)", machine.err));
    return machine.err;
  }
  // Every layer is several buffers of the display's size: a printer claiming a huge display is
  // refused before anything is fetched or allocated for it.
  if (Error e = format::CheckDisplay(machine.value.ProjectorWidth, machine.value.ProjectorHeight)) {
    Error err("printer " + job.printer + ": " + e.message());
    explain(err.message());
    return err;
  }
  auto id = parseInt(job.profile);
  if (!id.ok()) {
    explain("the profile \"" + job.profile + "\" is not a profile identifier (a whole number)");
    return id.err;
  }
  auto profile = p.getProfile(job.printer, id.value, deadline);
  if (!profile.ok()) {
    explain(profile.err.message() == "Profile not found "
                ? "the printer " + job.printer + " has no profile " + job.profile
                : printerTrouble(job.printer, "its profiles (profiles.json)", profile.err));
    return profile.err;
  }

  // Hollowing asked for by the request goes over the profile's, as quorvex-slice's --hollow does.
  profile::ApplyHollowing(job.hollow, profile.value);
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
    auto mask = p.getMask(job.printer, layerPixels, deadline);
    if (deadline.Stopped()) return Error("slicing was stopped");
    if (mask.ok() && !mask.value.empty()) {
      options->Mask = std::move(mask.value);
    } else {
      mlog::Add("Mask", mlog::Level::Warning,
                "The printer's light mask could not be used; slicing without a mask:",
                mask.ok() ? std::string("no readable mask image") : mask.err.message());
    }
  }
  return Prepared{std::move(options), std::move(profile.value)};
}

// A yes-or-no form field: absent or empty is no.
Result<bool> flagField(const httplib::Request& req, const std::string& key) {
  std::string v = FormValue(req, key);
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v.empty() || v == "0" || v == "false" || v == "no" || v == "off") return false;
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  return Error("the form field \"" + key + "\" must be 1 or 0, not \"" + FormValue(req, key) + "\"");
}

// A number form field, when present.
Error numberField(const httplib::Request& req, const std::string& key, double& out) {
  const std::string v = FormValue(req, key);
  if (v.empty()) return Error();
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  if (end == v.c_str() || *end != '\0' || !std::isfinite(d))
    return Error("the form field \"" + key + "\" must be a number, not \"" + v + "\"");
  out = d;
  return Error();
}

}  // namespace

Result<support::Request> SupportRequestOf(const httplib::Request& req) {
  support::Request r;
  auto supports = flagField(req, "supports");
  if (!supports.ok()) return supports.err;
  auto drains = flagField(req, "drainHoles");
  if (!drains.ok()) return drains.err;
  r.Supports = supports.value;
  r.DrainHoles = drains.value;
  support::Settings& s = r.Sizes;
  if (Error e = numberField(req, "supportDensity", s.Density)) return e;
  if (Error e = numberField(req, "supportTipMm", s.TipDiameterMM)) return e;
  if (Error e = numberField(req, "elevationMm", s.ElevationMM)) return e;
  double drainMm = s.DrainDiameterMM;
  if (Error e = numberField(req, "drainMm", drainMm)) return e;
  if (!FormValue(req, "drainMm").empty()) s.DrainDiameterMM = s.VentDiameterMM = drainMm;
  if (Error e = support::Check(s)) return Error("the supports asked for cannot be made: " + e.message());
  const std::string points = FormValue(req, "supportPoints");
  if (!points.empty()) {
    if (!r.Supports) return Error("the form field \"supportPoints\" needs \"supports\"");
    auto list = support::PointsFromJSON(points);
    if (!list.ok()) return Error("the form field \"supportPoints\": " + list.err.message());
    r.Points = std::move(list.value);
  }
  return r;
}

Result<plate::PlateStruct> sliceFile(const ModelSlice& job) {
  auto explain = [&](std::string words) {
    if (job.run) job.run->Explain(std::move(words));
  };
  if (job.run) (void)job.run->Enter(kStepPreparing);
  const Deadline deadline =
      Deadline::In(PrinterTimeouts.Prepare, job.run ? &job.run->Watch().StopFlag() : nullptr);
  auto prepared = prepareOptions(job, deadline, explain);
  if (!prepared.ok()) return prepared.err;
  format::Options& o = *prepared.value.options;
  o.File = job.model;
  o.Type = job.format == "obj" ? "obj" : "stl";
  o.SliceFromZero = true;
  if (!job.centre) o.AutoCenter = 1;

  // The progress starts again at zero as the job's slicing begins.
  slicer::sliceEngine.Reset();
  // The plate folder is locked from the moment it is made: a program starting meanwhile leaves it.
  auto folder = core::TempFolder::Make("slicer");
  if (!folder.ok()) {
    mlog::Add("Remote-Slicer", mlog::Level::Error, "Directory permission", folder.err);
    explain("no temporary folder for the plate: " + folder.err.message());
    return folder.err;
  }
  if (job.run && !job.run->Enter(kStepSlicing)) return Error("slicing was stopped");
  plate::PlateStruct plate;
  plate.CustomDir = folder.value.Path();
  format::Control control;
  if (job.run) job.run->Watch().Attach(&control.KillKey);
  slicer::Job handed;
  handed.Control = &control;
  handed.Spool = job.spool;
  auto sliced = job.supports.Any()
                    ? slicer::SliceSupported(slicer::sliceEngine, o, plate, job.supports, std::move(handed))
                    : slicer::SliceIntoPlate(slicer::sliceEngine, o, plate, std::move(handed));
  if (job.run) job.run->Watch().Attach(nullptr);
  if (!sliced.ok()) {
    explain(sliced.err.message());
    return sliced.err;  // the folder goes with `folder`
  }
  (void)folder.value.Release();  // the caller's now, still locked
  const printers::Estimate e = estimate(sliced.value, o, prepared.value.profile);
  if (job.estimate) *job.estimate = e;
  return sliced;
}

namespace {

// Refuses a slicing request while another job runs: both would share the one monitor, progress
// value and plate list.
bool refuseBusy(const std::unique_lock<std::mutex>& claim, httplib::Response& res) {
  if (claim.owns_lock()) return false;
  ReplyMessage(res, 409, "A slicing job is already running");
  return true;
}

// A plate to pack and upload, and what the reply tells of it.
struct PlateSend {
  std::string folder;                // the plate folder
  std::string profile;               // the form's "profile", for the upload
  compress::Spool* spool = nullptr;  // when given, holds the layer files already compressed
  bool keep = false;                 // the sent archive is kept for the client (form field "keep")
  SentPlate sent;                    // the plate's name, printer, record, report and estimate
};

// The optional form fields of both slicing requests beyond their models.
struct FormExtras {
  profile::Hollowing hollow;
  bool keep = false;
  support::Request supports;
};

Result<FormExtras> formExtras(const httplib::Request& req) {
  FormExtras x;
  auto hollow = HollowingOf(req);
  if (!hollow.ok()) return hollow.err;
  x.hollow = std::move(hollow.value);
  auto keep = KeepOf(req);
  if (!keep.ok()) return keep.err;
  x.keep = keep.value;
  auto supports = SupportRequestOf(req);
  if (!supports.ok()) return supports.err;
  x.supports = std::move(supports.value);
  return x;
}

// A form field the job cannot take: refused with 400 before anything is fetched or sliced.
void refuseField(JobRun& run, const Error& e) {
  console("Error processing file: " + e.message());
  run.Explain(e.message());
  run.Fail(400);
}

// The sent archive, kept for the client under a new name and unlocked: the client opens it and
// removes it. Empty when it cannot be kept, or when the client has gone (nobody would remove it).
std::string keepArchive(JobRun& run, const std::string& archive) {
  if (run.Watch().Gone()) return "";
  auto kept = core::KeepTemp(archive, kKeptArchiveSuffix);
  if (!kept.ok()) {
    mlog::Add("Slicer", mlog::Level::Warning, "The sent archive could not be kept:", kept.err);
    return "";
  }
  // The client may work in another folder: it gets the whole path, whatever TMPDIR says.
  std::error_code ec;
  std::string path = fs::absolute(kept.value, ec).string();
  if (ec) path = kept.value;
  mlog::Add("Slicer", mlog::Level::Notice, "The sent archive is kept for the client:", path);
  return path;
}

// Packs the plate folder and uploads it, with the client checked before each; prints the outcome
// and ends the job, with the reply of the sent plate.
void packAndUpload(JobRun& run, PlateSend& send) {
  const std::string& printer = send.sent.printer;
  if (!run.Enter(kStepPacking)) return;
  auto archive = compress::Folder(send.folder, send.spool);
  if (!archive.ok()) {
    console("Error zip folder: " + archive.err.message());
    run.Explain("the plate could not be packed: " + archive.err.message());
    return run.Fail(500);
  }
  RemoveLater removeArchive(archive.value);  // unless it is kept
  if (!run.Enter(kStepUploading)) return;
  if (Error e = PrinterClient().uploadFile(printer, archive.value, send.sent.name, send.profile)) {
    console("Error uploading file: " + e.message());
    run.Explain(e.message().rfind("printer answered ", 0) == 0
                    ? "the printer " + printer + " refused the plate: " + e.message()
                    : "the plate could not be sent to the printer " + printer + ": " + e.message());
    return run.Fail(500);
  }
  console("Plate has been uploaded\n");
  run.Sent();
  if (send.keep) send.sent.archive = keepArchive(run, archive.value);
  run.Reply(send.sent);
}

// What the reply tells of a plate sliced for the request: its name, printer and record.
SentPlate sentPlate(const httplib::Request& req, const std::string& printer,
                    const plate::PlateStruct& plate) {
  SentPlate s;
  s.name = FormValue(req, "name");
  s.printer = printer;
  s.plate = plate;
  return s;
}

// The job of POST /slice.
void sliceOne(const httplib::Request& req, JobRun& run) {
  ModelSlice job;
  job.printer = FormValue(req, "printer");
  job.profile = FormValue(req, "profile");
  job.model = FormValue(req, "stl");
  job.format = FormValue(req, "format");
  job.centre = FormValue(req, "position") != "keep";
  job.run = &run;
  // The layer workers compress each layer file as they write it; packing then only copies.
  compress::Spool spool;
  job.spool = &spool;
  auto extras = formExtras(req);
  if (!extras.ok()) return refuseField(run, extras.err);
  job.hollow = extras.value.hollow;
  job.supports = extras.value.supports;
  printers::Estimate estimate;
  job.estimate = &estimate;
  Result<plate::PlateStruct> sliced = sliceFile(job);
  if (!sliced.ok()) {
    console("Error processing file: " + sliced.err.message());
    return run.Fail(500);
  }
  RemoveLater removeFolder(sliced.value.Dir());
  PlateSend send{sliced.value.Dir(), job.profile, &spool, extras.value.keep,
                 sentPlate(req, job.printer, sliced.value)};
  send.sent.risks = slicer::sliceEngine.LastRisk;
  send.sent.estimate = estimate;
  packAndUpload(run, send);
}

// Runs a slicing request's job (`job`, given the request's JobRun) when no other job runs, with its
// client watched and its reply written even to a client that has half-closed.
template <class Job>
void slicingRequest(const httplib::Request& req, httplib::Response& res, Job job) {
  const int fd = RequestSocket(req);
  ReplyWhenHalfClosed reply(fd, res);  // declared first: written once everything else has ended
  auto claim = slicer::sliceEngine.Claim();
  if (refuseBusy(claim, res)) return;
  ReleaseMemoryAtEnd release;
  ClientWatch watch(fd, req.version == "HTTP/1.1");
  JobRun run(watch, req, res);
  job(run);
}

// POST /slice
void slice(const httplib::Request& req, httplib::Response& res) {
  slicingRequest(req, res, [&](JobRun& run) { sliceOne(req, run); });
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

// What an advanced slice takes from its form: the models' files and profiles, and the plate's.
struct AdvancedForm {
  std::string printer;
  int64_t defaultProfile = 0;         // "profile", 0 when absent: the first model's
  std::vector<std::string> models;    // "stls_" + i
  std::vector<std::string> profiles;  // "profiles_" + i as given
  std::vector<int64_t> profileIDs;    // the same, parsed
};

// The models of the form, each with a profile among the printer's (read into the process-wide
// profile list first). The words of a failure go to `run`.
Error readAdvancedForm(const httplib::Request& req, int64_t n, const Deadline& deadline, JobRun& run,
                       AdvancedForm& form) {
  auto fail = [&](const std::string& why) {
    run.Explain(why);
    return Error(why);
  };
  // The profiles give each model its cure time: without them the plate would expose nothing.
  auto profiles = PrinterClient().getProfiles(form.printer, deadline);
  if (!profiles.ok()) return fail("the printer's profiles could not be read: " + profiles.err.message());
  profile::Profiles = std::move(profiles.value);
  // Every model's profile must be one of them, checked before anything is sliced.
  for (int64_t i = 1; i <= n; ++i) {
    const std::string text = FormValue(req, "profiles_" + std::to_string(i));
    auto id = parseInt(text);
    if (!id.ok()) {
      run.Explain("the profile \"" + text + "\" of model " + std::to_string(i) +
                  " is not a profile identifier (a whole number)");
      return id.err;
    }
    const profile::Struct* listed = listedProfile(id.value);
    if (!listed) {
      return fail("profile " + text + " of model " + std::to_string(i) +
                  " is not among the printer's profiles");
    }
    // Each model is exposed for its own profile's cure time: a model whose profile has none would
    // be in no image of the plate (and the plate would claim layers it does not hold).
    if (!(listed->CureTime > 0) || !std::isfinite(listed->CureTime)) {
      return fail("profile " + text + " of model " + std::to_string(i) +
                  " has no cure time (its CureTime is " + mlog::ToText(listed->CureTime) +
                  "): every model of an advanced plate is exposed for its own profile's CureTime");
    }
    form.models.push_back(FormValue(req, "stls_" + std::to_string(i)));
    form.profiles.push_back(text);
    form.profileIDs.push_back(id.value);
  }
  return Ok();
}

// One plate has one layer height and one pixel size: those of its profile (the request's, else the
// first model's). Every model is sliced at them and takes only its cure time from its own.
Result<slicer::Resolution> plateResolution(const AdvancedForm& form, const Deadline& deadline, JobRun& run) {
  const int64_t plateProfile = form.defaultProfile != 0 ? form.defaultProfile : form.profileIDs.front();
  const profile::Struct* base = listedProfile(plateProfile);
  if (!base) {
    const std::string why =
        "the plate's profile " + std::to_string(plateProfile) + " is not among the printer's profiles";
    run.Explain(why);
    return Error(why);
  }
  auto fetched = PrinterClient().getMachine(form.printer, deadline);
  if (!fetched.ok()) {
    run.Explain(printerTrouble(form.printer, "its settings (machine.json)", fetched.err));
    return fetched.err;
  }
  const machine::Configuration& machine = fetched.value;
  const slicer::Resolution resolution = slicer::ResolutionOf(machine, plate::PlateStruct{}, *base);
  for (size_t k = 0; k < form.profileIDs.size(); ++k) {
    const int64_t id = form.profileIDs[k];
    const slicer::Resolution own = slicer::ResolutionOf(machine, plate::PlateStruct{}, *listedProfile(id));
    if (own == resolution) continue;
    mlog::Add("Slicer", mlog::Level::Warning, "Model", k + 1, "of profile", id,
              "is sliced with the layers of", resolution.Z, "microns and pixels of", resolution.X, "x",
              resolution.Y, "microns of profile", plateProfile, "instead of its own", own.Z, "and", own.X,
              "x", own.Y, "microns: one plate has one layer height and pixel size; its cure time is its own");
  }
  return resolution;
}

// The job of POST /advanced-slice.
void sliceAdvanced(const httplib::Request& req, JobRun& run) {
  ClientWatch& watch = run.Watch();
  auto failed = [&](const std::string& why) {
    console("Error processing file: " + why);
    run.Fail(500);
  };
  // A plate without models would be uploaded without layers: refused before the printer is asked.
  const std::string countText = FormValue(req, "count");
  auto count = parseInt(countText);
  if (!count.ok() || count.value < 1) {
    const std::string why = "\"count\" must be the number of models, at least 1, not \"" + countText + "\"";
    console("Error processing file: " + why);
    run.Explain("the plate has no models: " + why);
    return run.Fail(400);
  }
  const int64_t n = count.value;
  AdvancedForm form;
  form.printer = FormValue(req, "printer");
  auto parsedDefault = parseInt(FormValue(req, "profile"));
  form.defaultProfile = parsedDefault.ok() ? parsedDefault.value : 0;
  auto extras = formExtras(req);
  if (!extras.ok()) return refuseField(run, extras.err);

  const Deadline deadline = Deadline::In(PrinterTimeouts.Prepare, &watch.StopFlag());
  if (Error e = readAdvancedForm(req, n, deadline, run, form)) return failed(e.message());
  auto resolution = plateResolution(form, deadline, run);
  if (!resolution.ok()) return failed(resolution.err.message());

  std::vector<RemoveLater> folders;
  PlatesAppended appended;
  std::vector<int64_t> plateIDs;
  std::optional<renderer::risk::Report> risks;  // the models' print-risk reports, joined
  int64_t defaultProfile = form.defaultProfile;
  for (int64_t i = 1; i <= n; ++i) {
    const size_t k = static_cast<size_t>(i - 1);
    ModelSlice job;
    job.printer = form.printer;
    job.profile = form.profiles[k];
    job.model = form.models[k];
    job.format = "stl";
    job.centre = false;  // the models keep their places on the plate, relative to each other
    job.run = &run;
    job.resolution = resolution.value;
    job.supports = extras.value.supports;
    job.hollow = extras.value.hollow;
    auto sliced = sliceFile(job);
    if (!sliced.ok()) return failed(sliced.err.message());
    folders.emplace_back(sliced.value.CustomDir);
    if (const auto& own = slicer::sliceEngine.LastRisk)
      risks = risks ? renderer::risk::Merge(*risks, *own) : *own;
    plate::PlateStruct p = std::move(sliced.value);
    p.PlateID = i + 1;
    p.ProfileID = form.profileIDs[k];
    if (i == 1 && defaultProfile == 0) defaultProfile = p.ProfileID;
    appended.Add(p);
    plateIDs.push_back(i + 1);
  }

  auto made = core::TempFolder::Make("slicer");
  if (!made.ok()) {
    console("Error create remporary folder: " + made.err.message());
    run.Explain("no temporary folder for the plate: " + made.err.message());
    return run.Fail(500);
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
  if (combinedErr) {
    run.Explain("the models' plates could not be combined: " + combinedErr.message());
    return failed(combinedErr.message());
  }
  if (risks)
    mlog::Add("Slicer", mlog::Level::Notice,
              "Print risks of the advanced plate:", renderer::risk::Summary(*risks));
  Error updated;
  combined.Update(&updated);
  if (updated) {
    run.Explain("the plate's record could not be written: " + updated.message());
    return failed(updated.message());
  }
  // The combined plate has no print estimate: its layers expose each model for its own time.
  PlateSend send{folder, FormValue(req, "profile"), nullptr, extras.value.keep,
                 sentPlate(req, form.printer, combined)};
  send.sent.risks = std::move(risks);
  packAndUpload(run, send);
}

// POST /advanced-slice
void advancedSlice(const httplib::Request& req, httplib::Response& res) {
  slicingRequest(req, res, [&](JobRun& run) { sliceAdvanced(req, run); });
}

// GET /slice: progress of the running or last slicing job, with its step and its failure words.
void sliceJSON(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  std::map<std::string, std::string> info = slicer::sliceEngine.Info();
  auto [state, message] = lastJob.Get();
  info["state"] = state;
  info["message"] = message;
  ReplyJSON(req, res, 200, info);
}

}  // namespace

void RegisterSliceRoutes(Server& s) {
  s.Route("POST", "/slice", slice);
  s.Route("POST", "/advanced-slice", advancedSlice);
  s.Route("GET", "/slice", sliceJSON);
}

}  // namespace qv::agent
