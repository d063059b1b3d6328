#include "agent/server.h"

#include <sys/socket.h>

#include <charconv>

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

}  // namespace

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

void Server::BacklogServer::RaiseBacklog(int n) {
  ::listen(svr_sock_, n);
}

Server::Server() {
  // Slicing requests run for minutes; polling and log requests must always find a free thread.
  svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr_.set_read_timeout(600, 0);
  svr_.set_write_timeout(600, 0);
  svr_.set_keep_alive_timeout(5);
  svr_.set_payload_max_length(256u * 1024 * 1024);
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
      if (it != methods_.end() && !it->second.count(req.method)) {
        std::string allow;
        for (const auto& m : it->second) allow += (allow.empty() ? "" : ", ") + m;
        res.status = 405;
        res.set_header("Allow", allow);
        ReplyMessage(res, 405, "Method Not Allowed");
        return;
      }
      if (res.body.empty()) ReplyMessage(res, 404, "Not Found");
      return;
    }
    if (res.status == 500 && res.body.empty()) {
      ReplyMessage(res, 500, "Internal Server Error");
      return;
    }
    if (res.body.empty()) ReplyMessage(res, res.status, res.status == 400 ? "Bad Request" : "Request Failed");
  });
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
    svr_.Post(pattern, guarded);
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
  svr_.stop();
}

}  // namespace qv::agent
