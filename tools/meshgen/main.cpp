// quorvex-meshgen: writes one of the generated models (gear, vase, blob) or one of the shapes with
// known print risks as binary STL, ASCII STL or OBJ, for the sample slice, the benchmarks and by hand.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "quorvex/version.h"
#include "tools/meshgen/meshgen.h"

// Turns a model name and an output path into one mesh file. The parsed options select the
// generator, its mesh goes to the writer chosen by the path's ending, and the size is reported
// once the file is written. Bad arguments exit with 2, a failed build or write with 1.
int main(int argc, char** argv) {
  CLI::App app{
      "Writes a generated model (gear, vase or blob) or a print-risk or support shape as STL or OBJ."};
  std::vector<std::string> kinds{"gear", "vase", "blob", "slab"};
  for (const auto& k : qv::meshgen::RiskShapeNames()) kinds.push_back(k);
  for (const auto& k : qv::meshgen::SupportShapeNames()) kinds.push_back(k);
  std::string kind, out;
  uint64_t triangles = 0;
  double height = 0;
  bool ascii = false;
  app.set_version_flag("--version", "quorvex-meshgen " QV_VERSION);
  app.add_option("KIND", kind,
                 "gear, vase, blob, slab (a 130 x 80 mm box), or a print-risk or support shape (fixed size)")
      ->required()
      ->check(CLI::IsMember(kinds));
  app.add_option("OUT", out, "output file: .stl (binary unless --ascii) or .obj")->required();
  app.add_option("--triangles", triangles, "approximate triangle count (default: the model's own)");
  app.add_option("--height", height, "height in mm (default: the model's own)")->check(CLI::PositiveNumber);
  app.add_flag("--ascii", ascii, "write ASCII STL instead of binary");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as exceptions; exit() prints their text and returns 0.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // False for the four kinds Make() builds; --triangles and --height reach only those, and the
  // slab ignores the triangle count.
  const bool shape = kind != "gear" && kind != "vase" && kind != "blob" && kind != "slab";
  // RiskShape() fails for a name it doesn't know, which sends that name on to SupportShape().
  auto mesh = !shape                              ? qv::meshgen::Make(kind, triangles, height)
              : qv::meshgen::RiskShape(kind).ok() ? qv::meshgen::RiskShape(kind)
                                                  : qv::meshgen::SupportShape(kind);
  if (!mesh.ok()) {
    std::fprintf(stderr, "quorvex-meshgen: %s\n", mesh.err.message().c_str());
    return 1;
  }
  // Any other ending, even ".Obj", gives STL, and --ascii has no effect on OBJ.
  const bool obj = out.size() > 4 && (out.ends_with(".obj") || out.ends_with(".OBJ"));
  qv::Error e = obj     ? qv::meshgen::WriteOBJ(mesh.value, out)
                : ascii ? qv::meshgen::WriteAsciiSTL(mesh.value, out)
                        : qv::meshgen::WriteBinarySTL(mesh.value, out);
  if (e) {
    std::fprintf(stderr, "quorvex-meshgen: %s\n", e.message().c_str());
    return 1;
  }
  // Bounds() holds a minimum and maximum per axis, so a default slab prints 130.00 x 80.00 x
  // 30.00.
  auto b = mesh.value.Bounds();
  std::printf("%s: %s, %zu triangles, %.2f x %.2f x %.2f mm\n", out.c_str(), kind.c_str(),
              mesh.value.faces.size(), b[1] - b[0], b[3] - b[2], b[5] - b[4]);
  return 0;
}
