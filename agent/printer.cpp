/*
 * Talks to printers over HTTP and turns what they serve into typed records, a mask image and the
 * printer list reply. Requests all pass through httpGet, which makes a new client for each URL,
 * bounds the body size and reports failures as an Error. Two routes lead to it: getJSONBody puts a
 * deadline on the whole exchange and serves the list and the profile arrays, while plainGet limits
 * only connecting and silence and serves the machine record, the single profile and the mask.
 * printerDetails drives the list: discovery first, then the machine record and the profiles of
 * each address in turn. The only state shared between calls is PrinterTimeouts.
 */
#include "agent/printer.h"

#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/server.h"
#include "mlog/mlog.h"
#include "pool/pool.h"
#include "renderer/mask/mask.h"
#include "setting/setting.h"

namespace qv::agent {

// httpGet reads this without a lock on every call, so a change reaches the requests that start
// after it and should not be made while others are starting.
ClientTimeouts PrinterTimeouts;

namespace {

namespace fs = std::filesystem;

// "http://host:port/path" → ("http://host:port", "/path").
std::pair<std::string, std::string> splitURL(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t slash = url.find('/', start);
  if (slash == std::string::npos) return {url, "/"};
  return {url.substr(0, slash), url.substr(slash)};
}

// Converts any duration to the seconds and microseconds pair that the client's setters take: 1500
// ms becomes 1 s and 500000 us.
template <class Rep, class Period>
void setTimeout(httplib::Client& c, void (httplib::Client::*set)(time_t, time_t),
                std::chrono::duration<Rep, Period> d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A zero, negative or sub-microsecond duration becomes the shortest time-out that can be
  // expressed, so a setter never receives 0 or a negative time.
  if (us < 1) us = 1;
  (c.*set)(static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000));
}

// Ends the client's exchange when the deadline passes, whatever state it is in.
class Watchdog {
 public:
  Watchdog(httplib::Client& c, std::chrono::milliseconds limit) : cli_(c) {
    watching_ = pool::Async([this, limit] {
      std::unique_lock lk(mu_);
      // The wait returns false only if the limit passes while done_ is still unset, so an exchange
      // that finishes in time is never stopped.
      if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
        fired_ = true;
        cli_.stop();
      }
    });
  }
  ~Watchdog() { finish(); }
  // Runs once when httpGet calls it and again from the destructor. It returns only when the task
  // has ended, so the task cannot touch the client or these members after they are gone.
  void finish() {
    {
      // The lock is released before the wait below: the task needs it to wake up and see done_,
      // and holding it would block both sides for good.
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watching_.valid()) watching_.wait();
  }
  // Read without the lock, so it is meaningful only after finish() has waited for the task.
  bool fired() const { return fired_; }

 private:
  httplib::Client& cli_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  pool::Future<void> watching_;
};

// A temporary folder that is removed with everything in it when the value goes.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    // The error_code form keeps the destructor from throwing; a folder that cannot be removed is
    // left behind silently.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Result<std::string> makeTempDir(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  // mkdtemp creates the folder and replaces the six X characters in place, so tmpl is the real
  // path afterwards. Concurrent calls with the same prefix get different folders.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdir " + tmpl + ": " + std::strerror(errno));
  return tmpl;
}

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

namespace {

// A plain GET with the slicing client's settings: the printer may take as long as it likes, as
// long as data keeps moving.
Result<std::string> plainGet(const std::string& url, size_t maxBody) {
  auto r = httpGet(url, false, maxBody);
  if (!r.ok()) return r.err;
  return std::move(r.value.Body);
}

}  // namespace

// Any HTTP status counts as success here; the caller finds it in Reply.Status. An Error means the
// exchange itself failed or the body was too large.
Result<Reply> httpGet(const std::string& url, bool limited, size_t maxBody) {
  auto [base, path] = splitURL(url);
  if (base.rfind("http://", 0) != 0) return Error(methodError("Get", url, "unsupported protocol scheme"));
  httplib::Client cli(base);
  const auto& t = PrinterTimeouts;
  // With the default times a limited request gets 10 s to connect and min(60 s, 10 s) = 10 s of
  // silence; an unlimited one gets 10 s and 60 s.
  auto connect = limited ? std::min(t.Connect, t.Exchange) : t.Connect;
  auto idle = limited ? std::min(t.Idle, t.Exchange) : t.Idle;
  setTimeout(cli, &httplib::Client::set_connection_timeout, connect);
  setTimeout(cli, &httplib::Client::set_read_timeout, idle);
  setTimeout(cli, &httplib::Client::set_write_timeout, idle);
  cli.set_keep_alive(false);

  Reply reply;
  bool tooLarge = false;
  const auto start = std::chrono::steady_clock::now();
  // Declared after cli, so it is destroyed first and its task never outlives the client it may
  // stop.
  std::optional<Watchdog> dog;
  if (limited) dog.emplace(cli, t.Exchange);
  auto res = cli.Get(
      path,
      [&](const httplib::Response& r) {
        reply.Status = r.status;
        return true;
      },
      [&](const char* data, size_t n) {
        // Tested before appending, so Body never grows past maxBody. With a limit of 10 and 8
        // bytes held, 2 more are accepted and 3 more end the transfer.
        if (reply.Body.size() + n > maxBody) {
          tooLarge = true;
          return false;
        }
        reply.Body.append(data, n);
        return true;
      });
  bool timedOut = false;
  if (dog) {
    dog->finish();
    // The clock is consulted too, because the client's own time-outs are cut to the same limit and
    // may end the request just before the watchdog does.
    timedOut = dog->fired() || std::chrono::steady_clock::now() - start >= t.Exchange;
  }
  // Comes first because refusing a chunk also makes the request fail, and the size is the real
  // reason. A reply that arrived whole is kept even if the deadline has passed by now.
  if (tooLarge)
    return Error(methodError("Get", url, "reply larger than " + std::to_string(maxBody) + " bytes"));
  if (timedOut && (!res || res.error() != httplib::Error::Success))
    return Error(methodError("Get", url,
                             "context deadline exceeded (Client.Timeout exceeded while awaiting "
                             "headers or reading the body)"));
  if (!res) return Error(methodError("Get", url, describe(res.error())));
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
  size_t next = address.find(':', colon + 1);
  std::string port =
      address.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  return {address.substr(0, colon), port};
}

Result<std::vector<std::string>> findPrinters() {
  std::vector<std::string> list;
  (void)setting::Load("network.json", list);  // a missing or bad file means: search the network
  if (!list.empty()) return list;
  return SearchQuorvex();
}

Error getJSONBody(const std::string& url, std::string& body) {
  auto r = httpGet(url, true, kMaxJSONBody);
  if (!r.ok()) {
    // The failure is printed as well as returned, and body is left untouched.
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
  // The list travels along with the error, so callers must check the error before using it.
  return {std::move(list), std::move(e)};
}

Result<profile::ProfilesStruct> getProfiles(const std::string& address) {
  profile::ProfilesStruct list;
  Error e = getJSON("http://" + address + "/json/db/profiles.json", list);
  return {std::move(list), std::move(e)};
}

Result<machine::Configuration> getMachine(const std::string& address) {
  auto body = plainGet("http://" + address + "/json/db/machine.json", kMaxJSONBody);
  if (!body.ok()) return body.err;
  machine::Configuration c;
  // The decoder's own error is replaced by this fixed text, while a failed request keeps its
  // message. getProfile, in contrast, passes decoding errors on.
  if (machine::Decode(body.value, c)) return Error("Machine not found ");
  return c;
}

Result<profile::Struct> getProfile(const std::string& address, int64_t id) {
  auto body = plainGet("http://" + address + "/json/db/profiles.json", kMaxJSONBody);
  if (!body.ok()) return body.err;
  profile::ProfilesStruct list;
  if (Error e = profile::DecodeList(body.value, list)) return e;
  for (const auto& p : list)
    if (p.ProfileID == id) return p;
  return Error("Profile not found ");
}

Result<std::vector<uint8_t>> getMask(const std::string& address, uint64_t maxPixels) {
  auto body = plainGet("http://" + address + "/static/plates/mask.png", kMaxMaskBody);
  if (!body.ok()) return body.err;
  auto dir = makeTempDir("mask");
  if (!dir.ok()) return dir.err;
  // Placed right after the folder is made so that every return below removes it. The return value
  // of Load is built before the removal runs.
  TempDir cleanup{dir.value};
  std::string file = dir.value + "/mask.png";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(body.value.data(), static_cast<std::streamsize>(body.value.size()));
    // Closing flushes the buffered bytes, so the test that follows also catches a late write
    // failure, and Load finds a complete file.
    out.close();
    if (!out) return Error("write " + file + ": cannot write the mask file");
  }
  return renderer::mask::Load(dir.value, 0, maxPixels);
}

// Addresses are asked one after another in the order found, so the waits for silent ones add up.
Result<std::vector<Printer>> printerList() {
  auto found = findPrinters();
  if (!found.ok()) return found.err;
  std::vector<Printer> printers;
  for (const auto& address : found.value) {
    // A printer that is switched off, or an address that is no printer, must not hide the others.
    Machine m;
    Error e = getJSON("http://" + address + "/json/db/machine.json", m);
    Result<std::vector<Profile>> profiles;
    // Profiles are requested only once the machine record was read; e then holds the first failure
    // of the two, and a printer is listed only if both succeeded.
    if (!e) {
      profiles = getProfilesArray(address);
      e = profiles.err;
    }
    if (e) {
      mlog::Add("Printer", mlog::Level::Warning, "Printer", address, "is not listed:", e);
      continue;
    }
    auto [ip, port] = splitAddress(address);
    printers.push_back(Printer{m.Name, ip, port, std::move(profiles.value)});
  }
  return printers;
}

void printerDetails(const httplib::Request& req, httplib::Response& res) {
  auto list = printerList();
  if (!list.ok()) {
    std::printf("Search/discovery error:  %s\n", list.err.message().c_str());
    std::fflush(stdout);
    // The caller gets a general message; the cause goes to standard output only.
    ReplyMessage(res, 500, "Internal Server Error");
    return;
  }
  Printers out;
  // PrinterArray is a type of its own, whose codec writes null when empty, so the elements are
  // moved across one by one instead of assigning the vector.
  out.PrintersArray.assign(std::make_move_iterator(list.value.begin()),
                           std::make_move_iterator(list.value.end()));
  ReplyJSON(req, res, 200, out);
}

}  // namespace qv::agent
