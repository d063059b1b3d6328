#include "format/obj/obj.h"

#include <cmath>
#include <string_view>

#include "format/layers.h"
#include "format/numeric.h"
#include "format/text.h"
#include "mlog/mlog.h"

namespace qv::format::obj {

namespace {

constexpr const char* module = "OBJ";

std::string at(uint64_t lineNo) {
  return "OBJ line " + std::to_string(lineNo) + ": ";
}

// The fields of one statement: a field starting with '#' begins a comment that runs to the line's end.
std::string_view nextField(Fields& fields) {
  std::string_view f = fields.Next();
  return (!f.empty() && f[0] == '#') ? std::string_view() : f;
}

// Resolves one face reference ("7", "7/2", "7//3" or relative "-1") to an index into verts.
Result<size_t> resolve(std::string_view ref, size_t vertexCount, uint64_t lineNo) {
  std::string_view number = ref.substr(0, ref.find('/'));
  auto k = ParseInt64(number);
  if (!k) return Error(at(lineNo) + "face reference \"" + std::string(ref) + "\" is not a vertex number");
  if (*k > 0 && static_cast<uint64_t>(*k) <= vertexCount) return static_cast<size_t>(*k - 1);
  if (*k < 0 && static_cast<uint64_t>(-(*k + 1)) < vertexCount) return static_cast<size_t>(vertexCount + *k);
  return Error(at(lineNo) + "face reference " + std::string(ref) + " names no vertex (" +
               std::to_string(vertexCount) + " vertices read so far)");
}

// The line without the UTF-8 byte-order mark that editors may put before the first line.
std::string_view withoutMark(std::string_view line, uint64_t lineNo) {
  if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

// Reads every vertex and face into tris; with `bounds`, every vertex widens them as Info measures.
Error readASCIIData(Reader& r, tri::Tris& tris, base::Boundries* bounds = nullptr) {
  std::vector<tri::Vertex> verts;
  std::vector<size_t> face;
  std::string_view line;
  bool terminated = false;
  uint64_t lineNo = 0;
  while (r.ReadLine(line, terminated)) {
    ++lineNo;
    Fields fields(withoutMark(line, lineNo));
    std::string_view keyword = nextField(fields);
    if (keyword == "v") {
      std::string_view x = nextField(fields), y = nextField(fields), z = nextField(fields);
      if (z.empty()) return Error(at(lineNo) + "vertex needs three coordinates");
      if (bounds) WidenByText(*bounds, x, y, z);
      const tri::Vertex v{ParseFloat32(x).value_or(0.0f), ParseFloat32(y).value_or(0.0f),
                          ParseFloat32(z).value_or(0.0f)};
      if (v.IsDegenerate()) {
        std::string_view bad = !std::isfinite(v.X) ? x : !std::isfinite(v.Y) ? y : z;
        return Error(at(lineNo) + "the vertex coordinate \"" + std::string(bad) + "\" is not finite");
      }
      verts.push_back(v);
    } else if (keyword == "f") {
      face.clear();
      for (std::string_view ref = nextField(fields); !ref.empty(); ref = nextField(fields)) {
        auto index = resolve(ref, verts.size(), lineNo);
        if (!index.ok()) return index.err;
        face.push_back(index.value);
      }
      if (face.size() < 3) return Error(at(lineNo) + "face needs at least three vertices");
      if (tris.size() + (face.size() - 2) > tri::maxTris) {
        return Error(at(lineNo) + "the mesh has more than 4294967295 triangles");
      }
      // A polygon becomes the fan (1, k, k+1); each triangle keeps the face's winding.
      for (size_t k = 1; k + 1 < face.size(); ++k) {
        tris.push_back(tri::LowestFirst(verts[face[0]], verts[face[k]], verts[face[k + 1]]));
      }
    }
  }
  return r.Err();
}

}  // namespace

Result<tri::Model> Read(Reader& r, const std::string& file) {
  mlog::Add(module, mlog::Level::Notice, "Start Reading ASCII OBJ File");
  tri::Model m;
  if (Error e = readASCIIData(r, m.Triangles, &m.Bounds)) return Error(e.message() + " (" + file + ")");
  return m;
}

Error OBJ::Load(const std::string& path, double xRes, double yRes) {
  Results.XPixelSize = 0.001 * xRes;
  Results.YPixelSize = 0.001 * yRes;
  return r.Open(path);
}

Error OBJ::Parse(float /*startLevel*/, float /*endLevel*/) {
  Tris.clear();
  triCount = 0;
  if (!r.IsOpen()) return Error("OBJ: no file loaded to parse");
  mlog::Add(module, mlog::Level::Notice, "Start Reading ASCII OBJ File");
  if (Error e = readASCIIData(r, Tris)) {
    Tris.clear();
    return Error(e.message() + " (" + Options.File + ")");
  }
  mlog::Add(module, mlog::Level::Notice, "Finish Reading OBJ File");
  triCount = static_cast<uint32_t>(Tris.size());
  return Error();
}

std::shared_ptr<base::Boundries> OBJ::Info() {
  // Every vertex statement that Parse reads, with its numbers read in 64-bit precision.
  return MeasureFile(Options, Results, module, [](Reader& file, base::Boundries& b) {
    std::string_view line;
    bool terminated = false;
    for (uint64_t lineNo = 1; file.ReadLine(line, terminated); ++lineNo) {
      Fields fields(withoutMark(line, lineNo));
      if (nextField(fields) != "v") continue;
      std::string_view x = nextField(fields), y = nextField(fields), z = nextField(fields);
      if (z.empty()) continue;
      WidenByText(b, x, y, z);
    }
  });
}

}  // namespace qv::format::obj
