// quorvex-slice: slices one STL or OBJ model into a plate (a folder of layer images with plate.json
// and info.json, or its ".quorvex" archive) without an agent or a printer.
#include "run.h"

int main(int argc, char** argv) {
  return qv::tools::Main(argc, argv);
}
