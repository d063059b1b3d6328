// The agent's connections before and while the HTTP library reads them: a waiting room where a
// connection waits, without a thread, until its request head (and a small body) has arrived, and the
// stream the library reads a ready request from.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::agent {

// Whether the bytes a connection has sent so far (`bytes`, what a peek at its socket shows) hold a
// whole request head and, when its body is small (Content-Length up to `smallBody` and no
// "Expect: 100-continue"), the whole body. Ready: hand it to the library; Waiting: more is to come,
// `want` is how many bytes to wait for (0: unknown).
enum class Arrival { Waiting, Ready };
Arrival RequestArrival(std::string_view bytes, size_t smallBody, size_t& want);

// Connections waiting for their request, watched by one thread. Admit hands a connection over;
// when its request has arrived it is passed to `ready` (on the waiting room's thread: `ready` only
// queues the work). A connection whose request does not arrive within `patience` of its admission,
// that closes or fails, is closed. At most `capacity` wait: the one admitted first is closed to make
// room for another.
class WaitingRoom {
 public:
  using Ready = std::function<void(int fd, size_t served)>;
  WaitingRoom(Ready ready, std::chrono::milliseconds patience, size_t capacity, size_t smallBody);
  ~WaitingRoom();
  WaitingRoom(const WaitingRoom&) = delete;
  WaitingRoom& operator=(const WaitingRoom&) = delete;

  // `served`: the requests the connection has had answered before (it is kept alive).
  void Admit(int fd, size_t served);
  // Closes every waiting connection and those admitted later.
  void Close();

 private:
  struct Guest {
    int fd;
    size_t served;
    std::chrono::steady_clock::time_point until;
    size_t seen = 0;     // bytes seen at the last look
    bool quiet = false;  // readable without new bytes (an end of stream): looked at on a timer
  };
  enum class Look { Waiting, Ready, Closed };
  Look look(Guest& g, bool hungUp);
  void run();

  Ready ready_;
  const std::chrono::milliseconds patience_;
  const size_t capacity_, smallBody_;
  std::vector<char> peek_;
  std::mutex mu_;
  std::vector<Guest> arriving_;  // guarded by mu_
  bool closed_ = false;          // guarded by mu_
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// A connection's socket as the HTTP library reads a request from it and writes the reply: each read
// and write waits at most its time-out for the client, and nothing more is read once `readUntil` has
// passed (a body that trickles). Like the library's own stream, it takes a client that has finished
// sending for one that cannot be written to.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout,
                   std::chrono::steady_clock::time_point readUntil)
      : fd_(fd), read_(readTimeout), write_(writeTimeout), until_(readUntil) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::chrono::milliseconds read_, write_;
  std::chrono::steady_clock::time_point until_;
};

}  // namespace qv::agent
