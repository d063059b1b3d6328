// Layer cutting: prepares the mesh (sort by lowest Z, duplicate removal), moves the window of
// triangles that can meet a layer's plane, chains the cut triangles into loops by shared edges
// (tolerating small mesh defects), turns each loop into a contour, decides solid or hole and hands
// each contour to a drawing callback.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "format/cache/cache.h"
#include "format/point/point.h"
#include "format/tri/tri.h"

namespace qv::format::slice {

// Status of one chained loop.
struct loopStruct {
  bool perfectLoop = true;    // closed through exact shared edges alone
  bool closeLoop = false;     // closed, exactly or loosely
  int64_t looseTriangle = 0;  // triangles attached by loose matching
};

// Per-layer counters, as logged by SliceLayer.
struct LayerStats {
  int64_t faulty = 0, nonPerfect = 0, loops = 0, loose = 0, merges = 0, points = 0;
};

// Receives one contour and its fill flag (true: solid material, false: a hole); the contour is the
// receiver's afterwards. The driver draws it into the layer's LayerDrawer; tests record it.
using ContourSink = std::function<void(point::Points&& contour, bool fill)>;

// Side value of a search that may start from any edge.
inline constexpr int64_t anySide = -1;

// Sorts by V0.Z ascending (triangles with a NaN bottom go last). Equal bottoms keep no defined order.
void SortByZ(tri::Tris& tris);

// Whether b duplicates a (same lowest vertex, the other two equal in either order).
bool compareTriangle(const tri::Tri& a, const tri::Tri& b);

// Compacts the list in place, dropping duplicates, and returns the number kept (the caller shortens
// the list). Any order works; a list sorted by SortByZ needs no table over the whole mesh. A repeat with the
// same winding is dropped; a copy with the opposite winding removes both (the face two touching bodies share
// lies inside the model); cancelledPairs, when given, receives the number of such pairs. Fails for a mesh of
// more than 4,294,967,295 triangles.
Result<uint32_t> RemoveDuplicate(tri::Tris& tris, uint32_t* cancelledPairs = nullptr);

// The window [start, end] of triangle indices for the layer at z, moved on from the previous layer's
// window (the first layer starts from (0, 0)). An empty mesh gives (0, 0).
std::pair<uint32_t, uint32_t> SameHeight(const tri::Tris& tris, float z, uint32_t startTri, uint32_t endTri);

// A cache of the window's triangles that the plane at z can cut, sorted by size.
cache::Layer selectLayerTris(const tri::Tris& tris, float z, uint32_t startTri, uint32_t endTri);

struct Connection {
  bool connected = false;
  int64_t side = 0;  // a's vertex not on the shared edge
};
// Whether a and b share an edge that the plane at z meets (ends inclusive).
Connection IsConnected(const tri::Tris& tris, uint32_t a, uint32_t b, float z);

struct Match {
  uint32_t next = 0;
  bool found = false;
  int64_t side = 0;
};
// The first available triangle exactly connected to last, searched from V[side] (or V0 and V1 for
// anySide).
Match triMatchFind(const tri::Tris& tris, const cache::Layer& c, uint32_t last, int64_t side, float z);

// Distance score for two triangles whose vertices a.V[ia] and b.V[ib] nearly coincide (1e9: none).
float closestPoint(const tri::Tri& a, const tri::Tri& b, int ia, int ib, float z);
// The best distance score over all nearly coincident vertex pairs of a and b, if there is one.
std::pair<float, bool> looseConnection(const tri::Tri& a, const tri::Tri& b, float z);
// The available triangle loosely connected to last with the smallest score, if it is at most 0.005.
std::pair<uint32_t, bool> triLoseMatchFind(const tri::Tris& tris, const cache::Layer& c, uint32_t last,
                                           float z);

// Chains one loop out of the cache (which must not be empty).
std::pair<std::vector<uint32_t>, loopStruct> groupTris(const tri::Tris& tris, float z, cache::Layer& c);

// One segment per chained triangle, in chain order.
point::Points cutTris(const tri::Tris& tris, float z, const std::vector<uint32_t>& chain);

// Solid (true) or hole, by probing beside each segment on the side its triangle's normal points to.
bool isFilled(const tri::Tris& tris, const point::Points& contour);

// Cuts the layer at z over the window [startTri, endTri] and calls sink once per contour; layerID is
// for the log. Logs "Extracting Layer" (Debug) for a clean layer, also one whose contours close across
// vertices that differ by rounding alone (at most 0.001 mm apart), else an "Issue on layer" Error line.
// Fails only for a mesh of more than 4,294,967,295 triangles. With `log` false the layer's line is left
// out (a cut made to look at the model rather than to print it).
Result<LayerStats> SliceLayer(const tri::Tris& tris, const ContourSink& sink, int64_t layerID, float z,
                              uint32_t startTri, uint32_t endTri, bool log = true);

}  // namespace qv::format::slice
