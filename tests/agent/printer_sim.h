// Test helper: runs quorvex-printer-sim as a real process on a free loopback port.
//
//   qv::test::PrinterFolder folder;            // a fresh copy of the sample printer in /tmp
//   qv::test::PrinterSim sim(folder.path, {"--fault", "/plate/add=status:500"});
//   ASSERT_TRUE(sim.ok()) << sim.why;
//   uploadFile(sim.Address(), ...);
//
// The test target needs qv_use_printer_sim(<target>) in its CMakeLists.txt.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// A copy of the sample printer folder (machine.json, profiles.json, mask.png) in a new temporary
// folder, removed with everything in it at the end of the scope.
struct PrinterFolder {
  std::string path;
  explicit PrinterFolder(const std::string& sample = QV_PRINTER_SAMPLE_DIR) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "qvprinterXXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    path = tmpl;
    for (const char* f : {"machine.json", "profiles.json", "mask.png"}) {
      std::error_code ec;
      fs::copy_file(fs::path(sample) / f, fs::path(path) / f, ec);
    }
  }
  ~PrinterFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  PrinterFolder(const PrinterFolder&) = delete;
  PrinterFolder& operator=(const PrinterFolder&) = delete;

  // Replaces or removes one of the printer's files.
  void Write(const std::string& name, const std::string& content) const {
    WriteFile(path + "/" + name, content);
  }
  static void WriteFile(const std::string& file, const std::string& content) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(path + "/" + name, ec);
  }
};

// The simulator serving `dir` until the end of the scope. Its standard output and error go to
// <dir>/sim-<pid>.log; the first line names the port.
struct PrinterSim {
  pid_t pid = -1;
  int port = 0;
  std::string log;
  std::string why;  // why it did not start

  PrinterSim(const std::string& dir, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{QV_PRINTER_SIM_BIN, dir, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    log = dir + "/sim-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++) + ".log";
    pid = ::fork();
    if (pid == 0) {
      std::FILE* f = std::freopen(log.c_str(), "w", stdout);
      if (f) ::dup2(::fileno(stdout), 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid < 0) {
      why = "fork failed";
      return;
    }
    const std::string marker = "listening on 127.0.0.1:";
    for (int i = 0; i < 400 && port == 0; ++i) {
      std::string text = Output();
      if (size_t at = text.find(marker);
          at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port = std::atoi(text.c_str() + at + marker.size());
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        why = "the simulator ended: " + text;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (port == 0) why = "the simulator did not report its port: " + Output();
  }
  ~PrinterSim() { Stop(); }
  PrinterSim(const PrinterSim&) = delete;
  PrinterSim& operator=(const PrinterSim&) = delete;

  bool ok() const { return port > 0; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string URL() const { return "http://" + Address(); }

  // Everything the simulator printed so far.
  std::string Output() const {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace qv::test
