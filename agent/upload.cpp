#include "agent/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "agent/printer.h"
#include "core/fd.h"
#include "core/files.h"
#include "setting/record.h"

namespace qv::agent {

namespace {

// The reply of a printer host that refuses a plate, when it answers with a JSON object.
struct Refusal {
  std::string Message;
  std::string Error;
  static constexpr auto Fields() {
    return std::tuple{setting::Field("message", &Refusal::Message), setting::Field("error", &Refusal::Error)};
  }
};

// 30 random bytes as 60 hex digits: never found in the form's text by chance.
std::string randomBoundary() {
  static const char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) {
    unsigned v = rd() & 0xff;
    b += hex[v >> 4];
    b += hex[v & 15];
  }
  return b;
}

// Quotes and backslashes escaped as in a form's Content-Disposition; line ends cannot split a header.
std::string escapeQuotes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

Error uploadFile(const std::string& printer, const std::string& archivePath, const std::string& name,
                 const std::string& profile) {
  core::FileDescriptor file(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return Error("open " + archivePath + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) return Error("stat " + archivePath + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Error("read " + archivePath + ": not a regular file");
  const size_t fileSize = static_cast<size_t>(st.st_size);

  // The form around the archive's bytes; only these two texts are kept in memory.
  const std::string boundary = randomBoundary();
  std::string head;
  auto field = [&](const char* key, const std::string& value) {
    head +=
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
  };
  field("Path", name);
  field("ProfileID", profile);
  head += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"ZipFile\"; filename=\"" +
          escapeQuotes(core::BaseName(archivePath) + ".quorvex") +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t total = head.size() + fileSize + tail.size();

  const std::string url = "http://" + printer + "/plate/add";
  httplib::Client cli("http://" + printer);
  const auto& t = PrinterTimeouts;
  auto secs = [](std::chrono::milliseconds d) {
    auto us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    return std::pair<time_t, time_t>(static_cast<time_t>(us / 1000000), static_cast<time_t>(us % 1000000));
  };
  auto [cs, cu] = secs(t.Connect);
  auto [is, iu] = secs(t.Idle);
  cli.set_connection_timeout(cs, cu);
  cli.set_read_timeout(is, iu);
  cli.set_write_timeout(is, iu);
  cli.set_keep_alive(false);

  std::string readError;
  std::vector<char> buf(256 * 1024);
  httplib::Request req;
  req.method = "POST";
  req.path = "/plate/add";
  req.set_header("Content-Type", "multipart/form-data; boundary=" + boundary);
  // This leans on the library's internals: httplib's Post streams a body of known length but reads
  // the whole reply, and a request sent with send() (which takes the reply handler below) can stream
  // a body of known length only through its undocumented members content_length_ and
  // content_provider_. Printers may not take a chunked body: tests/agent/test_httplib.cpp pins that
  // the length is sent as given.
  req.content_length_ = total;
  req.content_provider_ = [&](size_t offset, size_t length, httplib::DataSink& sink) -> bool {
    if (offset < head.size()) return sink.write(head.data() + offset, std::min(length, head.size() - offset));
    if (offset < head.size() + fileSize) {
      size_t at = offset - head.size();
      size_t want = std::min({length, fileSize - at, buf.size()});
      ssize_t got = ::pread(file.Get(), buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) {
        readError = got < 0 ? std::strerror(errno) : "the archive became shorter while it was sent";
        return false;
      }
      return sink.write(buf.data(), static_cast<size_t>(got));
    }
    size_t at = offset - head.size() - fileSize;
    if (at >= tail.size()) return true;
    return sink.write(tail.data() + at, std::min(length, tail.size() - at));
  };
  // The body of an accepting reply is not wanted: stop at the status line and headers. A refusal's
  // body says why, and a little of it is read.
  int status = 0;
  std::string said;
  req.response_handler = [&](const httplib::Response& r) {
    status = r.status;
    return status >= 400;
  };
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    const size_t room = kMaxRefusalBytes - std::min(said.size(), kMaxRefusalBytes);
    said.append(data, std::min(n, room));
    return n <= room;
  };

  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool sent = cli.send(req, res, err);
  if (!readError.empty()) return Error("read " + archivePath + ": " + readError);
  if (!sent && status == 0) return Error("Post \"" + url + "\": " + describe(err));
  if (status >= 400) {
    const std::string why = RefusalText(said);
    return Error("printer answered " + std::to_string(status) + (why.empty() ? "" : ": " + why));
  }
  return Ok();
}

std::string RefusalText(const std::string& body) {
  std::string text = body;
  // A JSON object's "message" (or "error") text, as printer hosts answer.
  Refusal r;
  if (!setting::FromJSON(body, r)) {
    if (!r.Message.empty()) {
      text = r.Message;
    } else if (!r.Error.empty()) {
      text = r.Error;
    }
  }
  std::string out;
  for (unsigned char c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    if (c < 0x20 || c == 0x7f) return "";  // binary: nothing to show
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += static_cast<char>(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > kMaxRefusalText) {
    out.resize(kMaxRefusalText);
    // Never end inside a UTF-8 sequence.
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
    out += "…";
  }
  return out;
}

}  // namespace qv::agent
