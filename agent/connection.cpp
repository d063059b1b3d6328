/*
 * Holds sockets until enough of a request has come, then reads and writes them with bounded waits.
 * A descriptor given to Admit is queued under mu_, and a byte in the wake_ pipe brings the
 * watching thread round to collect it. That thread keeps its guests in a local list, polls them
 * and peeks at their bytes, and RequestArrival judges whether to wait on. Each guest ends either
 * closed here or passed to ready_, which then owns the descriptor. ConnectionStream does not close
 * the descriptor it works on.
 */
#include "agent/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <string_view>

namespace qv::agent {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Waits up to `timeout` for `events` on fd.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  // The lower bound matters: a negative time-out would make poll wait for ever.
  const int ms = static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30));
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // An error or hang-up reported without the wanted event counts as not ready.
    return r > 0 && (p.revents & events) != 0;
  }
}

void address(const sockaddr_storage& a, std::string& ip, int& port) {
  // Starts empty, so another address family gives an empty ip and leaves port as it was.
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

void setLowWater(int fd, size_t bytes) {
  const int v = static_cast<int>(std::clamp<size_t>(bytes, 1, 1 << 24));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
}

}  // namespace

Arrival RequestArrival(std::string_view bytes, size_t smallBody, size_t& want) {
  want = 0;
  size_t end = bytes.find("\r\n\r\n");
  size_t bodyAt = end == std::string_view::npos ? end : end + 4;
  // Whichever blank line comes first ends the head: "GET / HTTP/1.1" followed by two bare newlines
  // has its break at 14, so bodyAt is 16.
  if (const size_t bare = bytes.find("\n\n"); bare != std::string_view::npos && bare + 2 < bodyAt)
    bodyAt = bare + 2;
  if (bodyAt == std::string_view::npos) return Arrival::Waiting;
  // The body: waited for only when its length is given, small, and no interim reply is awaited.
  uint64_t length = 0;
  bool known = false;
  std::string_view head = bytes.substr(0, bodyAt);
  // Starting after the first newline skips the request line; the blank line at the end has no
  // colon and is passed over.
  for (size_t pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();) {
    const size_t next = head.find('\n', pos + 1);
    const std::string_view line =
        head.substr(pos + 1, (next == std::string_view::npos ? head.size() : next) - pos - 1);
    pos = next;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    // Neither can be waited out: with Expect the client may hold its body back until it is
    // answered, and a transfer coding gives no length in advance.
    if (equalsIgnoringCase(name, "Expect") || equalsIgnoringCase(name, "Transfer-Encoding"))
      return Arrival::Ready;
    if (equalsIgnoringCase(name, "Content-Length")) {
      // The whole value must be digits that fit 64 bits; an empty value, a sign or trailing text
      // ends up in the branch below.
      auto r = std::from_chars(value.data(), value.data() + value.size(), length);
      if (r.ec != std::errc() || r.ptr != value.data() + value.size())
        return Arrival::Ready;  // the library refuses it
      known = true;
    }
  }
  // With a 60-byte head, a length of 100 and 90 bytes here, 30 body bytes have come, so want
  // becomes 160. bodyAt never exceeds bytes.size(), so the subtraction cannot wrap.
  if (!known || length > smallBody || bytes.size() - bodyAt >= length) return Arrival::Ready;
  want = bodyAt + static_cast<size_t>(length);
  return Arrival::Waiting;
}

WaitingRoom::WaitingRoom(Ready ready, std::chrono::milliseconds patience, size_t capacity, size_t smallBody)
    : ready_(std::move(ready)), patience_(patience), capacity_(capacity), smallBody_(smallBody) {
  // A head the library would refuse as too long is handed over once this much has come.
  peek_.resize(smallBody_ + 16 * 1024);
  // Non-blocking at both ends: the draining loop in run must stop at an empty pipe, and Admit must
  // not hang on a full one. Without a pipe, poll ignores the -1 and arrivals are noticed at the
  // next one-second tick at the latest.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

WaitingRoom::~WaitingRoom() {
  // The thread must have ended before the pipe it polls is closed.
  Close();
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void WaitingRoom::Admit(int fd, size_t served) {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      arriving_.push_back(Guest{fd, served, std::chrono::steady_clock::now() + patience_});
      // Marks the descriptor as taken over; after Close it keeps its value and is closed below,
      // outside the lock.
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  const char c = 1;
  // A failed write on a full pipe loses nothing, since the unread bytes already wake the thread.
  if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
}

// Only sets the flag and wakes the thread; run closes the waiting descriptors, so they may still
// be open on return.
void WaitingRoom::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  const char c = 1;
  if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
}

WaitingRoom::Look WaitingRoom::look(Guest& g, bool hungUp) {
  // Peeking leaves the bytes in the socket, so the request is later read from its start.
  const ssize_t n = ::recv(g.fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return Look::Closed;  // gone before its request
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Look::Waiting : Look::Closed;
  const size_t got = static_cast<size_t>(n);
  size_t want = 0;
  // Tested before hungUp, so a client that sent a whole request and then finished sending is still
  // served.
  if (got == peek_.size() || RequestArrival({peek_.data(), got}, smallBody_, want) == Arrival::Ready)
    return Look::Ready;
  if (hungUp) return Look::Closed;  // the rest will never come
  // Woken with 300 bytes again after 300 were seen, the guest turns quiet; polling it for input
  // could return at once each time and spin the thread.
  g.quiet = got == g.seen;
  g.seen = got;
  // Woken again only when more has come than is here now (or what the body needs).
  setLowWater(g.fd, std::max(want, got + 1));
  return Look::Waiting;
}

void WaitingRoom::run() {
  std::vector<Guest> guests;
  std::vector<pollfd> polled;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        for (const Guest& g : guests) ::close(g.fd);
        for (const Guest& g : arriving_) ::close(g.fd);
        arriving_.clear();
        return;
      }
      guests.insert(guests.end(), arriving_.begin(), arriving_.end());
      arriving_.clear();
    }
    if (guests.size() > capacity_) {
      // Arrivals are appended and staying keeps the order, so the front holds the oldest: with 103
      // guests and a capacity of 100, the first three go.
      const size_t excess = guests.size() - capacity_;
      for (size_t i = 0; i < excess; ++i) ::close(guests[i].fd);
      guests.erase(guests.begin(), guests.begin() + static_cast<ptrdiff_t>(excess));
    }
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(1);
    // Slot 0 is the pipe, so guest i has its result at polled[i + 1].
    polled.assign(1, pollfd{wake_[0], POLLIN, 0});
    for (const Guest& g : guests) {
      polled.push_back(pollfd{g.fd, static_cast<short>(g.quiet ? 0 : POLLIN | POLLRDHUP), 0});
      next = std::min(next, g.quiet ? now + std::chrono::milliseconds(20) : g.until);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // A failing poll would return at once every time; the pause keeps the loop from spinning.
    if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(wait, 0))) < 0 &&
        errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Drained before the next pass collects arriving_, so a byte written after this leaves the
    // next poll ready.
    if (polled[0].revents & POLLIN) {
      char buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    now = std::chrono::steady_clock::now();
    std::vector<Guest> staying;
    staying.reserve(guests.size());
    for (size_t i = 0; i < guests.size(); ++i) {
      Guest& g = guests[i];
      const short ev = polled[i + 1].revents;
      Look seen = Look::Waiting;
      if (ev & (POLLERR | POLLNVAL)) {
        seen = Look::Closed;
      } else if ((ev & (POLLIN | POLLRDHUP | POLLHUP)) || g.quiet) {
        seen = look(g, (ev & (POLLRDHUP | POLLHUP)) != 0);
      }
      // Only a guest still waiting runs out of patience; one found ready in this pass is handed
      // over even if late.
      if (seen == Look::Waiting && now >= g.until) seen = Look::Closed;
      if (seen == Look::Closed) {
        ::close(g.fd);
      } else if (seen == Look::Ready) {
        // A raised mark left in place would hold back the reader's later, shorter reads. ready_ is
        // called without mu_ held, so it may call Admit.
        setLowWater(g.fd, 1);
        ready_(g.fd, g.served);
      } else {
        staying.push_back(g);
      }
    }
    guests.swap(staying);
  }
}

bool ConnectionStream::is_readable() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // With a read time-out of 5 s and 2 s left until until_, this waits 2 s.
  return waitFor(fd_, POLLIN, std::min(read_, left));
}

bool ConnectionStream::is_writable() const {
  if (!waitFor(fd_, POLLOUT, write_)) return false;
  // As the library's own stream: a client whose end of stream has come counts as gone.
  pollfd p{fd_, POLLIN, 0};
  // Nothing pending means the client is still there; otherwise the peek tells bytes sent early,
  // which stay unread, from an end of stream or an error.
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (!is_readable()) return -1;
  for (;;) {
    const ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  for (;;) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
    // the process. The count may be less than size.
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address(a, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address(a, ip, port);
}

}  // namespace qv::agent
