#include "slicer/job.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "format/layers.h"
#include "format/obj/obj.h"
#include "format/reader.h"
#include "format/source/source.h"
#include "format/stl/stl.h"
#include "mlog/mlog.h"
#include "renderer/area/area.h"
#include "renderer/balance/balance.h"
#include "renderer/distortion/distortion.h"
#include "renderer/image/image.h"
#include "renderer/infill/infill.h"
#include "renderer/layer.h"
#include "slicer/hollow.h"
#include "slicer/monitor.h"
#include "slicer/preview/preview.h"

namespace qv::slicer {

namespace {

constexpr const char* module = "Slicer";

// Models up to this size (about 330,000 triangles in a binary STL) have their preview drawn beside
// the slicer; on displays of up to previewBesidePixels (4K and below, where the layer canvases are
// small) models up to previewBesideLargeBytes do too.
constexpr int64_t previewBesideBytes = int64_t{16} << 20;
constexpr int64_t previewBesidePixels = int64_t{3840} * 2400;
constexpr int64_t previewBesideLargeBytes = int64_t{128} << 20;

// A failure the job finds itself: logged here, once, and returned.
Error fail(std::string message) {
  mlog::Add(module, mlog::Level::Error, message);
  return Error(std::move(message));
}

// A failure that the step it comes from has logged already (the slicer, the hollowing pass, the
// plate files): returned as it is, without a second log line.
Error passOn(std::string message) {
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

struct Measured {
  int64_t layers = 0;
  renderer::Boundries bounds;
  Error unreadable;  // for bounds that are not finite: the reader's account, naming the bad vertex
};

// Measures the model with the source look-up (the type names the reader, as an extension would);
// bounds that are not finite are read again to find the vertex to blame.
Result<Measured> measure(const std::string& file, const std::string& type, double thickness) {
  if (type != "stl" && type != "obj") return Error("File type is not defined: \"" + type + "\" (stl or obj)");
  auto [layers, bounds] = format::source::Info(file, "." + type, thickness);
  if (!bounds) return Error("the model " + file + " could not be measured");
  Measured m;
  m.layers = layers;
  m.bounds = *bounds;
  if (format::CheckBounds(m.bounds)) {
    format::Options probe;
    probe.File = file;
    probe.Thickness = thickness;
    auto examine = [&](auto&& slicer) {
      m.unreadable = slicer.Load(file, 0, 0);
      if (!m.unreadable) m.unreadable = slicer.Parse(0, 0);
      slicer.FileClose();
    };
    if (type == "stl") {
      examine(format::stl::STL(probe));
    } else {
      examine(format::obj::OBJ(probe));
    }
  }
  return m;
}

// Why a measured model cannot be sliced, if it cannot. Nothing has been allocated per layer yet.
Error checkMeasure(const std::string& file, const Measured& m, double thickness) {
  const renderer::Boundries& b = m.bounds;
  if (Error e = format::CheckBounds(b)) {
    return Error("the model " + file + " cannot be sliced: " + (m.unreadable ? m.unreadable : e).message());
  }
  if (b.Zmin > b.Zmax) return Error("no triangles could be read from the model " + file);
  if (Error e = format::CheckModelSize(b, thickness))
    return Error("the model " + file + " cannot be sliced: " + e.message());
  if (m.layers <= 0) {
    return Error("the model " + file + " is " + mlog::ToText(b.Zmax - b.Zmin) +
                 " mm high, less than one layer of " + mlog::ToText(thickness) +
                 " microns: nothing to slice");
  }
  return Error();
}

// A format slicer record (STL or OBJ) behind the monitor's interface.
template <class Format>
struct formatSlicer final : slicerInterface {
  Format record;
  explicit formatSlicer(format::Options& o) : record(o) {}
  std::string FilePath() const override { return record.FilePath(); }
  bool IsKilled() const override { return record.IsKilled(); }
  void Kill() override { record.Kill(); }
  void Pause() override { record.Pause(); }
  void Resume() override { record.Resume(); }
  std::pair<bool, int64_t> SliceRender() override { return record.SliceRender(); }
  Error SliceError() const override { return record.SliceError(); }
};

// Clears the monitor's Running flag when the job ends, however it ends.
class JobEnd {
 public:
  explicit JobEnd(MonitorStruct& m) : m_(m) {}
  ~JobEnd() {
    m_.Lock();
    m_.Running = false;
    m_.Unlock();
  }
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;

 private:
  MonitorStruct& m_;
};

Result<plate::PlateStruct> sliceIntoPlate(MonitorStruct& m, format::Options& o, plate::PlateStruct plate) {
  const std::string folder = plate.Dir();
  if (!isDir(folder)) return fail("the plate folder " + folder + " does not exist");
  if (Error e = checkReadable(o.File)) return fail(e.message());
  if (o.Type == "stl") {
    if (Error e = checkBinarySTL(o.File)) return fail(e.message());
  }

  auto measured = measure(o.File, o.Type, o.Thickness);
  if (!measured.ok()) return fail(measured.err.message());
  if (Error e = checkMeasure(o.File, measured.value, o.Thickness)) return fail(e.message());
  const renderer::Boundries bounds = measured.value.bounds;
  o.LayerCount = measured.value.layers;
  o.Boundry = std::make_shared<renderer::Boundries>(bounds);
  o.OutputPath = folder;

  o.Hatching = renderer::infill::HatchingType(o.Hatching);  // the rasterizer and the pass must agree

  std::pair<bool, int64_t> result;
  Error hollowed, failed;
  {
    JobEnd end(m);
    if (!m.SetSlicer(o)) return passOn("File type is not defined: \"" + o.Type + "\" (stl or obj)");
    result = m.LocalProcessing(o);
    hollowed = m.infillFailure;
    failed = m.failure;
  }
  // The slicer holds the mesh: let it go with the job. The area record stays until the plate has it.
  std::unique_ptr<slicerInterface> slicer = std::move(m.slicer);
  std::unique_ptr<renderer::area::AreaStruct> area = std::move(m.Area);
  o.Area = nullptr;
  if (!result.first) {
    if (Error e = slicer ? slicer->SliceError() : Error())
      return passOn("slicing " + o.File + " failed: " + e.message());
    if (failed) return passOn("slicing " + o.File + " failed: " + failed.message());
    return fail(slicer && !slicer->IsKilled() ? "slicing " + o.File + " failed" : "slicing was stopped");
  }
  if (slicer->IsKilled()) return fail("slicing was stopped");
  if (hollowed) return passOn("hollowing " + o.File + " failed: " + hollowed.message());

  const int64_t n = result.second;
  if (n != plate.LayersCount) {
    if (plate.LayersCount != 0) {
      mlog::Add(module, mlog::Level::Warning, "Layer number has been changed from", plate.LayersCount, "to",
                n);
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
  plate.FillAreas = std::move(area->Layers);
  plate.Processed = true;
  // A plate whose records could not be written completely must not pass as done.
  if (Error e = plate.SaveInfoJSON(static_cast<float>(o.Thickness))) return passOn(e.message());
  Error updated;
  plate.Update(&updated);
  if (updated) return passOn(updated.message());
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

bool MonitorStruct::SetSlicer(format::Options& o) {
  if (o.LayerCount == 0) mlog::Add(module, mlog::Level::Error, "Number of layers is zero");
  // The area record: one all-zero entry per layer, filled by the layer workers.
  Area = std::make_unique<renderer::area::AreaStruct>(
      renderer::area::NewArea(o.PlateID, o.LayerCount > 0 ? o.LayerCount : 0, o.OutputPath));
  o.Area = Area.get();
  if (o.Type == "stl") {
    slicer = std::make_unique<formatSlicer<format::stl::STL>>(o);
  } else if (o.Type == "obj") {
    slicer = std::make_unique<formatSlicer<format::obj::OBJ>>(o);
  } else {
    mlog::Add(module, mlog::Level::Error, "File type is not defined");
    return false;
  }
  return true;
}

std::pair<bool, int64_t> MonitorStruct::LocalProcessing(format::Options& o) {
  if (!slicer || !Area) return {false, 0};  // SetSlicer did not choose one
  infillFailure = Error();
  failure = Error();
  Lock();
  layerCount = o.LayerCount;
  Running = true;
  Unlock();
  try {
    mlog::Add(module, mlog::Level::Warning, "Local slicing has been started.");
    const int64_t processors = std::thread::hardware_concurrency();
    renderer::balance::SetCores(processors > 1 ? processors - 1 : 0);
    // The lens correction of this printer, once per job; factor 0 switches a previous one off. A
    // factor that has no valid correction is logged and the layers go out uncorrected.
    (void)renderer::distortion::Calc(o.PWidth, o.PHeight, o.BarrelX, o.BarrelY, o.BarrelFactor);
    // The plate's 3D preview picture (STL jobs that ask for it). For a model of up to
    // previewBesideBytes it is drawn beside the slicer: reading and sorting the mesh leave a core
    // free, and the picture shares nothing with the layers. A larger model's picture is drawn first,
    // alone, on larger displays: beside the slicer it would hold a second copy of a large mesh while
    // the layer canvases (one byte per pixel each) are large too.
    auto drawPreview = [generate = o.PreviewGenerate, type = o.Type, folder = o.OutputPath, file = o.File] {
      try {
        preview::generate3DPreview(generate, type, folder, file);
      } catch (...) {
        // The picture is optional: the plate goes out without it.
      }
    };
    std::jthread previewing;  // joined before the job ends, whatever ends it
    const int64_t modelBytes = format::FileSize(o.File);
    if (modelBytes <= previewBesideBytes || (modelBytes <= previewBesideLargeBytes && o.PHeight > 0 &&
                                             o.PWidth <= previewBesidePixels / o.PHeight)) {
      previewing = std::jthread(drawPreview);
    } else {
      drawPreview();
    }
    HollowPass hollow(o, *Area);  // hollowing runs beside the slicer on the layer files
    std::pair<bool, int64_t> result = slicer->SliceRender();
    if (previewing.joinable()) previewing.join();
    infillFailure = hollow.Finish(result.first, result.second);
    renderer::balance::WorkerWait();
    if (slicer->IsKilled()) Area->Kill = true;
    return result;
  } catch (const std::exception& e) {
    renderer::balance::WorkerWait();
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.", e.what());
    mlog::StdLogger(std::string(e.what()) + ": " + "LocalProcessing");
    failure = Error(e.what());
  } catch (...) {
    renderer::balance::WorkerWait();
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.");
    mlog::StdLogger("unknown failure: LocalProcessing");
    failure = Error("unknown failure");
  }
  return {false, 0};
}

Result<plate::PlateStruct> SliceIntoPlate(MonitorStruct& monitor, format::Options& options,
                                          plate::PlateStruct plate) {
  ReleaseLayerBuffers release;
  try {
    return sliceIntoPlate(monitor, options, std::move(plate));
  } catch (const std::exception& e) {
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.", e.what());
    options.Area = nullptr;
    return Error(std::string("slicing failed: ") + e.what());
  } catch (...) {
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.");
    options.Area = nullptr;
    return Error("slicing failed");
  }
}

Result<plate::PlateStruct> RemoteSliceHost(MonitorStruct& monitor, format::Options& options) {
  plate::PlateStruct plate;
  std::error_code ec;
  std::string folder = (std::filesystem::temp_directory_path(ec) / "slicerXXXXXX").string();
  if (ec || ::mkdtemp(folder.data()) == nullptr) {
    Error e("mkdir " + folder + ": " + (ec ? ec.message() : std::string(std::strerror(errno))));
    mlog::Add("Remote-Slicer", mlog::Level::Error, "Directory permission", e);
    return {plate, e};
  }
  plate.CustomDir = folder;
  auto sliced = SliceIntoPlate(monitor, options, plate);
  if (!sliced.ok()) {
    std::filesystem::remove_all(folder, ec);
    plate.CustomDir.clear();
    return {plate, Error("File could not processed")};
  }
  return sliced;
}

}  // namespace qv::slicer
