/*
 * Fetches records from printers over HTTP and builds the printer list from them. Requests go
 * through httpGet, which combines the client's own time-outs with a Watchdog that can stop the
 * client from another task. The small JSON reads of the list come through getJSONBody with the
 * Exchange limit, while the machine, profile and mask reads use plainGet and are bounded overall
 * only by the caller's Deadline. printerList finds the addresses, lets several tasks ask them at
 * once and keeps those that answered; printerDetails turns the result into a reply. Failures
 * travel back as Error values, and those of httpGet share one wording that ExchangeFailure
 * recognises.
 */
#include "agent/printer.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/server.h"
#include "core/files.h"
#include "mlog/mlog.h"
#include "pool/pool.h"
#include "renderer/mask/mask.h"
#include "setting/setting.h"

namespace qv::agent {

ClientTimeouts PrinterTimeouts;

namespace {

namespace fs = std::filesystem;

// "http://host:port/path" → ("http://host:port", "/path").
std::pair<std::string, std::string> splitURL(const std::string& url) {
  // The search for the path starts after "://", or the scheme's own slashes would be taken for it.
  // A URL without a path gets "/".
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t slash = url.find('/', start);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

template <class Rep, class Period>
void setTimeout(httplib::Client& c, void (httplib::Client::*set)(time_t, time_t),
                std::chrono::duration<Rep, Period> d) {
  // The client takes whole seconds and the remaining microseconds: 1500 ms becomes 1 and 500000. A
  // deadline that has just passed gives zero or less, raised to 1 so the limit stays positive.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1) us = 1;
  (c.*set)(static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000));
}

// Ends the client's exchange when the deadline passes or the stop flag is set, whatever state the
// exchange is in. The flag is looked at every few tens of milliseconds.
class Watchdog {
 public:
  enum class Fired { No, Late, Stopped };

  Watchdog(httplib::Client& c, std::chrono::steady_clock::time_point until, const std::atomic<bool>* stop)
      : cli_(c) {
    // The task uses this object's members through `this`, so the object must stay in place until
    // finish() has waited for the task.
    watching_ = pool::Async([this, until, stop] {
      constexpr auto look = std::chrono::milliseconds(50);
      // Held except during the wait below, so finish() cannot set done_ while cli_.stop() is
      // running.
      std::unique_lock lk(mu_);
      while (!done_) {
        // The flag is looked at first: when it is set and the deadline has passed too, the result
        // is Stopped.
        if (stop != nullptr && stop->load()) {
          fired_ = Fired::Stopped;
        } else if (std::chrono::steady_clock::now() >= until) {
          fired_ = Fired::Late;
        }
        if (fired_ != Fired::No) {
          cli_.stop();
          return;
        }
        const auto now = std::chrono::steady_clock::now();
        // With a flag and 120 ms left, the waits are about 50, 50 and 20 ms. Without a flag
        // nothing has to be polled, so one wait runs to the deadline.
        const auto next = stop != nullptr && until - now > look ? now + look : until;
        // The predicate ends the wait as soon as finish() sets done_; a spurious wake-up goes back
        // to waiting.
        cv_.wait_until(lk, next, [this] { return done_; });
      }
    });
  }
  // Waits for the task on every way out of the scope, since it refers to the client and to the
  // members here. A second finish() after an explicit one is harmless.
  ~Watchdog() { finish(); }
  void finish() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watching_.valid()) watching_.wait();
  }
  // Read without the lock, so call it only after finish(), when the task can no longer write it.
  Fired fired() const { return fired_; }

 private:
  httplib::Client& cli_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Fired fired_ = Fired::No;
  pool::Future<void> watching_;
};

// ExchangeFailure recognises errors by this beginning, so a change to the format must be made in
// both places.
std::string methodError(const std::string& method, const std::string& url, const std::string& why) {
  return method + " \"" + url + "\": " + why;
}

}  // namespace

std::string describe(httplib::Error e) {
  switch (e) {
    case httplib::Error::Connection:
      return "connection refused or host unreachable";
    case httplib::Error::ConnectionTimeout:
      return "connect: i/o timeout";
    case httplib::Error::Read:
      return "no reply, the reply was cut off, or no data came for too long";
    case httplib::Error::Write:
      return "the printer stopped taking the request, or closed the connection";
    default:
      return httplib::to_string(e);
  }
}

Deadline Deadline::In(std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  Deadline d;
  d.Until = std::chrono::steady_clock::now() + limit;
  d.Stop = stop;
  return d;
}

bool ExchangeFailure(const Error& e) {
  // A search backwards from position 0 can match only at the start, which makes this a prefix
  // test. Every error httpGet returns matches, including the one for a reply over maxBody.
  return e.message().rfind("Get \"", 0) == 0 || e.message().rfind("Post \"", 0) == 0;
}

namespace {

// A plain GET with the slicing client's settings: the printer may take as long as it likes, as
// long as data keeps moving and the job's deadline allows.
Result<std::string> plainGet(const std::string& url, size_t maxBody, const Deadline& deadline) {
  auto r = httpGet(url, false, maxBody, deadline);
  if (!r.ok()) return r.err;
  return std::move(r.value.Body);
}

std::string seconds(std::chrono::milliseconds d) {
  char text[32];
  // "%g" drops needless zeros: 120000 ms gives "120" and 1500 ms gives "1.5".
  std::snprintf(text, sizeof text, "%g", static_cast<double>(d.count()) / 1000);
  return text;
}

}  // namespace

Result<Reply> httpGet(const std::string& url, bool limited, size_t maxBody, const Deadline& deadline) {
  auto [base, path] = splitURL(url);
  if (base.rfind("http://", 0) != 0) return Error(methodError("Get", url, "unsupported protocol scheme"));
  if (deadline.Stopped()) return Error(methodError("Get", url, "stopped: the request was given up"));
  httplib::Client cli(base);
  const auto& t = PrinterTimeouts;
  const auto start = std::chrono::steady_clock::now();
  // The exchange ends at the earlier of its own limit and the job's deadline.
  const auto exchangeEnd = limited ? start + t.Exchange : std::chrono::steady_clock::time_point::max();
  // A limited request with 10 s for the exchange and 3 s left of the job ends after 3 s. With
  // neither limit, until stays at max() and bounded is false.
  const auto until = std::min(exchangeEnd, deadline.Until);
  const bool bounded = until != std::chrono::steady_clock::time_point::max();
  const auto left = bounded ? std::chrono::duration_cast<std::chrono::milliseconds>(until - start)
                            : std::chrono::milliseconds::max();
  // Each phase is capped by the time left, so in that example connecting, reading and writing each
  // get at most 3 s. These caps apply per wait; the total is kept by the watchdog.
  setTimeout(cli, &httplib::Client::set_connection_timeout, std::min(t.Connect, left));
  setTimeout(cli, &httplib::Client::set_read_timeout, std::min(t.Idle, left));
  setTimeout(cli, &httplib::Client::set_write_timeout, std::min(t.Idle, left));
  cli.set_keep_alive(false);

  Reply reply;
  bool tooLarge = false;
  // Declared after cli so that it is destroyed first; its task must not outlive the client it may
  // stop.
  std::optional<Watchdog> dog;
  if (bounded || deadline.Stop != nullptr) dog.emplace(cli, until, deadline.Stop);
  auto res = cli.Get(
      path,
      [&](const httplib::Response& r) {
        reply.Status = r.status;
        return true;
      },
      [&](const char* data, size_t n) {
        // Checked before appending, so Body never grows beyond maxBody; a reply of exactly maxBody
        // bytes is accepted.
        if (reply.Body.size() + n > maxBody) {
          tooLarge = true;
          return false;
        }
        reply.Body.append(data, n);
        return true;
      });
  Watchdog::Fired fired = Watchdog::Fired::No;
  if (dog) {
    // The task must have ended before fired() is read.
    dog->finish();
    fired = dog->fired();
    // The client's own time-outs were cut to the same limit and may end the exchange just before
    // the watchdog wakes; that counts as late too.
    if (fired == Watchdog::Fired::No && bounded && std::chrono::steady_clock::now() >= until)
      fired = Watchdog::Fired::Late;
  }
  // Comes before the general failure test, because refusing the data makes the client report a
  // failure of its own that would hide the reason.
  if (tooLarge)
    return Error(methodError("Get", url, "reply larger than " + std::to_string(maxBody) + " bytes"));
  // The watchdog's verdict counts only for a failed exchange: a reply that was complete when the
  // time ran out is kept.
  const bool failed = !res || res.error() != httplib::Error::Success;
  if (failed && fired == Watchdog::Fired::Stopped)
    return Error(methodError("Get", url, "stopped: the request was given up"));
  if (failed && fired == Watchdog::Fired::Late) {
    // Tells which of the two limits was the earlier one; when they are equal, the exchange's own
    // is named.
    if (until == exchangeEnd)
      return Error(methodError("Get", url,
                               "context deadline exceeded (Client.Timeout exceeded while awaiting "
                               "headers or reading the body)"));
    return Error(methodError("Get", url,
                             "the printer did not send it in time (a job allows " + seconds(t.Prepare) +
                                 " s for the printer's records)"));
  }
  if (!res) return Error(methodError("Get", url, describe(res.error())));
  // No status is turned into an error: a 404 comes back as a successful Result with its body, for
  // the caller to judge.
  reply.Status = res->status;
  return reply;
}

bool IsExist(const std::vector<std::string>& list, const std::string& text) {
  for (const auto& s : list)
    if (s == text) return true;
  return false;
}

std::pair<std::string, std::string> splitAddress(const std::string& address) {
  size_t colon = address.find(':');
  if (colon == std::string::npos) return {address, "80"};
  // Only the text between the first two colons is the port: "a:1:2" gives "a" and "1", and "a:"
  // gives an empty port.
  size_t next = address.find(':', colon + 1);
  std::string port =
      address.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  return {address.substr(0, colon), port};
}

Result<std::vector<std::string>> findPrinters() {
  // A missing or bad file means: search the network. Only a regular file of a bounded size is read
  // (a link to a device or a FIFO must neither fill the memory nor hold the request).
  std::vector<std::string> list;
  std::error_code ec;
  // symlink_status does not follow a link, so even a dangling one counts as present and its
  // rejection is logged below.
  if (fs::exists(fs::symlink_status("network.json", ec))) {
    auto text = core::ReadRegularFile("network.json", kMaxNetworkJSON);
    if (!text.ok()) {
      mlog::Add("Printer", mlog::Level::Warning, "network.json is not used:", text.err);
    } else if (Error e = setting::FromJSON(text.value, list)) {
      // Drops whatever a failed decode left behind, so that the empty list leads to the search.
      list.clear();
    }
  }
  if (!list.empty()) return list;
  return SearchQuorvex();
}

Error getJSONBody(const std::string& url, std::string& body, const Deadline& deadline) {
  // On failure body is left untouched; on success it is replaced whatever the status code was.
  auto r = httpGet(url, true, kMaxJSONBody, deadline);
  if (!r.ok()) {
    std::printf("Quorvex does NOT respond. %s\n", r.err.message().c_str());
    std::fflush(stdout);
    return r.err;
  }
  body = std::move(r.value.Body);
  return Ok();
}

Result<std::vector<Profile>> getProfilesArray(const std::string& address) {
  std::vector<Profile> list;
  Error e = getJSON("http://" + address + "/json/db/profiles.json", list);
  // The list and the error are returned together, so check the result before using the list.
  return {std::move(list), std::move(e)};
}

Result<profile::ProfilesStruct> getProfiles(const std::string& address, const Deadline& deadline) {
  profile::ProfilesStruct list;
  Error e = getJSON("http://" + address + "/json/db/profiles.json", list, deadline);
  return {std::move(list), std::move(e)};
}

Result<machine::Configuration> getMachine(const std::string& address, const Deadline& deadline) {
  auto body = plainGet("http://" + address + "/json/db/machine.json", kMaxJSONBody, deadline);
  if (!body.ok()) return body.err;
  machine::Configuration c;
  // The decoder's own error is replaced by this fixed text, while a failed fetch above keeps its
  // detailed message.
  if (machine::Decode(body.value, c)) return Error("Machine not found ");
  return c;
}

Result<profile::Struct> getProfile(const std::string& address, int64_t id, const Deadline& deadline) {
  auto body = plainGet("http://" + address + "/json/db/profiles.json", kMaxJSONBody, deadline);
  if (!body.ok()) return body.err;
  profile::ProfilesStruct list;
  if (Error e = profile::DecodeList(body.value, list)) return e;
  for (const auto& p : list)
    if (p.ProfileID == id) return p;
  return Error("Profile not found ");
}

Result<std::vector<uint8_t>> getMask(const std::string& address, uint64_t maxPixels,
                                     const Deadline& deadline) {
  auto body = plainGet("http://" + address + "/static/plates/mask.png", kMaxMaskBody, deadline);
  if (!body.ok()) return body.err;
  // The loader reads from a folder, so the image takes a detour through a file. dir must live
  // until Load has returned, or the folder would be gone before it is read.
  auto dir = core::TempFolder::Make("mask");  // removed with the value
  if (!dir.ok()) return dir.err;
  const std::string file = dir.value.Path() + "/mask.png";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(body.value.data(), static_cast<std::streamsize>(body.value.size()));
    // Closed before the test, because buffered bytes may fail to reach the disk only when they are
    // flushed here.
    out.close();
    if (!out) return Error("write " + file + ": cannot write the mask file");
  }
  return renderer::mask::Load(dir.value.Path(), 0, maxPixels);
}

namespace {

// One printer of the list, asked within the list's deadline; empty when it does not answer.
std::optional<Printer> askPrinter(const std::string& address, const Deadline& deadline) {
  Machine m;
  Error e = getJSON("http://" + address + "/json/db/machine.json", m, deadline);
  std::vector<Profile> profiles;
  // The profiles are asked for only when the machine record was read. Either failure leaves the
  // whole printer out, so no entry is half filled.
  if (!e) e = getJSON("http://" + address + "/json/db/profiles.json", profiles, deadline);
  if (e) {
    mlog::Add("Printer", mlog::Level::Warning, "Printer", address, "is not listed:", e);
    return std::nullopt;
  }
  auto [ip, port] = splitAddress(address);
  return Printer{m.Name, ip, port, std::move(profiles)};
}

}  // namespace

Result<std::vector<Printer>> printerList() {
  auto found = findPrinters();
  if (!found.ok()) return found.err;
  const std::vector<std::string>& addresses = found.value;
  // The printers are asked at once, under one deadline: printers that are switched off, or addresses
  // that accept and never answer, cannot hold the list longer than one exchange, however many.
  const Deadline deadline = Deadline::In(PrinterTimeouts.Exchange, nullptr);
  // One slot for each address: the tasks write to different elements and need no lock, and the
  // order found is kept whichever printer answers first.
  std::vector<std::optional<Printer>> answers(addresses.size());
  std::atomic<size_t> next{0};
  auto ask = [&] {
    // The atomic increment gives each index to one task. With 40 addresses, 16 tasks start and
    // each takes the next free index when done, so a slow printer occupies only one of them.
    for (size_t i; (i = next++) < addresses.size();) answers[i] = askPrinter(addresses[i], deadline);
  };
  {
    // The tasks hold references to answers, next and deadline, so this block must not be left
    // before they have ended.
    std::vector<pool::Future<void>> asking;
    for (size_t k = 0; k < std::min(addresses.size(), kMaxPrintersAsked); ++k)
      asking.push_back(pool::Async(ask));
  }  // each waits for its task as it goes
  std::vector<Printer> printers;
  // Empty slots are printers that failed and were already logged by askPrinter.
  for (auto& a : answers)
    if (a) printers.push_back(std::move(*a));
  return printers;
}

void printerDetails(const httplib::Request& req, httplib::Response& res) {
  auto list = printerList();
  // Only a failed discovery gives a 500, with the detail printed locally and not sent; finding no
  // printer is a normal reply.
  if (!list.ok()) {
    std::printf("Search/discovery error:  %s\n", list.err.message().c_str());
    std::fflush(stdout);
    ReplyMessage(res, 500, "Internal Server Error");
    return;
  }
  Printers out;
  // Moved element by element because PrinterArray is a type of its own, whose Codec writes an
  // empty list as null.
  out.PrintersArray.assign(std::make_move_iterator(list.value.begin()),
                           std::make_move_iterator(list.value.end()));
  ReplyJSON(req, res, 200, out);
}

}  // namespace qv::agent
