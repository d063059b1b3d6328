// quorvex-slice: slices one STL or OBJ model into a plate (a folder of layer images with plate.json,
// its ".quorvex" archive, or a printer's own file) without an agent or a printer.
#include "run.h"

int main(int argc, char** argv) {
  return qv::tools::Main(argc, argv);
}
