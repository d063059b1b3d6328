/*
 * Run sends the text built by Request from a UDP socket bound to the search's local address, then
 * collects datagrams on that same socket until the wait is over. Each datagram goes through Parse,
 * and what is not a 200 response is dropped. Run also fills in From, which Parse leaves empty;
 * PrinterAddress compares it with the host in the location, so a message that has only been parsed
 * gives no address.
 */
#include "agent/ssdp/ssdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "format/text.h"

namespace qv::agent::ssdp {

Timing SearchTiming;

namespace {

// The result is a view into the caller's text and is valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "ip:port" → sockaddr; false when it is not a numeric IPv4 address with a port.
bool parseHostPort(const std::string& text, sockaddr_in& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  int port = -1;
  auto r = std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
  // The end pointer must reach the end of the text, so "80x" is refused, and an empty port fails
  // as a conversion error. Port 0 passes, and bind then picks a free port.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || port < 0 || port > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

// Owns the descriptor, so that every early return of Run closes it.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string Message::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (qv::format::EqualFold(k, name)) return v;
  return "";
}

bool Parse(std::string_view datagram, Message& out) {
  out = Message{};
  bool first = true;
  while (!datagram.empty()) {
    // Without a further line feed nl is npos: the line is then the whole rest and the loop ends
    // after it, so the last line needs no line end.
    size_t nl = datagram.find('\n');
    std::string_view line = datagram.substr(0, nl);
    datagram = nl == std::string_view::npos ? std::string_view() : datagram.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (trim(line).empty()) return false;
      out.StartLine = std::string(trim(line));
      first = false;
      continue;
    }
    // Only a truly empty line ends the headers; one made of spaces has no colon and fails the
    // whole datagram.
    if (line.empty()) break;  // end of the headers
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    out.Headers.emplace_back(std::string(trim(line.substr(0, colon))),
                             std::string(trim(line.substr(colon + 1))));
  }
  // Still true here only when the datagram was empty.
  return !first;
}

std::string Request(const Search& s) {
  return std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") + kGroup + ":" + std::to_string(kGroupPort) +
         "\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::to_string(s.MX) + "\r\nST: " + s.Target + "\r\n\r\n";
}

Result<std::vector<Message>> Run(const Search& s) {
  sockaddr_in local{};
  if (!parseHostPort(s.Local, local)) return Error("listen udp " + s.Local + ": invalid address");
  Socket sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return Error(std::string("listen udp ") + s.Local + ": socket: " + std::strerror(errno));
  // No SO_REUSEADDR: a second search at the same time must fail instead of stealing the answers.
  if (::bind(sock.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return Error("listen udp " + s.Local + ": bind: " + std::strerror(errno));
  // UPnP's hop limit for discovery: the search stays on the local network.
  unsigned char ttl = 2;
  ::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kGroupPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  const std::string req = Request(s);
  if (::sendto(sock.fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) < 0)
    return Error(std::string("write udp ") + s.Local + "->" + kGroup + ":" + std::to_string(kGroupPort) +
                 ": " + std::strerror(errno));

  std::vector<Message> answers;
  // The deadline is fixed once, on a clock that does not jump, so a steady flow of datagrams
  // cannot prolong the search.
  const auto deadline = std::chrono::steady_clock::now() + s.Wait;
  std::vector<char> buf(8192);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as 0 and ends the search. This check also keeps a
    // negative timeout from poll, which would wait without limit.
    if (left.count() <= 0) break;
    pollfd p{sock.fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // After a signal the remaining time is worked out again; a timeout or another failure ends the
    // collection with the answers so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t got =
        ::recvfrom(sock.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // A failed receive or an unreadable datagram costs only that one answer, not the search.
    if (got < 0) continue;
    Message m;
    if (!Parse(std::string_view(buf.data(), static_cast<size_t>(got)), m)) continue;
    // Only responses ("HTTP/1.1 200 OK"); other searches and notifications are not answers.
    if (m.StartLine.rfind("HTTP/", 0) != 0 || m.StartLine.find(" 200") == std::string::npos) continue;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    m.From = std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
    // Once the limit is reached the loop goes on reading until the deadline but keeps nothing
    // more.
    if (answers.size() < kMaxAnswers) answers.push_back(std::move(m));
  }
  return answers;
}

std::string PrinterAddress(const Message& answer) {
  if (lower(answer.Get("SERVER")).find("quorvex") == std::string::npos) return "";
  std::string location = answer.Get("LOCATION");
  const std::string_view suffix = "device.xml";
  if (location.size() >= suffix.size() &&
      location.compare(location.size() - suffix.size(), suffix.size(), suffix) == 0)
    location.resize(location.size() - suffix.size());
  // The third "/"-separated piece: "http:", "", "host:port", ...
  size_t a = location.find('/');
  if (a == std::string::npos) return "";
  size_t b = location.find('/', a + 1);
  if (b == std::string::npos) return "";
  size_t c = location.find('/', b + 1);
  std::string address = location.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  // Anyone on the network may answer a search: an answer speaks only for its own sender, so a
  // location naming another host (a name, or another address) is not taken.
  const std::string host = address.substr(0, address.rfind(':'));
  // Only the hosts are compared, since a printer may answer from another port than the one in its
  // location.
  const std::string sender = answer.From.substr(0, answer.From.rfind(':'));
  if (host.empty() || host != sender) return "";
  return address;
}

}  // namespace qv::agent::ssdp
