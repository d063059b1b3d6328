// quorvex-slice: slices one STL or OBJ model into a plate (a folder of layer images with plate.json,
// its ".quorvex" archive, or a printer's own file) without an agent or a printer.
#include "pool/pool.h"
#include "run.h"

int main(int argc, char** argv) {
  qv::pool::BoundAllocatorMemory();  // the job holds what its frame budget allows, not every worker's peak
  return qv::tools::Main(argc, argv);
}
