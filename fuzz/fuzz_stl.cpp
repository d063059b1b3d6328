// The STL reader (binary and ASCII): measuring, reading and preparing a file of any bytes.
#include "format/stl/stl.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzMeshReader<qv::format::stl::STL>(data, size, ".stl");
}
