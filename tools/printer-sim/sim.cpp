/*
 * Runs a small HTTP server on loopback that plays a printer, with an optional SSDP responder on a
 * thread of its own. Run fills the one State, binds the port, starts the responder and then serves
 * until the process ends. Handlers run on pool threads, read the printer folder afresh on each
 * request and send their answers through reply, where faults are applied. An upload is streamed to
 * disk, judged by CheckPlate, recorded, and only then answered.
 */
#include "sim.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/ssdp/ssdp.h"
#include "check.h"
#include "machine/machine.h"
#include "setting/setting.h"

namespace qv::tools::sim {

namespace {

namespace fs = std::filesystem;

constexpr const char* kJson = "application/json; charset=UTF-8";
constexpr size_t kMaxField = 1u << 20;          // text fields of the upload form
constexpr size_t kMaxUpload = size_t{4} << 30;  // the whole upload request

// `mu` guards `uploads` and `nextID`. `opt` and `port` are set before any other thread starts and
// are read without the lock afterwards.
struct State {
  Options opt;
  int port = 0;
  std::mutex mu;
  std::vector<Upload> uploads;
  int64_t nextID = 1;
};
State* state = nullptr;

std::string message(const std::string& text) {
  std::map<std::string, std::string> m{{"message", text}};
  return setting::ToJSON(m).value + "\n";
}

// The bytes a "garbage" fault answers: neither JSON nor an image.
const std::string kGarbage = std::string("\x7f\x00garbage{{[not json", 20) + "\xff\xfe<<<";

// Answers `body` as the route's fault says, or as is when the route has none.
void reply(const std::string& route, httplib::Response& res, int status, std::string body, const char* type) {
  auto it = state->opt.Faults.find(route);
  Fault f = it == state->opt.Faults.end() ? Fault{} : it->second;
  // Each case changes status, body or type for the common ending below, except Hang, which does
  // not come back, and Close, which sets up its own body. Garbage keeps the route's content type,
  // so a client sees a 200 whose body does not match its header.
  switch (f.kind) {
    case Fault::None:
      break;
    case Fault::Status:
      status = f.status;
      body = message("simulated fault");
      type = kJson;
      break;
    case Fault::Garbage:
      status = 200;
      body = kGarbage;
      break;
    // Each hung request occupies one of the pool's 16 threads for the rest of the run.
    case Fault::Hang:
      // Never answers; the process ends on SIGTERM.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    case Fault::Close: {
      // Promises the whole body, sends half of it and drops the connection.
      if (body.size() < 2) body = kGarbage;
      // The provider runs after reply has returned, so the lambda shares ownership of the body.
      // For 100 bytes the response announces 100; the first call sends 50, and the next, at offset
      // 50, returns false, which ends the connection. A body under 2 bytes was replaced above
      // because half of it would be nothing.
      auto shared = std::make_shared<std::string>(std::move(body));
      res.status = status;
      res.set_content_provider(shared->size(), type,
                               [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(shared->data(), shared->size() / 2);
                                 return false;
                               });
      return;
    }
  }
  res.status = status;
  res.set_content(body, type);
}

// readWholeFile returns an error that tests true on failure, so this branch is the missing-file
// case. The 404 passes through reply too, so a fault on the route also applies to it.
void serveFile(const std::string& route, const std::string& file, const char* type, httplib::Response& res) {
  std::string data;
  if (setting::readWholeFile(state->opt.Dir + "/" + file, data)) {
    reply(route, res, 404, message("Not Found"), kJson);
    return;
  }
  reply(route, res, 200, std::move(data), type);
}

void machineJSON(const httplib::Request&, httplib::Response& res) {
  const std::string route = "/json/db/machine.json";
  std::string data;
  if (setting::readWholeFile(state->opt.Dir + "/machine.json", data)) {
    reply(route, res, 404, message("Not Found"), kJson);
    return;
  }
  // Only a name override decodes and re-encodes the file. Without one, or when decoding or
  // encoding fails, the file's bytes go out unchanged.
  if (!state->opt.Name.empty()) {
    machine::Configuration c;
    if (!machine::Decode(data, c)) {
      c.Name = state->opt.Name;
      if (auto text = machine::Encode(c); text.ok()) data = text.value;
    }
  }
  reply(route, res, 200, std::move(data), kJson);
}

// An override wins over the file. If machine.json cannot be read, the name is whatever a default
// Configuration holds.
std::string machineName() {
  std::string data;
  machine::Configuration c;
  if (!setting::readWholeFile(state->opt.Dir + "/machine.json", data)) (void)machine::Decode(data, c);
  return state->opt.Name.empty() ? c.Name : state->opt.Name;
}

// Read again for each upload, so an edited machine.json takes effect without a restart. CheckPlate
// skips the pixel comparison unless both sizes are above 0.
std::pair<int64_t, int64_t> displaySize() {
  std::string data;
  machine::Configuration c;
  if (!setting::readWholeFile(state->opt.Dir + "/machine.json", data)) (void)machine::Decode(data, c);
  return {c.ProjectorWidth, c.ProjectorHeight};
}

// Enough for element text and double-quoted attributes; a single quote passes through unchanged.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The UDN is built from the port exactly as the USN in ssdpResponder is, so a client can match a
// search answer to this description. Change both together.
void deviceXML(const httplib::Request&, httplib::Response& res) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<root "
      "xmlns=\"urn:schemas-upnp-org:device-1-0\">\n<specVersion><major>1</major>"
      "<minor>0</minor></specVersion>\n<device>\n<deviceType>urn:schemas-upnp-org:device:Basic:1</"
      "deviceType>\n"
      "<friendlyName>" +
      xmlEscape(machineName()) +
      "</friendlyName>\n<manufacturer>Quorvex</manufacturer>\n<modelName>Quorvex printer host "
      "simulator</modelName>\n"
      "<UDN>uuid:quorvex-sim-" +
      std::to_string(state->port) + "</UDN>\n</device>\n</root>\n";
  reply("/device.xml", res, 200, std::move(xml), "text/xml; charset=UTF-8");
}

// Serves the upload record only; httplib parses the form itself. The 9 is the length of
// "boundary=". From boundary="abc"; x=y it takes "abc" with its quotes, having cut at the
// semicolon, and then strips them to abc. Without the parameter the result is empty.
std::string boundaryOf(const std::string& contentType) {
  size_t at = contentType.find("boundary=");
  if (at == std::string::npos) return "";
  std::string b = contentType.substr(at + 9);
  size_t end = b.find(';');
  if (end != std::string::npos) b.resize(end);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return b;
}

// POST /plate/add: keeps the archive under plates/<id>/, records the form and judges the plate.
void plateAdd(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
  Upload u;
  {
    // Each upload takes its own number, and so its own folder, before the body arrives. The lock
    // is released at once, so a slow upload does not hold up others. Numbers restart at 1 in each
    // run, so a later run on the same folder writes to the same paths.
    std::lock_guard lk(state->mu);
    u.ID = state->nextID++;
  }
  u.ContentType = req.get_header_value("Content-Type");
  u.Boundary = boundaryOf(u.ContentType);
  const std::string dir = state->opt.Dir + "/plates/" + std::to_string(u.ID);
  const std::string stored = "plates/" + std::to_string(u.ID) + "/plate.quorvex";
  std::error_code ec;
  fs::create_directories(dir, ec);

  std::ofstream archive;
  bool haveArchive = false;
  std::string text;  // the current text field
  bool ok = true;
  if (req.is_multipart_form_data()) {
    // The reader does not signal the end of a part, so a text field is complete only when the next
    // part begins or the body ends; that is why this is called in both places. The first non-empty
    // value of a repeated field is kept.
    auto finishField = [&] {
      if (u.Parts.empty()) return;
      const Part& p = u.Parts.back();
      if (p.Name == "Path" && u.Path.empty()) u.Path = text;
      if (p.Name == "ProfileID" && u.ProfileID.empty()) u.ProfileID = text;
    };
    ok = read(
        [&](const httplib::MultipartFormData& f) {
          finishField();
          text.clear();
          if (archive.is_open()) archive.close();
          u.Parts.push_back(Part{f.name, f.filename, f.content_type, 0});
          // Only the first ZipFile part is stored. The data of a second one finds the stream
          // closed and is not added to the archive or to u.Size.
          if (f.name == "ZipFile" && !haveArchive) {
            haveArchive = true;
            u.FileName = f.filename;
            u.Stored = stored;
            archive.open(state->opt.Dir + "/" + stored, std::ios::binary | std::ios::trunc);
          }
          return true;
        },
        [&](const char* data, size_t n) {
          if (u.Parts.empty()) return true;
          Part& p = u.Parts.back();
          // Counts every byte received, even when the text branch below drops a chunk that would
          // take the field past 1 MiB.
          p.Size += n;
          if (p.Name == "ZipFile" && archive.is_open()) {
            archive.write(data, static_cast<std::streamsize>(n));
            u.Size += n;
          } else if (text.size() + n <= kMaxField) {
            text.append(data, n);
          }
          return true;
        });
    finishField();
    // Closing flushes the file, so a late write failure shows in the stream state tested below,
    // and CheckPlate can then open the complete file by path.
    if (archive.is_open()) archive.close();
  } else {
    // Reads the body to its end and drops it, so that a following request on the same connection
    // starts at the right byte.
    ok = read([](const char*, size_t) { return true; });
  }

  int status = 200;
  std::string body;
  // A body that broke off comes first, because what was parsed from it may be incomplete. The
  // archive is opened for checking only once it has been fully received and stored.
  if (!ok) {
    u.Problem = "the request body could not be read";
  } else if (!req.is_multipart_form_data()) {
    u.Problem = "not a multipart form";
  } else if (!haveArchive) {
    u.Problem = "the form has no ZipFile part";
  } else if (!archive) {
    u.Problem = "the archive could not be stored";
  } else {
    auto [w, h] = displaySize();
    PlateCheck c = CheckPlate(state->opt.Dir + "/" + stored, w, h);
    u.Valid = c.Valid;
    u.Problem = c.Problem;
    u.LayersCount = c.LayersCount;
    u.Images = c.Images;
    u.HasInfo = c.HasInfo;
  }
  if (u.Valid) {
    body = message("plate added");
  } else {
    // A malformed request gets 400; every other problem, including a bad archive, gets 422. The
    // two texts are compared literally with those set above, so they must be changed in both
    // places.
    status = u.Problem == "not a multipart form" || u.Problem == "the form has no ZipFile part" ? 400 : 422;
    body = message(u.Problem);
  }
  // reply applies the fault only after the record has been written, so a forced status is looked
  // up here to get into the record as well.
  auto it = state->opt.Faults.find("/plate/add");
  if (it != state->opt.Faults.end() && it->second.kind == Fault::Status) status = it->second.status;
  u.Status = status;
  // The record beside the stored plate is for whoever inspects the folder; the reply and the list
  // carry the same (a failed write is logged by Save).
  (void)setting::Save(dir + "/upload.json", u);
  {
    // Stored before the reply, so a client that has its answer finds the upload in GET /plates,
    // and one whose reply hangs is listed too. Entries stand in order of completion, which can
    // differ from the order of IDs.
    std::lock_guard lk(state->mu);
    state->uploads.push_back(u);
  }
  std::printf("upload %lld: %s %s (%llu bytes) %s\n", static_cast<long long>(u.ID), u.Path.c_str(),
              u.FileName.c_str(), static_cast<unsigned long long>(u.Size),
              u.Valid ? "valid" : u.Problem.c_str());
  std::fflush(stdout);
  reply("/plate/add", res, status, std::move(body), kJson);
}

void platesList(const httplib::Request&, httplib::Response& res) {
  std::vector<Upload> list;
  {
    // Copies under the lock and encodes outside it, so a long list does not block uploads.
    std::lock_guard lk(state->mu);
    list = state->uploads;
  }
  auto text = setting::ToJSON(list, "\t");
  reply("/plates", res, 200, text.value + "\n", kJson);
}

// Answers M-SEARCH requests that come from this machine. Joins the group on the loopback interface
// only, so the simulator is never found from, and never answers, another host.
void ssdpResponder(int fd) {
  std::vector<char> buf(8192);
  for (;;) {
    sockaddr_in from{};
    // recvfrom overwrites `len` with the sender's address size, so it is reset for each datagram.
    // Errors other than an interrupted call end the thread, while HTTP goes on serving.
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Only this machine: a loopback sender, or the unspecified address that a search sent over the
    // loopback interface from an unbound address carries (answered on loopback).
    const uint32_t src = ntohl(from.sin_addr.s_addr);
    if (src == 0) {
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if ((src >> 24) != 127) {
      continue;
    }
    agent::ssdp::Message m;
    // Parse returns true on success, unlike the Error-returning calls elsewhere here. Malformed
    // datagrams, other methods and other search targets are dropped without an answer.
    if (!agent::ssdp::Parse(std::string_view(buf.data(), static_cast<size_t>(n)), m)) continue;
    if (m.StartLine.rfind("M-SEARCH ", 0) != 0) continue;
    std::string st = m.Get("ST");
    if (st != "upnp:rootdevice" && st != "ssdp:all") continue;
    const auto& o = state->opt;
    std::string location = o.SSDPLocation.empty()
                               ? "http://127.0.0.1:" + std::to_string(state->port) + "/device.xml"
                               : o.SSDPLocation;
    std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
                         "\r\nSERVER: " + o.SSDPServer + "\r\nST: upnp:rootdevice\r\nUSN: uuid:quorvex-sim-" +
                         std::to_string(state->port) + "::upnp:rootdevice\r\n\r\n";
    for (int i = 0; i < o.SSDPRepeat; ++i)
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// On success the caller owns the descriptor. Each failure after the socket call builds its message
// before closing, since close may change errno.
Result<int> openSSDP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("ssdp socket: ") + std::strerror(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(agent::ssdp::kGroupPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Error e(std::string("ssdp bind 0.0.0.0:1900: ") + std::strerror(errno));
    ::close(fd);
    return e;
  }
  ip_mreq m{};
  inet_pton(AF_INET, agent::ssdp::kGroup, &m.imr_multiaddr);
  m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    Error e(std::string("ssdp: cannot join ") + agent::ssdp::kGroup + " on the loopback interface: " +
            std::strerror(errno) + " (loopback needs multicast on and a route for 224.0.0.0/4)");
    ::close(fd);
    return e;
  }
  return fd;
}

// _exit may be called from a signal handler and waits for nothing, so the process ends even while
// a Hang fault holds pool threads.
void onSignal(int) {
  ::_exit(0);
}

}  // namespace

Error ParseFault(const std::string& spec, std::string& route, Fault& out) {
  // Splits at the last '=', so a route may itself contain one. "/plate/add=status:500" splits at
  // index 10 into "/plate/add" and "status:500", whose digits start at 7. On an error `route` and
  // `out` may already be changed.
  size_t eq = spec.rfind('=');
  if (eq == std::string::npos || eq == 0 || spec[0] != '/')
    return Error("fault \"" + spec + "\": expected ROUTE=MODE, e.g. /plate/add=status:500");
  route = spec.substr(0, eq);
  std::string mode = spec.substr(eq + 1);
  out = Fault{};
  if (mode == "garbage") {
    out.kind = Fault::Garbage;
  } else if (mode == "hang") {
    out.kind = Fault::Hang;
  } else if (mode == "close") {
    out.kind = Fault::Close;
  } else if (mode.rfind("status:", 0) == 0) {
    int code = 0;
    auto r = std::from_chars(mode.data() + 7, mode.data() + mode.size(), code);
    // The whole rest must be digits: "status:", "status:500x" and "status:99" are all refused.
    if (r.ec != std::errc() || r.ptr != mode.data() + mode.size() || code < 100 || code > 599)
      return Error("fault \"" + spec + "\": the status must be a number from 100 to 599");
    out.kind = Fault::Status;
    out.status = code;
  } else {
    return Error("fault \"" + spec + "\": the mode must be status:N, garbage, hang or close");
  }
  return Ok();
}

int Run(const Options& o) {
  // Static, so that the detached responder and the handlers can use it through `state` for as long
  // as the process lives.
  static State s;
  s.opt = o;
  state = &s;

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Writing to a connection that the client has closed then fails with an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  httplib::Server svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr.set_payload_max_length(kMaxUpload);
  svr.set_read_timeout(60, 0);
  svr.set_write_timeout(60, 0);
  // httplib takes these paths as regular expressions, hence the escaped dots. The fault routes are
  // the plain paths.
  svr.Get("/json/db/machine\\.json", machineJSON);
  svr.Get("/json/db/profiles\\.json", [](const httplib::Request&, httplib::Response& res) {
    serveFile("/json/db/profiles.json", "profiles.json", kJson, res);
  });
  svr.Get("/static/plates/mask\\.png", [](const httplib::Request&, httplib::Response& res) {
    serveFile("/static/plates/mask.png", "mask.png", "image/png", res);
  });
  svr.Get("/device\\.xml", deviceXML);
  svr.Get("/plates", platesList);
  svr.Post("/plate/add", plateAdd);
  // Gives a JSON body to errors that have none, such as the 404 of an unknown path; a body already
  // set is kept.
  svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(message(res.status == 404 ? "Not Found" : "Request Failed"), kJson);
  });

  if (o.Port == 0) {
    s.port = svr.bind_to_any_port("127.0.0.1");
  } else if (svr.bind_to_port("127.0.0.1", o.Port)) {
    s.port = o.Port;
  }
  // Covers both ways to bind: a failed bind to a given port leaves 0, and a failed bind to any
  // port returns a negative number.
  if (s.port <= 0) {
    std::fprintf(stderr, "quorvex-printer-sim: cannot listen on 127.0.0.1:%d\n", o.Port);
    return 1;
  }
  if (o.SSDP) {
    auto fd = openSSDP();
    if (!fd.ok()) {
      std::fprintf(stderr, "quorvex-printer-sim: %s\n", fd.err.message().c_str());
      return 1;
    }
    // Started after the port is known, because the answers contain it. The thread is not joined;
    // it ends with the process.
    std::thread(ssdpResponder, fd.value).detach();
  }
  // The first line tells callers (tests, scripts) where the printer is.
  std::printf("quorvex-printer-sim listening on 127.0.0.1:%d\n", s.port);
  // Into a pipe stdout is block-buffered, so without the flush a waiting caller would not see the
  // port while the server runs.
  std::fflush(stdout);
  if (!svr.listen_after_bind()) {
    std::fprintf(stderr, "quorvex-printer-sim: serving stopped with an error\n");
    return 1;
  }
  return 0;
}

}  // namespace qv::tools::sim
