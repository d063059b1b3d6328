// The agent's request screening and form parsing: an input is split into a Host, an Origin and a
// URL-encoded body whose fields the handlers read.
#include <httplib.h>

#include "agent/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\n'), b = a == std::string::npos ? a : in.find('\n', a + 1);
  const std::string host = in.substr(0, a);
  const std::string origin =
      a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  (void)qv::agent::LoopbackHost(host, 18383);
  (void)qv::agent::OwnOrigin(origin, 18383);

  httplib::Request req;
  req.method = "POST";
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  req.body = b == std::string::npos ? in : in.substr(b + 1);
  for (const char* name : {"file", "folder", "name", "profile", "plate", ""})
    (void)qv::agent::FormValue(req, name);
  return 0;
}
