// quorvex-studio [MODEL.stl|MODEL.obj ...] [PLATE folder|PLATE.quorvex]
#include "studio/studio.h"

int main(int argc, char** argv) {
  return qv::studio::Run(argc, argv);
}
