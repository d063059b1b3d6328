// The bundled decoders on a heap that holds old data. A file may make a decoder read memory that the
// file never wrote (a JPEG scan naming a Huffman table that no table segment defines): what such a
// file decodes to must not depend on what the decoder's memory held before. Each file is decoded in
// child processes of this test whose every fresh allocation is filled with a different byte
// (AddressSanitizer's malloc_fill_byte), and every child must give the same result: a refusal in
// words, or the same pixels.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mlog/mlog.h"
#include "renderer/img/img.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(QV_TEST_DATA_DIR) / "renderer" / "img";

// One line per file: its size and a hash of its pixels, or the error.
void decodeAll(int argc, char** argv) {
  qv::mlog::Log.errSink = [](const std::string&) {};
  for (int i = 2; i < argc; ++i) {
    auto r = qv::renderer::img::LoadPix(argv[i], uint64_t{1} << 22);
    if (!r.ok()) {
      std::printf("%s: refused: %s\n", argv[i], r.err.message().c_str());
      continue;
    }
    uint64_t hash = 1469598103934665603u;
    for (uint8_t b : r.value.pix) hash = (hash ^ b) * 1099511628211u;
    std::printf("%s: %lld x %lld, %016llx\n", argv[i], static_cast<long long>(r.value.width),
                static_cast<long long>(r.value.height), static_cast<unsigned long long>(hash));
  }
}

struct Ran {
  int status = -1;
  std::string out;
};

// This test's own executable decoding `files`, every fresh allocation filled with `fill`.
Ran decodeInChild(int fill, const std::vector<std::string>& files, const fs::path& dir) {
  std::vector<std::string> args{"/proc/self/exe", "--decode"};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0:malloc_fill_byte=" + std::to_string(fill) +
                               ":max_malloc_fill_size=1073741824"};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (dir / ("out-" + std::to_string(fill))).string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Ran r;
  pid_t pid = -1;
  int status = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0 &&
      waitpid(pid, &status, 0) == pid)
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  posix_spawn_file_actions_destroy(&fa);
  std::ifstream f(out, std::ios::binary);
  r.out.assign(std::istreambuf_iterator<char>(f), {});
  return r;
}

}  // namespace

// JPEGs whose scans name Huffman tables that were never defined (baseline grey, colour without any
// table, progressive DC and AC scans), beside well-formed JPEG, GIF and BMP files.
TEST(DecodersOnAUsedHeap, SameResultWhateverTheMemoryHeld) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs AddressSanitizer's malloc_fill_byte";
#endif
  const fs::path dir = fs::temp_directory_path() / ("qv-img-heap-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> files;
  for (const char* name : {"undefined-huffman-grey.jpg", "undefined-huffman-colour.jpg",
                           "undefined-huffman-progressive.jpg", "pic.jpg", "pic.gif", "pic.bmp"})
    files.push_back((kFixtures / name).string());
  const Ran zeroed = decodeInChild(0, files, dir);
  ASSERT_EQ(zeroed.status, 0) << zeroed.out;
  size_t lines = 0;
  for (char c : zeroed.out) lines += c == '\n';
  ASSERT_EQ(lines, files.size()) << zeroed.out;
  for (int fill : {0x55, 0xbe, 0xff}) {
    SCOPED_TRACE("memory filled with " + std::to_string(fill));
    const Ran r = decodeInChild(fill, files, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, zeroed.out);
  }
  fs::remove_all(dir);
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--decode") == 0) {
    decodeAll(argc, argv);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
