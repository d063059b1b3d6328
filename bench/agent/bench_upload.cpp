// Peak memory and time of uploading one large plate archive to quorvex-printer-sim on 127.0.0.1:
// uploadFile, which streams the archive from the file, against the same form built whole in memory
// (the archive read into memory and copied into the request body). Each way runs in its own child
// process so that its peak resident size is its own.
//
//   build/release/bench/agent/bench_upload [MiB]      (default 256)
#include <httplib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "../../tests/agent/printer_sim.h"
#include "agent/upload.h"

namespace {

long peakKiB() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_maxrss;
}

// The form as a whole in-memory body.
bool uploadInMemory(const std::string& address, const std::string& archive) {
  std::ifstream in(archive, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  httplib::Client c("http://" + address);
  c.set_read_timeout(600, 0);
  c.set_write_timeout(600, 0);
  httplib::MultipartFormDataItems items{{"Path", "bench", "", ""},
                                        {"ProfileID", "1", "", ""},
                                        {"ZipFile", bytes, "bench.quorvex", "application/octet-stream"}};
  return static_cast<bool>(c.Post("/plate/add", items));
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  qv::test::PrinterFolder folder;
  qv::test::PrinterSim sim(folder.path);
  if (!sim.ok()) {
    std::fprintf(stderr, "bench_upload: %s\n", sim.why.c_str());
    return 1;
  }
  const std::string archive = folder.path + "/bench-archive";
  {
    std::ofstream out(archive, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (long i = 0; i < mib; ++i) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  std::printf("archive %ld MiB; baseline peak of this process %ld KiB\n", mib, peakKiB());
  for (int mode = 0; mode < 2; ++mode) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      long before = peakKiB();
      auto t0 = std::chrono::steady_clock::now();
      // The archive is not a plate, so the printer refuses it (422) after receiving all of it.
      bool ok = false;
      if (mode == 0) {
        qv::Error e = qv::agent::uploadFile(sim.Address(), archive, "bench", "1");
        ok = e.ok() || e.message().rfind("printer answered", 0) == 0;
      } else {
        ok = uploadInMemory(sim.Address(), archive);
      }
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      char line[256];
      int n = std::snprintf(line, sizeof line, "%-28s %s  %7.2f s  peak %8ld KiB (+%ld KiB)\n",
                            mode == 0 ? "uploadFile (streamed)" : "form built in memory",
                            ok ? "sent" : "FAIL", s, peakKiB(), peakKiB() - before);
      if (write(fds[1], line, static_cast<size_t>(n)) < 0) _exit(1);
      _exit(0);
    }
    close(fds[1]);
    char buf[512] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (n > 0) std::fputs(buf, stdout);
  }
  return 0;
}
