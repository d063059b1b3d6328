// The agent's HTTP server: route table, reply formats and form fields shared by every handler.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "agent/connection.h"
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
// How long a connection may take to send a request's head (and a small body, kSmallBody bytes with
// its head): until then it waits without a connection thread, so stalled connections never hold the
// threads that progress polling and termination need. At most kMaxWaitingConnections wait at once;
// the longest waiting is closed to make room.
inline constexpr std::chrono::milliseconds kRequestHeadTime{10000};
inline constexpr size_t kSmallBody = 16 * 1024;
inline constexpr size_t kMaxWaitingConnections = 256;
// Each read of a request may wait kReadTimeout for the client, each write of a reply kWriteTimeout;
// nothing more of a request is read once kBodyTime has passed since it was ready (a body that
// trickles).
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
inline constexpr std::chrono::milliseconds kWriteTimeout{30000};
inline constexpr std::chrono::milliseconds kBodyTime{30000};

// Whether a Host header names this server on the loopback interface ("127.0.0.1", any 127.x.y.z,
// "localhost", "[::1]") with its port (the port may be left out only for port 80).
bool LoopbackHost(const std::string& hostHeader, int port);
// Whether an Origin header names this server itself: "http://127.0.0.1:<port>" or
// "http://localhost:<port>" (any case; the port may be left out only for port 80). Pages of every
// other origin, other servers on this machine included (another port, 127.0.0.2, https), are not.
bool OwnOrigin(const std::string& origin, int port);

// Whether a Referer header is an http URL of a page of this server itself (OwnOrigin).
bool OwnReferer(const std::string& referer, int port);
// Whether a request comes from a program on this machine rather than from a web page open in the
// user's browser (which can send requests to this port, from any site or from another local server):
// its Host names this loopback server (not a rebound DNS name), neither its Origin nor its Referer
// names a page other than this server's own, its Sec-Fetch-Site is not "cross-site" or "same-site",
// and it does not ask to upgrade the connection (a WebSocket handshake). The desktop bridge sends
// neither Origin, Referer nor Sec-Fetch-Site.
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
  // httplib's server with two changes. Its listen backlog is fixed at 5; a second listen() on the
  // bound socket deepens it. And a connection does not hold a connection thread while it sends its
  // request: it waits in a waiting room until its request head (and a small body) has come, is then
  // served one request on a thread, and waits in the room again for the next one (keep-alive). This
  // leans on the library's internals: the listening socket is the protected member svr_sock_
  // (pinned by tests/agent/test_httplib.cpp); a connection is served through the private virtual
  // process_and_close_socket, overridden (the compiler checks it still is one), and the protected
  // process_request with a stream of the agent's own (AgentSafety.StalledHeadsAndBodiesHoldNoThread
  // and every route test show them at work).
  class BacklogServer : public httplib::Server {
   public:
    BacklogServer();
    ~BacklogServer() override;
    void RaiseBacklog(int n);
    // The connection pool httplib made for serving (none before it serves or after it has stopped).
    void UsePool(httplib::TaskQueue* pool);
    void Close() { room_.Close(); }

   private:
    bool process_and_close_socket(socket_t sock) override;
    void serveOne(int fd, size_t served);

    std::mutex poolMu_;
    httplib::TaskQueue* pool_ = nullptr;  // guarded by poolMu_
    WaitingRoom room_;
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
