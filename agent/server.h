// The agent's HTTP server: route table, reply formats and form fields shared by every handler.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "core/error.h"

namespace qv::agent {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The largest request body the agent reads (forms name model files by path; 1 MiB holds thousands).
inline constexpr size_t kMaxBodyBytes = size_t{1} << 20;
// The most connections served at once; more wait for a free thread.
inline constexpr size_t kMaxConnectionThreads = 512;
// Connection threads kept while the agent is idle; more are made as connections come, and end when
// they have been idle for kIdleLinger.
inline constexpr size_t kBaseConnectionThreads = 8;
inline constexpr std::chrono::milliseconds kIdleLinger{2000};

// Whether a Host header names this server on the loopback interface ("127.0.0.1", any 127.x.y.z,
// "localhost", "[::1]") with its port (the port may be left out only for port 80).
bool LoopbackHost(const std::string& hostHeader, int port);
// Whether an Origin header names a page served from this machine (http or https, a loopback host,
// any port).
bool LoopbackOrigin(const std::string& origin);

// Whether a Referer header is an http(s) URL of a page served from this machine.
bool LoopbackReferer(const std::string& referer);
// Whether a request comes from a program on this machine rather than from a web page open in the
// user's browser (which can send requests to this port): its Host names this loopback server (not a
// rebound DNS name), neither its Origin nor its Referer names another site, and its Sec-Fetch-Site
// is not "cross-site" or "same-site". The desktop bridge sends neither Referer nor Sec-Fetch-Site.
bool FromThisMachine(const httplib::Request& req, int port);

// Reads a form field from a URL-encoded or multipart body, else from the query. Missing fields read
// as empty text.
std::string FormValue(const httplib::Request& req, const std::string& name);

// A JSON reply: the encoded value and one line feed; indented by two blanks when the query has "pretty".
void ReplyJSON(const httplib::Request& req, httplib::Response& res, int status,
               const std::string& compactJson, const std::string& prettyJson);
template <class T>
void ReplyJSON(const httplib::Request& req, httplib::Response& res, int status, const T& value);
void ReplyText(httplib::Response& res, int status, const std::string& text);
void ReplyMessage(httplib::Response& res, int status, const std::string& message);

// httplib's server with the agent's settings: loopback only, a deep listen backlog, a thread per
// connection (growing to kMaxConnectionThreads) so that long slicing requests and stalled
// connections never hold up progress polling, 404/405/500 JSON replies. Every route is screened
// before its body is read: a request that does not come from this machine (FromThisMachine) is
// refused with 403 (GET /slice excepted: progress stays readable from any page); bodies above
// kMaxBodyBytes get 413; a request with a body that no route takes is answered 404/405 at once.
class Server {
 public:
  Server();
  void Route(const std::string& method, const std::string& path, Handler h);
  // Binds 127.0.0.1:<port>; the port text must be a number from 1 to 65535 (0 picks a free port).
  Error Bind(const std::string& port);
  int BoundPort() const { return port_; }
  // Serves until Stop(); returns an error when serving ended abnormally.
  Error Serve();
  void Stop();
  httplib::Server& raw() { return svr_; }

 private:
  // httplib's listen backlog is fixed at 5; a second listen() on the bound socket deepens it. This
  // leans on the library's internals: the socket is httplib::Server's protected member svr_sock_
  // (pinned by tests/agent/test_httplib.cpp).
  class BacklogServer : public httplib::Server {
   public:
    void RaiseBacklog(int n);
  };
  // The pre-routing screen: false when `res` already holds the refusal.
  bool screen(const httplib::Request& req, httplib::Response& res) const;
  // The reply to a request no route takes: 405 (with Allow) for a known path, else 404.
  void refuseRoute(const httplib::Request& req, httplib::Response& res) const;

  BacklogServer svr_;
  std::map<std::string, std::set<std::string>> methods_;  // path → allowed methods
  int port_ = 0;
};

// Registers the agent's routes on the server.
void RegisterRoutes(Server& s);

// The whole entry point: takes the port from argv[1] (default "18383"), removes the temporary files
// of earlier agents once the port is bound, and serves until stopped (GET /terminate, SIGTERM or
// SIGINT: the process then ends with status 0). Returns 1 when the server could not start or stopped
// with an error (after the "Server" line).
int WebServerStart(int argc, char** argv);

}  // namespace qv::agent

#include "setting/record.h"

template <class T>
void qv::agent::ReplyJSON(const httplib::Request& req, httplib::Response& res, int status, const T& value) {
  auto compact = setting::ToJSON(value, "");
  auto pretty = setting::ToJSON(value, "  ");
  if (!compact.ok()) {
    ReplyMessage(res, 500, "Internal Server Error");
    return;
  }
  ReplyJSON(req, res, status, compact.value, pretty.value);
}
