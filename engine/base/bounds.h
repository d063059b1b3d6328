// Model bounds in millimetres, read by the mesh readers, used to place the model and kept in the
// plate record. A fresh record starts at +999999 for the minima and -999999 for the maxima, and each
// vertex widens every axis on its own.
#pragma once

namespace qv::base {

struct Boundries {
  float Xmin = 999999, Xmax = -999999;
  float Ymin = 999999, Ymax = -999999;
  float Zmin = 999999, Zmax = -999999;

  void Widen(float x, float y, float z) {
    if (x < Xmin) Xmin = x;
    if (x > Xmax) Xmax = x;
    if (y < Ymin) Ymin = y;
    if (y > Ymax) Ymax = y;
    if (z < Zmin) Zmin = z;
    if (z > Zmax) Zmax = z;
  }
};

}  // namespace qv::base
