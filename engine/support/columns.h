// Where the model is, column by column: a grid of square cells over the model's footprint, and for
// each cell the stretches of height where a vertical line through it runs inside the model. The
// supports find their way down with it (is this pillar clear, where does it land) and the support
// points their height on the model's surface and the surface's slope.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "format/tri/tri.h"

namespace qv::support {

// A stretch of one column inside the model: from the surface at Bottom (a face looking down, triangle
// BottomTri of the mesh) up to the surface at Top (TopTri).
struct Interval {
  float Bottom = 0, Top = 0;
  uint32_t BottomTri = 0, TopTri = 0;
};

class ColumnMap {
 public:
  // Cells of `cell` mm over the triangles' footprint grown by `margin` mm on every side; the cell is
  // made larger when the footprint would need more than maxCells of them. A line crosses the
  // surface where it enters (a face looking down) and leaves (looking up); where bodies overlap it
  // is inside while it has entered more often than left. Triangles standing on edge are not
  // crossed. Fails for a mesh without a finite footprint.
  static Result<ColumnMap> Build(const format::tri::Tris& tris, double cell, double margin,
                                 int64_t maxCells = int64_t{1} << 22);

  double Cell() const { return cell_; }
  int64_t Columns() const { return nx_; }
  int64_t Rows() const { return ny_; }

  // The stretches of the column holding (x, y), bottom up; none outside the grid.
  std::span<const Interval> At(double x, double y) const;
  // The stretch holding height z at (x, y), if any.
  const Interval* Holding(double x, double y, double z) const;
  // The stretch holding height z in the column nearest to (x, y) within `radius` that has one.
  const Interval* HoldingNear(double x, double y, double z, double radius) const;
  // Whether the model comes within `radius` of the vertical segment from (x, y, z0) up to (x, y,
  // z1): any stretch of a column whose centre lies within radius + half a cell meets [z0, z1].
  bool Blocked(double x, double y, double z0, double z1, double radius) const;
  // The highest height at or below z where the model lies within `radius` of (x, y): the top of the
  // model under a pillar coming down to z, or z itself when the model reaches z there. −infinity
  // when there is none.
  double TopBelow(double x, double y, double z, double radius) const;
  // The lowest height at or above z where the model lies within `radius` of (x, y); +infinity when
  // there is none.
  double BottomAbove(double x, double y, double z, double radius) const;

 private:
  int64_t cellOf(double x, double y) const;  // -1 outside
  template <class Fn>
  void around(double x, double y, double radius, Fn&& fn) const;

  double x0_ = 0, y0_ = 0, cell_ = 1;
  int64_t nx_ = 0, ny_ = 0;
  std::vector<uint32_t> start_;  // cell c's stretches are [start_[c], start_[c + 1])
  std::vector<Interval> stretches_;
};

}  // namespace qv::support
