// The round parts of the supports as capsules (a segment and a radius), for keeping new parts clear
// of those already made: where two parts only nearly meet, or cross at a slant, their union can
// enclose small pockets and narrow slits that neither drain nor print cleanly.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "support/shapes.h"

namespace qv::support {

// The distance between the segments a–b and c–d.
double SegmentDistance(const Vec3& a, const Vec3& b, const Vec3& c, const Vec3& d);

class Parts {
 public:
  // Parts are looked up by cells of `cell` mm across.
  explicit Parts(double cell = 4) : cell_(cell > 0 ? cell : 4) {}

  // Registers a capsule of the group `group` (the parts that join by design: a pillar, its head,
  // the bridges that end on it) and returns its number.
  size_t Add(const Vec3& a, const Vec3& b, double radius, int64_t group);
  // Forgets the parts numbered `count` and above (an attempt that came to nothing).
  void Truncate(size_t count);
  size_t Size() const { return parts_.size(); }

  // Whether the capsule a–b of `radius` keeps `gap` away from every part outside the groups
  // `ignoreA` and `ignoreB` (−1: none), or lies deep inside it (its axis within half the two radii).
  bool Clear(const Vec3& a, const Vec3& b, double radius, double gap, int64_t ignoreA = -1,
             int64_t ignoreB = -1) const;

 private:
  struct Part {
    Vec3 a, b;
    double r = 0;
    int64_t group = 0;
  };
  template <class Fn>
  void cells(const Vec3& a, const Vec3& b, double reach, Fn&& fn) const;

  double cell_;
  std::vector<Part> parts_;
  std::unordered_map<int64_t, std::vector<uint32_t>> grid_;
};

}  // namespace qv::support
