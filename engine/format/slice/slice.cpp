#include "format/slice/slice.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "format/flatmap.h"
#include "format/numeric.h"
#include "mlog/mlog.h"

namespace qv::format::slice {

namespace {

Error checkSize(const tri::Tris& tris) {
  if (tris.size() > tri::maxTris) {
    return Error("mesh has " + std::to_string(tris.size()) +
                 " triangles; at most 4294967295 can be sliced (they are named by 32-bit indices)");
  }
  return Error();
}

bool sameVertex(const tri::Vertex& a, const tri::Vertex& b) {
  return a.X == b.X && a.Y == b.Y && a.Z == b.Z;
}

// Duplicate key of a triangle's lowest vertex at 0.01 mm, with wrapping 64-bit arithmetic.
int64_t duplicateKey(const tri::Tri& t) {
  uint64_t kx = static_cast<uint64_t>(TruncToInt64(100.0f * t.V0.X));
  uint64_t ky = static_cast<uint64_t>(TruncToInt64(100.0f * t.V0.Y));
  uint64_t kz = static_cast<uint64_t>(TruncToInt64(100.0f * t.V0.Z));
  return static_cast<int64_t>(kx + ky * 100u + kz * 10000u);
}

double distance3d(const tri::Vertex& a, const tri::Vertex& b) {
  double dx = static_cast<double>(a.X) - b.X, dy = static_cast<double>(a.Y) - b.Y,
         dz = static_cast<double>(a.Z) - b.Z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

bool nearlyCoincide(const tri::Vertex& a, const tri::Vertex& b) {
  constexpr double tolerance = 0.0001;
  float dx = a.X - b.X, dy = a.Y - b.Y, dz = a.Z - b.Z;
  return std::fabs(static_cast<double>(dx)) < tolerance && std::fabs(static_cast<double>(dy)) < tolerance &&
         std::fabs(static_cast<double>(dz)) < tolerance;
}

}  // namespace

bool compareTriangle(const tri::Tri& a, const tri::Tri& b) {
  if (!sameVertex(a.V0, b.V0)) return false;
  int equal =
      sameVertex(a.V1, b.V1) + sameVertex(a.V1, b.V2) + sameVertex(a.V2, b.V1) + sameVertex(a.V2, b.V2);
  return equal == 2;
}

namespace {

// Duplicate removal: triangles are taken in order and each is compared with the kept ones that
// share its lowest vertex. A copy of a kept triangle is dropped; a copy with the opposite winding
// takes the kept one with it (marked gone, compacted away at the end). The candidates are compared
// most recently kept first: with degenerate triangles (two equal vertices) more than one can match,
// and the first match decides.
class Deduplicator {
 public:
  explicit Deduplicator(tri::Tris& tris) : tris_(tris) {}

  // Triangles [from, to) through a hash of the lowest vertex: for each key the most recently kept
  // position, older ones chained.
  void Hashed(size_t from, size_t to) {
    const uint32_t base = kept_;
    FlatMap<int64_t, uint32_t> last(to - from);
    std::vector<uint32_t> prev;
    prev.reserve(to - from);
    // The table can be far larger than the caches and keys land anywhere in it: slots are fetched a
    // few triangles ahead of their look-up.
    constexpr size_t ahead = 16;
    for (size_t i = from; i < to; ++i) {
      if (i + ahead < to) last.prefetch(duplicateKey(tris_[i + ahead]));
      const tri::Tri t = tris_[i];
      const int64_t key = duplicateKey(t);
      uint32_t* head = last.find(key);
      bool duplicate = false;
      for (uint32_t p = head ? *head : none; p != none; p = prev[p - base]) {
        if (goneAt(p) || !compareTriangle(t, tris_[p])) continue;
        drop(t, p);
        duplicate = true;
        break;
      }
      if (duplicate) continue;
      prev.push_back(head ? *head : none);
      last[key] = kept_;
      keep(t);
    }
  }

  // Triangles [from, to), which all have the same lowest height, compared directly with the kept
  // ones of that height (a copy has the same lowest vertex, so it can only be among them).
  void Scanned(size_t from, size_t to) {
    const uint32_t base = kept_;
    for (size_t i = from; i < to; ++i) {
      const tri::Tri t = tris_[i];
      bool duplicate = false;
      for (uint32_t p = kept_; p-- > base;) {
        if (goneAt(p) || !compareTriangle(t, tris_[p])) continue;
        drop(t, p);
        duplicate = true;
        break;
      }
      if (!duplicate) keep(t);
    }
  }

  // Compacts the kept triangles without the gone ones; returns how many remain.
  uint32_t Finish() {
    if (cancelled_ == 0) return kept_;
    uint32_t out = 0;
    for (uint32_t p = 0; p < kept_; ++p) {
      if (!gone_[p]) tris_[out++] = tris_[p];
    }
    return out;
  }
  uint32_t Cancelled() const { return cancelled_; }

 private:
  static constexpr uint32_t none = 0xFFFFFFFF;

  bool goneAt(uint32_t p) const { return !gone_.empty() && gone_[p]; }

  void keep(const tri::Tri& t) { tris_[kept_++] = t; }

  // t repeats kept triangle p. The same face with the opposite winding is the wall two touching
  // bodies share: it lies inside the model, so both copies go (keeping one would leave an open side
  // in every contour there).
  void drop(const tri::Tri& t, uint32_t p) {
    if (sameVertex(t.V1, tris_[p].V1)) return;
    if (gone_.empty()) gone_.assign(tris_.size(), false);
    gone_[p] = true;
    ++cancelled_;
  }

  tri::Tris& tris_;
  uint32_t kept_ = 0, cancelled_ = 0;
  std::vector<bool> gone_;  // kept positions taken out again by a reversed copy (allocated on demand)
};

// The order of SortByZ: lowest bottom first, triangles with a NaN bottom last.
constexpr auto lowerZ = [](const tri::Tri& a, const tri::Tri& b) {
  return !std::isnan(a.V0.Z) && (std::isnan(b.V0.Z) || a.V0.Z < b.V0.Z);
};

}  // namespace

void SortByZ(tri::Tris& tris) {
  std::sort(tris.begin(), tris.end(), lowerZ);
}

Result<uint32_t> RemoveDuplicate(tri::Tris& tris, uint32_t* cancelledPairs) {
  if (Error e = checkSize(tris)) return e;
  Deduplicator d(tris);
  if (std::is_sorted(tris.begin(), tris.end(), lowerZ)) {
    // Copies share their lowest vertex, so in a list sorted by height they lie in one run of equal
    // heights: each run is deduplicated on its own, most by a direct scan (a vertex is the lowest
    // of a few triangles), long runs (flat areas) through a hash. No mesh-wide table is needed.
    constexpr size_t scanned = 16;
    for (size_t from = 0; from < tris.size();) {
      size_t to = from + 1;
      while (to < tris.size() && tris[to].V0.Z == tris[from].V0.Z) ++to;
      if (to - from <= scanned)
        d.Scanned(from, to);
      else
        d.Hashed(from, to);
      from = to;
    }
  } else {
    d.Hashed(0, tris.size());
  }
  const uint32_t kept = d.Finish();
  if (cancelledPairs) *cancelledPairs = d.Cancelled();
  return kept;
}

std::pair<uint32_t, uint32_t> SameHeight(const tri::Tris& tris, float z, uint32_t startTri, uint32_t endTri) {
  const size_t n = tris.size();
  if (n == 0) return {0, 0};
  size_t s = std::min<size_t>(startTri, n - 1), e = std::min<size_t>(endTri, n - 1);
  // The last triangle of the leading run lying entirely below z.
  size_t a = s;
  for (size_t i = s; i <= e; ++i) {
    if (z > tris[i].BiggestZ()) {
      a = i;
    } else {
      break;
    }
  }
  // Back over triangles reaching above z (index 0 itself is never examined).
  for (size_t i = a; i != 0; --i) {
    if (tris[i].BiggestZ() > z) {
      a = i;
    } else {
      break;
    }
  }
  // Forward to the last triangle starting below z.
  size_t end = e;
  for (size_t i = e; i < n; ++i) {
    if (z > tris[i].V0.Z) {
      end = i;
    } else {
      break;
    }
  }
  return {static_cast<uint32_t>(a), static_cast<uint32_t>(end)};
}

cache::Layer selectLayerTris(const tri::Tris& tris, float z, uint32_t startTri, uint32_t endTri) {
  if (tris.empty()) return cache::Layer(tris);
  size_t last = std::min<size_t>(endTri, tris.size() - 1);
  size_t count = 0;
  for (size_t i = startTri; i <= last; ++i) count += tris[i].IsCuttable(z);
  cache::Layer c(tris, count);
  for (size_t i = startTri; i <= last; ++i) {
    if (tris[i].IsCuttable(z)) c.Add(static_cast<uint32_t>(i));
  }
  c.SortBySize();
  return c;
}

Connection IsConnected(const tri::Tris& tris, uint32_t a, uint32_t b, float z) {
  if (a == b) return {};
  const tri::Tri& ta = tris[a];
  const tri::Tri& tb = tris[b];
  int found = 0;
  int64_t i1 = 0, i2 = 0;
  float z1 = 0, z2 = 0;
  for (int i = 0; i < 3 && found < 2; ++i) {
    if (i == 2 && found == 0) return {};
    const tri::Vertex& v = ta.GetVertex(i);
    if (sameVertex(v, tb.V0) || sameVertex(v, tb.V1) || sameVertex(v, tb.V2)) {
      if (found == 0) {
        i1 = i;
        z1 = v.Z;
      } else {
        i2 = i;
        z2 = v.Z;
      }
      ++found;
    }
  }
  if (found != 2) return {};
  bool connected = (z1 >= z && z >= z2) || (z1 <= z && z <= z2);
  return {connected, 3 - (i1 + i2)};
}

Match triMatchFind(const tri::Tris& tris, const cache::Layer& c, uint32_t last, int64_t side, float z) {
  const tri::Tri& t = tris[last];
  const tri::Vertex* from[2] = {&t.V0, &t.V1};
  int count = 2;
  if (side != anySide) {
    from[0] = &t.GetVertex(side);
    count = 1;
  }
  for (int k = 0; k < count; ++k) {
    for (uint32_t cand : c.Find(from[k]->X, from[k]->Y, from[k]->Z)) {
      Connection conn = IsConnected(tris, cand, last, z);
      if (conn.connected) return {cand, true, conn.side};
    }
  }
  return {};
}

float closestPoint(const tri::Tri& a, const tri::Tri& b, int ia, int ib, float z) {
  const tri::Vertex& p = a.GetVertex(ia);
  double shortest = 999999999;
  for (int i = 0; i < 3; ++i) {
    const tri::Vertex& va = a.GetVertex(i);
    bool crosses = (p.Z < z && z < va.Z) || (va.Z < z && z < p.Z);
    if (!crosses) continue;
    for (int j = 0; j < 3; ++j) {
      if (i == ia && j == ib) continue;
      double d = distance3d(va, b.GetVertex(j));
      if (d < shortest) shortest = d;
    }
  }
  return NarrowToFloat(shortest);
}

std::pair<float, bool> looseConnection(const tri::Tri& a, const tri::Tri& b, float z) {
  bool found = false;
  float best = 0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (!nearlyCoincide(a.GetVertex(i), b.GetVertex(j))) continue;
      float score = closestPoint(a, b, i, j, z);
      if (!found || score < best) best = score;
      found = true;
    }
  }
  return {best, found};
}

std::pair<uint32_t, bool> triLoseMatchFind(const tri::Tris& tris, const cache::Layer& c, uint32_t last,
                                           float z) {
  float best = 100000000.0f;
  uint32_t bestID = 0;
  const tri::Tri& t = tris[last];
  for (int k = 0; k < 3; ++k) {
    const tri::Vertex& v = t.GetVertex(k);
    for (uint32_t cand : c.Find(v.X, v.Y, v.Z)) {
      auto [score, found] = looseConnection(tris[cand], t, z);
      if (found && score < best) {
        best = score;
        bestID = cand;
      }
    }
  }
  if (!(best <= 0.005f)) return {0, false};
  return {bestID, true};
}

std::pair<std::vector<uint32_t>, loopStruct> groupTris(const tri::Tris& tris, float z, cache::Layer& c) {
  loopStruct status;
  std::deque<uint32_t> chain{c.Pop()};
  for (;;) {
    // Forward from the chain's last triangle.
    for (int64_t side = anySide;;) {
      Match m = triMatchFind(tris, c, chain.back(), side, z);
      if (!m.found) break;
      c.Remove(m.next);
      chain.push_back(m.next);
      side = m.side;
    }
    if (chain.size() > 2 && IsConnected(tris, chain.front(), chain.back(), z).connected) {
      status.closeLoop = true;
      break;
    }
    // Backward from the chain's first triangle.
    for (int64_t side = anySide;;) {
      Match m = triMatchFind(tris, c, chain.front(), side, z);
      if (!m.found) break;
      c.Remove(m.next);
      chain.push_front(m.next);
      side = m.side;
    }
    status.perfectLoop = false;
    auto [next, found] = triLoseMatchFind(tris, c, chain.back(), z);
    if (!found) {
      if (chain.size() > 2 && looseConnection(tris[chain.front()], tris[chain.back()], z).second) {
        status.closeLoop = true;
      }
      break;
    }
    ++status.looseTriangle;
    chain.push_back(next);
    c.Remove(next);
  }
  return {std::vector<uint32_t>(chain.begin(), chain.end()), status};
}

point::Points cutTris(const tri::Tris& tris, float z, const std::vector<uint32_t>& chain) {
  point::Points out;
  out.reserve(chain.size());
  for (uint32_t id : chain) out.push_back(tris[id].CalculateIntersections(z, id));
  return out;
}

bool isFilled(const tri::Tris& tris, const point::Points& contour) {
  constexpr float probe = 0.0001f;
  int64_t sum = 0;
  for (size_t k = 0; k < contour.size(); ++k) {
    const point::Point& s = contour[k];
    float x = 0.5f * (s.X1 + s.X2);
    float y = 0.5f * (s.Y1 + s.Y2);
    tri::Vertex n = s.TriID < tris.size() ? tris[s.TriID].Normal() : tri::Vertex{};
    if (n.X > 0) x += probe;
    if (n.X < 0) x -= probe;
    if (n.Y > 0) y += probe;
    if (n.Y < 0) y -= probe;
    sum += contour.InPolygon(x, y) ? -1 : 1;
    if (k == 3 && (sum == 4 || sum == -4)) break;
  }
  return sum > 0;
}

namespace {

// Whether the contour's segments disagree about the side their triangles face: walking an oriented
// loop of a consistently wound mesh, every triangle's outward normal lies on the same side. A walk
// that passes through the walls of two touching bodies runs round one of them the other way.
bool mixedSides(const tri::Tris& tris, const point::Points& contour) {
  bool left = false, right = false;
  for (const point::Point& s : contour) {
    if (s.TriID >= tris.size()) continue;
    const tri::Tri& t = tris[s.TriID];
    const tri::Vertex e1 = t.V1.Sub(t.V0), e2 = t.V2.Sub(t.V0);
    const float nx = e1.Y * e2.Z - e1.Z * e2.Y, ny = e1.Z * e2.X - e1.X * e2.Z;
    const float side = (s.X2 - s.X1) * ny - (s.Y2 - s.Y1) * nx;
    left |= side > 0;
    right |= side < 0;
    if (left && right) return true;
  }
  return false;
}

// The widest gap between the cut segments of neighbouring triangles of a closed chain, the last and
// the first included: 0 where triangles share an edge, a rounding error where their vertices only
// nearly coincide, and about a triangle's width where one is missing.
double widestGap(const point::Points& chain) {
  double widest = 0;
  for (size_t i = 0; i < chain.size(); ++i) {
    const point::Point& a = chain[i];
    const point::Point& b = chain[(i + 1) % chain.size()];
    auto d = [](float x1, float y1, float x2, float y2) {
      return std::hypot(double(x1) - x2, double(y1) - y2);
    };
    widest = std::max(widest, std::min({d(a.X1, a.Y1, b.X1, b.Y1), d(a.X1, a.Y1, b.X2, b.Y2),
                                        d(a.X2, a.Y2, b.X1, b.Y1), d(a.X2, a.Y2, b.X2, b.Y2)}));
  }
  return widest;
}

// Gaps below this (mm) are rounding: coordinates written with six or seven significant digits, or a
// closing vertex computed again in single precision, put the same point a few tenths of a micron apart.
constexpr double roundingGap = 0.001;

// Orders a contour head to tail, splits it into simple loops where bodies touch, decides solid or hole
// for each loop and hands it on.
void emitContour(const tri::Tris& tris, const ContourSink& sink, point::Points&& contour) {
  contour.OrderLines();
  if (!mixedSides(tris, contour)) {
    bool fill = isFilled(tris, contour);
    sink(std::move(contour), fill);
    return;
  }
  for (point::Points& loop : point::SplitAtRepeatedPoints(std::move(contour))) {
    bool fill = isFilled(tris, loop);
    sink(std::move(loop), fill);
  }
}

}  // namespace

Result<LayerStats> SliceLayer(const tri::Tris& tris, const ContourSink& sink, int64_t layerID, float z,
                              uint32_t startTri, uint32_t endTri, bool log) {
  if (Error e = checkSize(tris)) {
    mlog::Add("STL", mlog::Level::Error, "Layer", layerID, "cannot be cut:", e.message());
    return e;
  }
  cache::Layer c = selectLayerTris(tris, z, startTri, endTri);
  LayerStats st;
  std::vector<point::Points> faulty;
  double widest = 0;  // the widest gap bridged in a loop that did not close through shared edges
  while (c.Length > 0) {
    auto [chain, status] = groupTris(tris, z, c);
    point::Points contour = cutTris(tris, z, chain);
    int64_t segments = static_cast<int64_t>(contour.size());
    if (status.closeLoop && !status.perfectLoop) widest = std::max(widest, widestGap(contour));
    if (status.closeLoop) {
      emitContour(tris, sink, std::move(contour));
    } else {
      faulty.push_back(std::move(contour));
      ++st.faulty;
    }
    if (!status.perfectLoop) ++st.nonPerfect;
    ++st.loops;
    st.loose += status.looseTriangle;
    st.points += segments;
  }
  if (!faulty.empty()) {
    // Open chains are drawn too, put in order first: drawn as cut, their segments zigzag.
    auto [merged, merges] = point::MergeFaultyLoops(std::move(faulty));
    st.merges = merges;
    for (auto& contour : merged) emitContour(tris, sink, std::move(contour));
  }
  if (!log) return st;
  if (st.faulty == 0 && st.loose == 0 && st.nonPerfect == 0) {
    mlog::Add("STL", mlog::Level::Debug, "Extracting Layer", layerID, "- Z Level", z);
  } else if (st.faulty == 0 && widest <= roundingGap) {
    // Every contour closed; where triangles do not share an edge exactly, their vertices differ by
    // rounding alone. The layer is right: no error.
    mlog::Add("STL", mlog::Level::Debug, "Extracting Layer", layerID, "- Z Level", z,
              "- contours closed across vertices", widest, "mm apart - Recovered Triangles", st.loose);
  } else {
    mlog::Add("STL", mlog::Level::Error, "Issue on layer ", layerID, "detected - Faulty Contours", st.faulty,
              "/", st.nonPerfect, "/", st.loops, "- Recovered Triangles", st.loose, "- Recovered Segments",
              2 * st.merges, "- Total Points", st.points);
  }
  return st;
}

}  // namespace qv::format::slice
