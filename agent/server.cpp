#include "agent/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::agent {

namespace {

constexpr const char* kJsonType = "application/json; charset=UTF-8";
constexpr const char* kTextType = "text/plain; charset=UTF-8";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string urlDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// First value of `name` in an application/x-www-form-urlencoded text.
bool urlEncodedValue(std::string_view body, const std::string& name, std::string& out) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    std::string key = urlDecode(pair.substr(0, eq));
    if (key == name) {
      out = eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1));
      return true;
    }
    pos = amp + 1;
  }
  return false;
}

// Every name=value pair of an application/x-www-form-urlencoded text, decoded, added to `params`.
void parseUrlEncoded(std::string_view body, httplib::Params& params) {
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view pair = body.substr(pos, amp - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      params.emplace(urlDecode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1)));
    }
    pos = amp + 1;
  }
}

// Connections each hold a thread while they are read and answered (the HTTP library works that
// way). The pool grows with the connections up to a large bound, so connections that stall while
// sending their request (each may hold its thread for the whole read time-out) cannot leave the
// progress polling and termination of the desktop bridge without a thread. Threads beyond the first
// few end once they have been idle for a moment: an idle agent keeps a handful.
class ConnectionPool : public httplib::TaskQueue {
 public:
  // `serving` is told of the pool when it starts, and of none when it shuts down (the waiting room
  // hands it no more connections from then on).
  ConnectionPool(size_t base, size_t max, std::chrono::milliseconds linger,
                 std::function<void(httplib::TaskQueue*)> serving)
      : base_(base), max_(max), linger_(linger), serving_(std::move(serving)) {
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < base; ++i) startThread();
    }
    if (serving_) serving_(this);
  }
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> done;
    {
      std::lock_guard lk(mu_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && threads_.size() < max_) startThread();
      done = reap();
    }
    cv_.notify_one();
    for (auto& t : done) t.join();
  }

  // Finishes the jobs already queued, then ends every thread.
  void shutdown() override {
    if (serving_) {
      serving_(nullptr);
      serving_ = nullptr;
    }
    std::map<std::thread::id, std::thread> threads;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      threads.swap(threads_);
      finished_.clear();
    }
    cv_.notify_all();
    for (auto& [id, t] : threads) t.join();
  }

 private:
  void startThread() {
    std::thread t([this] { work(); });
    const auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  }

  // The threads that have ended on their own, to be joined outside the lock.
  std::vector<std::thread> reap() {
    std::vector<std::thread> done;
    for (const auto& id : finished_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
    return done;
  }

  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      const bool woken = cv_.wait_for(lk, linger_, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) {
        if (stop_) return;
        // Idle for a while: threads beyond the base leave (the last of the alive ones stay).
        if (!woken && threads_.size() - finished_.size() > base_) {
          finished_.push_back(std::this_thread::get_id());
          return;
        }
        continue;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      job();
      job = nullptr;
      lk.lock();
    }
  }

  const size_t base_, max_;
  const std::chrono::milliseconds linger_;
  std::function<void(httplib::TaskQueue*)> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;  // every thread not yet joined
  std::vector<std::thread::id> finished_;           // threads that have left, to be joined
  size_t idle_ = 0;
  bool stop_ = false;
};

bool isLoopbackHost(std::string_view host) {
  if (host == "::1" || host == "[::1]") return true;
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  // 127.0.0.0/8 in dotted decimal.
  int parts = 0;
  size_t pos = 0;
  while (pos <= host.size()) {
    size_t dot = host.find('.', pos);
    if (dot == std::string_view::npos) dot = host.size();
    int v = -1;
    auto r = std::from_chars(host.data() + pos, host.data() + dot, v);
    if (r.ec != std::errc() || r.ptr != host.data() + dot || v < 0 || v > 255 || dot == pos) return false;
    if (parts == 0 && v != 127) return false;
    ++parts;
    pos = dot + 1;
  }
  return parts == 4;
}

// Splits "host[:port]" ("[v6]:port" for IPv6); port is -1 when absent, -2 when not a number.
void splitHostPort(std::string_view text, std::string_view& host, int& port) {
  port = -1;
  size_t colon = std::string_view::npos;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      host = text;
      return;
    }
    host = text.substr(0, close + 1);
    if (close + 1 < text.size()) colon = text[close + 1] == ':' ? close + 1 : text.size();
  } else {
    colon = text.rfind(':');
    host = text.substr(0, colon);
  }
  if (colon == std::string_view::npos) return;
  std::string_view p = colon < text.size() ? text.substr(colon + 1) : std::string_view();
  int v = -2;
  auto r = std::from_chars(p.data(), p.data() + p.size(), v);
  port = r.ec == std::errc() && r.ptr == p.data() + p.size() && !p.empty() ? v : -2;
}

}  // namespace

bool LoopbackHost(const std::string& hostHeader, int port) {
  std::string_view host;
  int p = -1;
  splitHostPort(hostHeader, host, p);
  if (!isLoopbackHost(host)) return false;
  return p == port || (p == -1 && port == 80);
}

bool OwnOrigin(const std::string& origin, int port) {
  std::string_view rest = origin;
  if (rest.rfind("http://", 0) != 0) return false;  // https, "null" (files, sandboxed frames), others
  rest.remove_prefix(7);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
  std::string_view host;
  int p = -1;
  splitHostPort(rest, host, p);
  std::string lower(host);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The agent listens on 127.0.0.1 alone: a page of another loopback address is another server.
  if (lower != "127.0.0.1" && lower != "localhost") return false;
  return p == port || (p == -1 && port == 80);
}

bool OwnReferer(const std::string& referer, int port) {
  // The origin part of an http URL: the scheme, "//" and the authority.
  const size_t scheme = referer.find("://");
  if (scheme == std::string::npos) return false;
  const size_t path = referer.find_first_of("/?#", scheme + 3);
  return OwnOrigin(referer.substr(0, path), port);
}

bool FromThisMachine(const httplib::Request& req, int port) {
  if (!LoopbackHost(req.get_header_value("Host"), port)) return false;  // a rebound DNS name
  // A page's script sends its Origin; only pages of this server itself may speak to it (it serves
  // none), not those of another server on this machine.
  if (req.has_header("Origin") && !OwnOrigin(req.get_header_value("Origin"), port)) return false;
  // Navigations, images and forms send no Origin, but a browser names the page in Referer (unless
  // the page forbids it) and says where the request comes from in Sec-Fetch-Site.
  const std::string referer = req.get_header_value("Referer");
  if (!referer.empty() && !OwnReferer(referer, port)) return false;
  // A WebSocket handshake (or any upgrade) is nothing the agent speaks; browsers let any page start one.
  if (req.has_header("Upgrade")) return false;
  std::string site = req.get_header_value("Sec-Fetch-Site");
  for (char& c : site) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return site != "cross-site" && site != "same-site";
}

std::string FormValue(const httplib::Request& req, const std::string& name) {
  // Body fields win over query fields, as in any HTML form handler.
  std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    std::string v;
    if (urlEncodedValue(req.body, name, v)) return v;
  }
  if (req.has_file(name)) return req.get_file_value(name).content;
  if (req.has_param(name)) return req.get_param_value(name);
  return "";
}

void ReplyJSON(const httplib::Request& req, httplib::Response& res, int status,
               const std::string& compactJson, const std::string& prettyJson) {
  res.status = status;
  res.set_content((req.has_param("pretty") ? prettyJson : compactJson) + "\n", kJsonType);
}

void ReplyText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, kTextType);
}

void ReplyMessage(httplib::Response& res, int status, const std::string& message) {
  std::map<std::string, std::string> m{{"message", message}};
  auto compact = setting::ToJSON(m, "");
  res.status = status;
  res.set_content(compact.value + "\n", kJsonType);
}

Server::BacklogServer::BacklogServer()
    : room_(
          [this](int fd, size_t served) {
            std::lock_guard lk(poolMu_);
            if (pool_ == nullptr) {
              ::close(fd);  // no longer serving
              return;
            }
            pool_->enqueue([this, fd, served] { serveOne(fd, served); });
          },
          kRequestHeadTime, kMaxWaitingConnections, kSmallBody) {}

Server::BacklogServer::~BacklogServer() {
  room_.Close();
}

void Server::BacklogServer::RaiseBacklog(int n) {
  ::listen(svr_sock_, n);
}

void Server::BacklogServer::UsePool(httplib::TaskQueue* pool) {
  std::lock_guard lk(poolMu_);
  pool_ = pool;
}

// Called by the library on a connection thread for each accepted connection: it waits for its
// request in the waiting room instead, and that thread is free again at once.
bool Server::BacklogServer::process_and_close_socket(socket_t sock) {
  room_.Admit(sock, 0);
  return true;
}

// One request of a connection whose request has come, on a connection thread: served as the
// library's own connection loop would, then back to the waiting room for the next one.
void Server::BacklogServer::serveOne(int fd, size_t served) {
  const bool last = served + 1 >= keep_alive_max_count_ || svr_sock_ == INVALID_SOCKET;
  bool closed = false;
  bool ok = false;
  {
    ConnectionStream stream(fd, kReadTimeout, kWriteTimeout, std::chrono::steady_clock::now() + kBodyTime);
    ok = process_request(stream, last, closed, nullptr);
  }
  if (ok && !closed && !last && svr_sock_ != INVALID_SOCKET) {
    room_.Admit(fd, served + 1);
    return;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

Server::Server() {
  // Slicing requests run for minutes; a connection holds a thread only while one of its requests
  // is served (it waits for its request without one), so polling and termination always find one.
  svr_.new_task_queue = [this] {
    return new ConnectionPool(kBaseConnectionThreads, kMaxConnectionThreads, kIdleLinger,
                              [this](httplib::TaskQueue* pool) { svr_.UsePool(pool); });
  };
  auto secs = [](std::chrono::milliseconds d) { return static_cast<time_t>(d.count() / 1000); };
  svr_.set_read_timeout(secs(kReadTimeout), 0);
  svr_.set_write_timeout(secs(kWriteTimeout), 0);
  svr_.set_keep_alive_timeout(secs(kRequestHeadTime));
  svr_.set_payload_max_length(kMaxBodyBytes);

  // Before any body is read: requests from outside this machine's own pages and bodies that the
  // handlers would never read whole are refused here, for every route.
  svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return screen(req, res) ? httplib::Server::HandlerResponse::Unhandled
                            : httplib::Server::HandlerResponse::Handled;
  });
  // httplib's default also sets SO_REUSEPORT, which lets a second agent share the port silently and
  // receive half of the bridge's requests. Only allow quick re-binding after a restart.
  svr_.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  svr_.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string why = "unknown failure";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    std::printf("%s %s failed: %s\n", req.method.c_str(), req.path.c_str(), why.c_str());
    std::fflush(stdout);
    ReplyMessage(res, 500, "Internal Server Error");
  });

  svr_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) {
      auto it = methods_.find(req.path);
      if ((it != methods_.end() && !it->second.count(req.method)) || res.body.empty()) refuseRoute(req, res);
      return;
    }
    if (res.status == 500 && res.body.empty()) {
      ReplyMessage(res, 500, "Internal Server Error");
      return;
    }
    if (res.body.empty()) ReplyMessage(res, res.status, res.status == 400 ? "Bad Request" : "Request Failed");
  });
}

bool Server::screen(const httplib::Request& req, httplib::Response& res) const {
  // Progress is harmless to read and stays readable from any page (but no page may upgrade the
  // connection to anything else).
  const bool progress =
      (req.method == "GET" || req.method == "HEAD") && req.path == "/slice" && !req.has_header("Upgrade");
  if (!progress && !FromThisMachine(req, port_)) {
    ReplyMessage(res, 403, "Forbidden");
    return false;
  }
  // Bodies are bounded: by their length before reading, or while the POST routes read them.
  const std::string length = req.get_header_value("Content-Length");
  uint64_t n = 0;
  if (!length.empty()) {
    auto r = std::from_chars(length.data(), length.data() + length.size(), n);
    if (r.ec != std::errc() || r.ptr != length.data() + length.size()) {
      ReplyMessage(res, 400, "Bad Request");
      res.set_header("Connection", "close");
      return false;
    }
  }
  if (n > kMaxBodyBytes) {
    ReplyMessage(res, 413, "Payload Too Large");
    res.set_header("Connection", "close");
    return false;
  }
  // A body of unknown length is read only by the POST routes, which count it as it arrives.
  const auto route = methods_.find(req.path);
  const bool handled = route != methods_.end() && route->second.count(req.method);
  const bool counted = handled && req.method == "POST";
  if (!counted && req.has_header("Transfer-Encoding")) {
    ReplyMessage(res, 413, "Payload Too Large");
    res.set_header("Connection", "close");
    return false;
  }
  // The library reads a body for these methods whatever the route, until the connection closes when
  // no length is given: a request that no handler takes is answered here, at once. A body it may
  // have is left unread, so the connection is closed after the reply.
  static const std::set<std::string> withBody{"POST", "PUT", "PATCH", "DELETE", "PRI"};
  if (!handled && withBody.count(req.method)) {
    refuseRoute(req, res);
    if (n > 0) res.set_header("Connection", "close");
    return false;
  }
  return true;
}

void Server::refuseRoute(const httplib::Request& req, httplib::Response& res) const {
  auto it = methods_.find(req.path);
  if (it != methods_.end() && !it->second.count(req.method)) {
    std::string allow;
    for (const auto& m : it->second) allow += (allow.empty() ? "" : ", ") + m;
    res.set_header("Allow", allow);
    ReplyMessage(res, 405, "Method Not Allowed");
    return;
  }
  ReplyMessage(res, 404, "Not Found");
}

void Server::Route(const std::string& method, const std::string& path, Handler h) {
  methods_[path].insert(method);
  // Exact path match: the patterns are regular expressions, so quote the path.
  std::string pattern;
  for (char c : path) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  // Every handler fails cleanly: whatever escapes it is answered with a 500.
  auto guarded = [h = std::move(h), path](const httplib::Request& req, httplib::Response& res) {
    try {
      h(req, res);
    } catch (const std::exception& e) {
      std::printf("%s failed: %s\n", path.c_str(), e.what());
      std::fflush(stdout);
      ReplyMessage(res, 500, "Internal Server Error");
    }
  };
  if (method == "GET") {
    svr_.Get(pattern, guarded);
  } else if (method == "POST") {
    // The body is read here, counted as it arrives (the library alone would buffer a chunked body
    // of any size and refuse form bodies above 8 KiB), then the handler sees the request whole.
    svr_.Post(pattern, [guarded](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      httplib::Request full = req;
      size_t total = 0;
      bool tooLarge = false;
      auto count = [&](size_t n) {
        total += n;
        tooLarge = total > kMaxBodyBytes;
        return !tooLarge;
      };
      bool ok = true;
      if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
        // No body: HTTP/1.1 gives a request without either header none, and waiting for one would
        // hold the client until the read time-out.
      } else if (req.is_multipart_form_data()) {
        httplib::MultipartFormDataMap::iterator cur = full.files.end();
        ok = reader(
            [&](const httplib::MultipartFormData& part) {
              cur = full.files.emplace(part.name, part);
              return true;
            },
            [&](const char* data, size_t n) {
              if (!count(n) || cur == full.files.end()) return false;
              cur->second.content.append(data, n);
              return true;
            });
      } else {
        ok = reader([&](const char* data, size_t n) {
          if (!count(n)) return false;
          full.body.append(data, n);
          return true;
        });
      }
      if (!ok) {
        ReplyMessage(res, tooLarge ? 413 : 400, tooLarge ? "Payload Too Large" : "Bad Request");
        res.set_header("Connection", "close");
        return;
      }
      if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
        parseUrlEncoded(full.body, full.params);
      guarded(full, res);
    });
  } else if (method == "PUT") {
    svr_.Put(pattern, guarded);
  } else if (method == "DELETE") {
    svr_.Delete(pattern, guarded);
  }
}

Error Server::Bind(const std::string& port) {
  const std::string addr = "127.0.0.1";
  int p = -1;
  auto r = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || p < 0 || p > 65535) {
    return Error("listen tcp " + addr + ":" + port + ": invalid port");
  }
  if (p == 0) {
    int got = svr_.bind_to_any_port(addr);
    if (got <= 0) return Error("listen tcp " + addr + ":0: bind failed");
    port_ = got;
  } else {
    if (!svr_.bind_to_port(addr, p)) {
      return Error("listen tcp " + addr + ":" + port + ": bind: address already in use or not available");
    }
    port_ = p;
  }
  svr_.RaiseBacklog(128);
  return Ok();
}

Error Server::Serve() {
  if (!svr_.listen_after_bind()) return Error("accept: server stopped with an error");
  return Ok();
}

void Server::Stop() {
  svr_.Close();  // the connections waiting for their request
  svr_.stop();
}

}  // namespace qv::agent
