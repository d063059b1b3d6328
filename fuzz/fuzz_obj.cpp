// The OBJ reader: measuring, reading and preparing a file of any bytes.
#include "format/obj/obj.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qv::fuzz::FuzzMeshReader<qv::format::obj::OBJ>(data, size, ".obj");
}
