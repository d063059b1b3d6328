// Test helper: a stand-in for quorvex-agent on a loopback port that records every request (form
// fields decoded by the agent's own form reader) and answers with scripted replies. Slicing
// requests can be held until release(). The test target links qv_agent and cpp-httplib.
#pragma once

#include <httplib.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/server.h"

namespace qv::test {

// One request as the scripted server saw it, its form fields decoded by the agent's form reader.
struct Seen {
  std::string method, path, contentType, body;
  std::map<std::string, std::string> fields;
  std::vector<std::string> keys;  // field names in body order
  bool fromAPage = false;         // an Origin, Referer or Sec-Fetch-Site header came with it
};

// A stand-in agent on a loopback port: records every request and answers with scripted replies.
// POST replies can be held back until release().
class ScriptedAgent {
 public:
  int status = 200;
  std::string printerDetails = R"({"printers_array":null})";
  std::string progress = R"({"layerCount":"0","layerID":"0"})";
  std::string sliceReply;  // the body of slicing replies
  bool holdSlices = false;

  ScriptedAgent() {
    svr_.Get("/printer-details", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = status;
      res.set_content(printerDetails, "application/json");
    });
    svr_.Get("/slice", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::lock_guard lock(mu_);
      res.set_content(progress, "application/json");
    });
    auto slice = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return !holdSlices || stopping_; });
      res.status = status;
      if (!sliceReply.empty()) res.set_content(sliceReply, "application/json");
    };
    svr_.Post("/slice", slice);
    svr_.Post("/advanced-slice", slice);
    // The socket listens once bound; connections queue until the accept loop runs.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~ScriptedAgent() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    svr_.stop();
    thread_.join();
  }

  QString port() const { return QString::number(port_); }
  // What GET /slice answers from now on (the server's thread reads it).
  void setProgress(std::string text) {
    std::lock_guard lock(mu_);
    progress = std::move(text);
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      holdSlices = false;
    }
    cv_.notify_all();
  }
  // The requests seen for `path` (all when empty) made with `method` (any when empty).
  std::vector<Seen> seen(const std::string& path = "", const std::string& method = "") {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const Seen& s : seen_) {
      if ((path.empty() || s.path == path) && (method.empty() || s.method == method)) out.push_back(s);
    }
    return out;
  }

 private:
  void record(const httplib::Request& req) {
    Seen s{req.method, req.path, req.get_header_value("Content-Type"), req.body, {}, {}, false};
    s.fromAPage = req.has_header("Origin") || req.has_header("Referer") || req.has_header("Sec-Fetch-Site");
    for (const auto& pair : QByteArray::fromStdString(req.body).split('&')) {
      const std::string key = QByteArray::fromPercentEncoding(pair.split('=').value(0)).toStdString();
      if (key.empty()) continue;
      s.keys.push_back(key);
      s.fields[key] = qv::agent::FormValue(req, key);
    }
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }

  httplib::Server svr_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
};

}  // namespace qv::test
