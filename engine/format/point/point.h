// Cut segments and contours: the segment record that a triangle's plane cut produces, and the
// operations that orient contours, test points against them and join contours that came out open.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qv::format::point {

// One cut segment in the XY plane (millimetres) and the index of the triangle that produced it.
// The ends carry no direction until OrderLines orients a contour.
struct Point {
  float X1 = 0, Y1 = 0;  // first end
  float X2 = 0, Y2 = 0;  // second end
  uint32_t TriID = 0;

  // Exchanges the two ends; TriID stays.
  void Flip() {
    std::swap(X1, X2);
    std::swap(Y1, Y2);
  }
  friend bool operator==(const Point&, const Point&) = default;
};

// One contour of a layer: segments in chain order.
struct Points : std::vector<Point> {
  using std::vector<Point>::vector;

  // Flips segments in place so that each one's first end continues from the previous one's second
  // end. The order of the segments is not changed.
  void OrderLines();
  // Even-odd test of (x, y) against the polygon through the segments' first ends (32-bit arithmetic).
  bool InPolygon(float x, float y) const;
};

// Euclidean distance in 64 bits; exactly 0 for equal points.
double pointDistance2d(float x1, float y1, float x2, float y2);

// Whether (fx, fy) is nearer the first end of s than its second end (exact matches decide first; a
// tie is false).
bool firstPointCloser(float fx, float fy, const Point& s);

// Whether any end of a lies within tolerance of any end of b, strictly, per axis.
bool Close(const Point& a, const Point& b, double tolerance);

// Reverses the order of the segments in place; each segment keeps its own ends.
void ReverseSlice(Points& points);

// Splits an oriented contour into simple loops wherever its walk comes back to a point it has passed
// (exactly equal first ends): a contour that runs around two bodies touching along an edge becomes
// one loop per body. Loops of fewer than three segments enclose nothing and are dropped; a contour
// that never repeats a point comes back whole.
std::vector<Points> SplitAtRepeatedPoints(Points contour);

// Joins open contours whose ends lie within 0.1 mm, reversing or exchanging them as needed. Returns the
// remaining contours in position order and the number of joins made.
std::pair<std::vector<Points>, int64_t> MergeFaultyLoops(std::vector<Points> loops);

}  // namespace qv::format::point
