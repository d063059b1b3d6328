// A small SSDP (UPnP discovery) client: one M-SEARCH sent to the multicast group from a given local
// UDP address, and the headers of every answer that arrives while it waits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::agent::ssdp {

// One SSDP message: its first line and its headers in the order they came.
struct Message {
  std::string StartLine;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string From;  // "ip:port" of the sender

  // The first header with this name, compared without regard to case; empty when absent.
  std::string Get(std::string_view name) const;
};

// Parses a datagram: a start line and "Name: value" lines ended by CRLF or LF. Returns false for a
// datagram that is not an SSDP message (no start line, or a header line without a colon).
bool Parse(std::string_view datagram, Message& out);

struct Search {
  std::string Target = "upnp:rootdevice";  // ST
  int MX = 3;                              // seconds a device may wait before answering
  std::string Local = "0.0.0.0:12218";     // the search is sent from, and answered to, this address
  std::chrono::milliseconds Wait{3000};    // how long answers are collected
};

inline constexpr const char* kGroup = "239.255.255.250";
inline constexpr int kGroupPort = 1900;
inline constexpr size_t kMaxAnswers = 1024;         // answers kept from one search; later ones are dropped
inline constexpr size_t kMaxPrintersPerSender = 4;  // printer addresses taken from one answering host

// Sends the M-SEARCH and returns the answers (responses with status 200) in arrival order. Fails
// when the local address cannot be bound or the search cannot be sent.
Result<std::vector<Message>> Run(const Search& s);

// The M-SEARCH request text.
std::string Request(const Search& s);

// Pauses of SearchQuorvex: before the search, and the collection time. Tests shorten them.
struct Timing {
  std::chrono::milliseconds Settle{2000};
  std::chrono::milliseconds Collect{3000};
};
extern Timing SearchTiming;

// The printer address of an answer: from a "SERVER" header containing "quorvex" (any case), the
// third "/"-separated piece of its "LOCATION" with a final "device.xml" cut off. Empty when the
// answer is not a printer's, its location has fewer than three pieces, or the location's host is
// not the address the answer came from (From).
std::string PrinterAddress(const Message& answer);

}  // namespace qv::agent::ssdp

namespace qv::agent {

// The network search for printers: waits SearchTiming.Settle, runs one search for "upnp:rootdevice"
// from 0.0.0.0:12218 collecting answers for SearchTiming.Collect, and returns each printer address
// once, in the order the answers came, at most ssdp::kMaxPrintersPerSender from one host. A search that
// cannot be made prints its error on standard output (without a line end) and returns it.
Result<std::vector<std::string>> SearchQuorvex();

}  // namespace qv::agent
