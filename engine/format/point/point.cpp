/*
 * Turns the cut segments of one layer into contours that can be filled. Closed chains, and open
 * ones after MergeFaultyLoops has joined them, go through OrderLines, which makes each a
 * head-to-tail walk. InPolygon and SplitAtRepeatedPoints read only first ends as corners, so both
 * need that order. MergeFaultyLoops moves whole segments without flipping them, so its results
 * must be oriented afterwards.
 */
#include "format/point/point.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "format/flatmap.h"

namespace qv::format::point {

double pointDistance2d(float x1, float y1, float x2, float y2) {
  // Equal infinite coordinates also give 0 here; subtracting them would give NaN.
  if (x1 == x2 && y1 == y2) return 0;
  double dx = static_cast<double>(x2) - static_cast<double>(x1);
  double dy = static_cast<double>(y2) - static_cast<double>(y1);
  return std::sqrt(dx * dx + dy * dy);
}

bool firstPointCloser(float fx, float fy, const Point& s) {
  if (fx == s.X1 && fy == s.Y1) return true;
  if (fx == s.X2 && fy == s.Y2) return false;
  return pointDistance2d(fx, fy, s.X1, s.Y1) < pointDistance2d(fx, fy, s.X2, s.Y2);
}

void Points::OrderLines() {
  if (size() < 2) return;
  Point& s0 = (*this)[0];
  const Point& s1 = (*this)[1];
  double d1 = pointDistance2d(s0.X1, s0.Y1, s1.X1, s1.Y1);
  double d2 = pointDistance2d(s0.X1, s0.Y1, s1.X2, s1.Y2);
  double d3 = pointDistance2d(s0.X2, s0.Y2, s1.X1, s1.Y1);
  double d4 = pointDistance2d(s0.X2, s0.Y2, s1.X2, s1.Y2);
  // The first segment has no predecessor, so its neighbour decides: it flips when its first end is
  // at least as near to that neighbour as its second. With (0,0)-(1,0) followed by (0,0)-(0,1), d1
  // is 0 and it becomes (1,0)-(0,0).
  if ((d1 <= d3 && d1 <= d4) || (d2 <= d3 && d2 <= d4)) s0.Flip();
  for (size_t i = 1; i < size(); ++i) {
    const Point& prev = (*this)[i - 1];
    Point& cur = (*this)[i];
    if (!firstPointCloser(prev.X2, prev.Y2, cur)) cur.Flip();
  }
}

bool Points::InPolygon(float x, float y) const {
  bool inside = false;
  size_t n = size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    float xi = (*this)[i].X1, yi = (*this)[i].Y1;
    float xj = (*this)[j].X1, yj = (*this)[j].Y1;
    // The half-open test counts a corner lying exactly at y once for a crossing boundary, and
    // skips level edges, so yj - yi is never zero below.
    if ((y < yi) != (y < yj)) {
      float cross = (xj - xi) * (y - yi) / (yj - yi) + xi;
      if (x < cross) inside = !inside;
    }
  }
  return inside;
}

bool Close(const Point& a, const Point& b, double t) {
  auto near = [t](float ax, float ay, float bx, float by) {
    // Each axis is tested alone: a gap of 0.09 by 0.09 passes a tolerance of 0.1 although the
    // distance is about 0.127.
    float dx = ax - bx, dy = ay - by;
    return std::fabs(static_cast<double>(dx)) < t && std::fabs(static_cast<double>(dy)) < t;
  };
  return near(a.X1, a.Y1, b.X1, b.Y1) || near(a.X1, a.Y1, b.X2, b.Y2) || near(a.X2, a.Y2, b.X2, b.Y2) ||
         near(a.X2, a.Y2, b.X1, b.Y1);
}

void ReverseSlice(Points& points) {
  std::reverse(points.begin(), points.end());
}

std::vector<Points> SplitAtRepeatedPoints(Points contour) {
  // A point by the bits of its coordinates (−0 counted as +0).
  auto key = [](float x, float y) {
    return static_cast<int64_t>((static_cast<uint64_t>(std::bit_cast<uint32_t>(x + 0.0f)) << 32) |
                                std::bit_cast<uint32_t>(y + 0.0f));
  };
  std::vector<Points> out;
  Points walk;  // the segments since the last loop was taken out, head to tail
  walk.reserve(contour.size());
  FlatMap<int64_t, uint32_t> at(contour.size());  // first end → its position in walk (may be stale)
  auto take = [&](size_t from) {
    if (walk.size() - from >= 3) out.emplace_back(walk.begin() + static_cast<long>(from), walk.end());
    walk.resize(from);
  };
  for (const Point& s : contour) {
    const int64_t k = key(s.X1, s.Y1);
    // A position may lie past the shortened walk or hold a later segment, hence both checks. First
    // ends A B C D B E give the loop B C D, then A B E.
    if (const uint32_t* j = at.find(k); j && *j < walk.size() && key(walk[*j].X1, walk[*j].Y1) == k) {
      take(*j);  // the walk came back to this point: what it did since is a closed loop
    }
    at[k] = static_cast<uint32_t>(walk.size());
    walk.push_back(s);
  }
  take(0);
  return out;
}

std::pair<std::vector<Points>, int64_t> MergeFaultyLoops(std::vector<Points> loops) {
  constexpr double tolerance = 0.1;
  const size_t n = loops.size();
  if (n <= 1) return {std::move(loops), 0};
  std::vector<bool> used(n, false);
  int64_t merges = 0;
  // Each join changes the ends of a contour, so the search restarts; it stops after at most n - 1
  // joins.
  for (bool merged = true; merged;) {
    merged = false;
    for (size_t j = 0; j + 1 < n && !merged; ++j) {
      if (used[j]) continue;
      for (size_t i = j + 1; i < n; ++i) {
        if (used[i]) continue;
        Points& a = loops[j];
        Points& b = loops[i];
        // An empty contour has no ends and cannot be joined.
        if (a.empty() || b.empty()) continue;
        if (Close(a.back(), b.front(), tolerance)) {
        } else if (Close(a.front(), b.front(), tolerance)) {
          ReverseSlice(a);
        } else if (Close(a.back(), b.back(), tolerance)) {
          ReverseSlice(b);
        } else if (Close(a.front(), b.back(), tolerance)) {
          // b must come first here; swapping keeps the joined contour in the lower slot j.
          std::swap(a, b);
        } else {
          continue;
        }
        a.insert(a.end(), b.begin(), b.end());
        used[i] = true;
        ++merges;
        merged = true;
        break;
      }
    }
  }
  std::vector<Points> out;
  for (size_t k = 0; k < n; ++k) {
    if (!used[k]) out.push_back(std::move(loops[k]));
  }
  return {std::move(out), merges};
}

}  // namespace qv::format::point
