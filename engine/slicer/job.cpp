#include "slicer/job.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "format/layers.h"
#include "format/obj/obj.h"
#include "format/reader.h"
#include "format/stl/stl.h"
#include "mlog/mlog.h"
#include "renderer/area/area.h"
#include "renderer/balance/balance.h"
#include "renderer/distortion/distortion.h"
#include "renderer/image/image.h"
#include "renderer/layer.h"
#include "slicer/monitor.h"

namespace qv::slicer {

namespace {

constexpr const char* module = "Slicer";

Error fail(std::string message) {
  mlog::Add(module, -2, message);
  return Error(std::move(message));
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isNonEmptyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The model must be a readable regular file.
Error checkReadable(const std::string& file) {
  format::Reader r;
  if (Error e = r.Open(file, 4096)) return Error("cannot read the model: " + e.message());
  if (r.Size() < 0) return Error("cannot read the model " + file + ": not a regular file");
  if (r.Size() == 0) return Error("the model " + file + " is empty");
  return Error();
}

// A binary STL file must hold exactly the records its header announces, with finite coordinates.
// The reader's measuring pass refuses a file of another size without saying why, and the reading
// pass keeps triangles whose coordinates are not numbers (they would cut holes into layers), so
// both are checked here, in one sequential pass over the records.
Error checkBinarySTL(const std::string& file) {
  format::Reader r;
  if (r.Open(file)) return Error();
  const int64_t size = r.Size();
  if (!format::stl::isBinary(r)) return Error();
  if (size < 84) {
    return Error("the binary STL file " + file + " is truncated: " + std::to_string(size) +
                 " bytes, shorter than its 84-byte header");
  }
  char head[79];  // the rest of the header and the triangle count, after the 5 bytes isBinary read
  if (r.Read(head, sizeof head) != sizeof head) return Error();
  uint32_t count;
  std::memcpy(&count, head + 75, 4);
  const int64_t want = 84 + 50 * static_cast<int64_t>(count);
  if (size != want) {
    return Error("the binary STL file " + file + (size < want ? " is truncated" : " is damaged") +
                 ": its header announces " + std::to_string(count) + " triangles (" + std::to_string(want) +
                 " bytes) but the file has " + std::to_string(size) + " bytes");
  }
  uint64_t done = 0, bad = 0, first = 0;
  while (done < count) {
    std::string_view block = r.Peek(std::min<uint64_t>(count - done, 1 << 15) * 50);
    const uint64_t n = block.size() / 50;
    if (n == 0) break;
    for (uint64_t i = 0; i < n; ++i) {
      float v[9];
      std::memcpy(v, block.data() + i * 50 + 12, sizeof v);
      bool finite = true;
      for (float c : v) finite = finite && std::isfinite(c);
      if (!finite && bad++ == 0) first = done + i + 1;
    }
    r.Skip(n * 50);
    done += n;
  }
  if (bad > 0) {
    return Error("the binary STL file " + file + " is damaged: triangle " + std::to_string(first) +
                 " holds coordinates that are not numbers (" + std::to_string(bad) +
                 " such triangles in all)");
  }
  return Error();
}

// Measures the model as the source look-up does: a fresh options record with only the file and the
// layer thickness, read by the format's Info.
Result<std::pair<int64_t, renderer::Boundries>> measure(const std::string& file, const std::string& type,
                                                        double thickness) {
  format::Options probe;
  probe.File = file;
  probe.Thickness = thickness;
  if (type == "stl") {
    format::stl::STL(probe).Info();
  } else if (type == "obj") {
    format::obj::OBJ(probe).Info();
  } else {
    return Error("File type is not defined: \"" + type + "\" (stl or obj)");
  }
  if (!probe.Boundry) return Error("the model " + file + " could not be measured");
  return std::pair{probe.LayerCount, *probe.Boundry};
}

// Why a measured model cannot be sliced, if it cannot.
Error checkMeasure(const std::string& file, int64_t layers, const renderer::Boundries& b, double thickness) {
  if (Error e = format::CheckBounds(b))
    return Error("the model " + file + " cannot be sliced: " + e.message());
  if (b.Zmin > b.Zmax) return Error("no triangles could be read from the model " + file);
  if (layers <= 0) {
    return Error("the model " + file + " is " + mlog::ToText(b.Zmax - b.Zmin) +
                 " mm high, less than one layer of " + mlog::ToText(thickness) +
                 " microns: nothing to slice");
  }
  return Error();
}

// The format slicer of a job, STL or OBJ, behind one interface.
struct Slicer {
  std::unique_ptr<format::stl::STL> stl;
  std::unique_ptr<format::obj::OBJ> obj;

  std::pair<bool, int64_t> SliceRender() { return stl ? stl->SliceRender() : obj->SliceRender(); }
  Error SliceError() const { return stl ? stl->SliceError() : obj->SliceError(); }
  bool IsKilled() const { return stl ? stl->IsKilled() : obj->IsKilled(); }
};

// Marks the monitor running for the life of the object.
class Running {
 public:
  explicit Running(int64_t layers) {
    sliceEngine.Lock();
    sliceEngine.layerCount = layers;
    sliceEngine.Running = true;
    sliceEngine.Unlock();
  }
  ~Running() {
    sliceEngine.Lock();
    sliceEngine.Running = false;
    sliceEngine.Unlock();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

Result<plate::PlateStruct> sliceIntoPlate(format::Options& o, plate::PlateStruct plate) {
  const std::string folder = plate.Dir();
  if (!isDir(folder)) return fail("the plate folder " + folder + " does not exist");
  if (Error e = checkReadable(o.File)) return fail(e.message());
  if (o.Type == "stl") {
    if (Error e = checkBinarySTL(o.File)) return fail(e.message());
  }

  auto measured = measure(o.File, o.Type, o.Thickness);
  if (!measured.ok()) return fail(measured.err.message());
  auto [layers, bounds] = measured.value;
  if (Error e = checkMeasure(o.File, layers, bounds, o.Thickness)) return fail(e.message());
  o.LayerCount = layers;
  o.Boundry = std::make_shared<renderer::Boundries>(bounds);
  o.OutputPath = folder;

  // The area record: one all-zero entry per layer, filled by the layer workers.
  renderer::area::AreaStruct area = renderer::area::NewArea(o.PlateID, o.LayerCount, folder);
  o.Area = &area;
  Slicer slicer;
  if (o.Type == "stl") {
    slicer.stl = std::make_unique<format::stl::STL>(o);
  } else {
    slicer.obj = std::make_unique<format::obj::OBJ>(o);
  }

  std::pair<bool, int64_t> result;
  {
    Running running(o.LayerCount);
    mlog::Add(module, -1, "Local slicing has been started.");
    const int64_t processors = std::thread::hardware_concurrency();
    renderer::balance::SetCores(processors > 1 ? processors - 1 : 0);
    // The lens correction of this printer, once per job; factor 0 switches a previous one off. A
    // factor that has no valid correction is logged and the layers go out uncorrected.
    (void)renderer::distortion::Calc(o.PWidth, o.PHeight, o.BarrelX, o.BarrelY, o.BarrelFactor);
    result = slicer.SliceRender();
    renderer::balance::WorkerWait();
  }
  o.Area = nullptr;
  if (!result.first) {
    if (Error e = slicer.SliceError()) return fail("slicing " + o.File + " failed: " + e.message());
    return fail("slicing was stopped");
  }
  if (slicer.IsKilled()) return fail("slicing was stopped");

  const int64_t n = result.second;
  if (n != plate.LayersCount) {
    if (plate.LayersCount != 0) {
      mlog::Add(module, -1, "Layer number has been changed from", plate.LayersCount, "to", n);
    }
    plate.LayersCount = n;
  }
  // A layer the workers did not write would make a plate that prints wrongly: check every one.
  for (int64_t layer = o.StartLayer > 1 ? o.StartLayer : 1; layer <= n; ++layer) {
    const std::string path = folder + "/" + std::to_string(layer) + ".png";
    if (!isNonEmptyFile(path)) return fail("layer image " + path + " is missing after slicing");
  }
  plate.Xmin = bounds.Xmin, plate.Xmax = bounds.Xmax;
  plate.Ymin = bounds.Ymin, plate.Ymax = bounds.Ymax;
  plate.Zmin = bounds.Zmin, plate.Zmax = bounds.Zmax;
  plate.FillAreas = std::move(area.Layers);
  plate.Processed = true;
  // A plate whose records could not be written completely must not pass as done.
  if (Error e = plate.SaveInfoJSON(static_cast<float>(o.Thickness))) return fail(e.message());
  Error updated;
  plate.Update(&updated);
  if (updated) return fail(updated.message());
  return plate;
}

}  // namespace

namespace {

// Layer-sized buffers are kept between the layers of a job only: an idle agent gives them back
// (tens of megabytes per worker at 4K).
struct ReleaseLayerBuffers {
  ~ReleaseLayerBuffers() {
    renderer::ReleaseLayerCanvases();
    renderer::image::ReleaseBuffers();
  }
};

}  // namespace

Result<plate::PlateStruct> SliceIntoPlate(format::Options& options, plate::PlateStruct plate) {
  ReleaseLayerBuffers release;
  try {
    return sliceIntoPlate(options, std::move(plate));
  } catch (const std::exception& e) {
    mlog::Add(module, -2, "Slicing locally is unsuccessful.", e.what());
    options.Area = nullptr;
    return Error(std::string("slicing failed: ") + e.what());
  } catch (...) {
    mlog::Add(module, -2, "Slicing locally is unsuccessful.");
    options.Area = nullptr;
    return Error("slicing failed");
  }
}

}  // namespace qv::slicer
