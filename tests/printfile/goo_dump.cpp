// Prints a GOO file's header and its layers' framing as the test reader reads them:
//   goo_dump FILE.goo
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/printfile/goo_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: goo_dump FILE.goo\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  qv::tests::goo::File f;
  std::string problem;
  if (!qv::tests::goo::Read(bytes, false, f, problem)) {  // every run counted, no pixels kept
    std::fprintf(stderr, "goo_dump: %s: %s\n", argv[1], problem.c_str());
    return 1;
  }
  std::printf("%s", qv::tests::goo::Describe(f.header).c_str());
  std::printf("layers read: %zu, every checksum and delimiter right, every layer %g x %g pixels of runs\n", f.layers.size(),
              f.header.numbers["X resolution"], f.header.numbers["Y resolution"]);
  return 0;
}
