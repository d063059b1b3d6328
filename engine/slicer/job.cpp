#include "slicer/job.h"

#include <sys/stat.h>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/area.h"
#include "compress/compress.h"
#include "core/files.h"
#include "core/trace.h"
#include "format/layers.h"
#include "mlog/mlog.h"
#include "model/model.h"
#include "output/folder.h"
#include "pool/pool.h"
#include "renderer/distortion/distortion.h"
#include "renderer/frame.h"
#include "renderer/image/image.h"
#include "renderer/infill/infill.h"
#include "renderer/progress.h"
#include "renderer/risk/collector.h"
#include "renderer/risk/report.h"
#include "slicer/monitor.h"
#include "slicer/preview/preview.h"
#include "slicer/settings.h"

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

// Why a model with these bounds cannot be sliced, if it cannot, and else its layer count: the count
// the slicer's layer loop will cut (from the bottom the options ask for), so that the progress, the
// area record and the hollowing pass, all made before the loop, hold every layer. Nothing has been
// allocated per layer yet.
Result<int64_t> checkMeasure(const format::Options& o, const base::Boundries& measured) {
  const std::string& file = o.File;
  const double thickness = o.Thickness;
  if (Error e = format::CheckBounds(measured))
    return Error("the model " + file + " cannot be sliced: " + e.message());
  if (measured.Zmin > measured.Zmax) return Error("no triangles could be read from the model " + file);
  const base::Boundries b = format::LayerBounds(o, measured);
  if (Error e = format::CheckModelSize(b, thickness))
    return Error("the model " + file + " cannot be sliced: " + e.message());
  auto layers = format::LayerCountFor(b, thickness);
  if (!layers.ok()) return Error("the model " + file + " cannot be sliced: " + layers.err.message());
  if (layers.value <= 0) {
    return Error("the model " + file + " is " + mlog::ToText(b.Zmax - b.Zmin) +
                 " mm high, less than half a layer of " + mlog::ToText(thickness) +
                 " microns: nothing to slice");
  }
  return layers;
}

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

Result<plate::PlateStruct> sliceIntoPlate(MonitorStruct& m, const format::Options& o,
                                          plate::PlateStruct plate, Job job) {
  m.LastResults.reset();
  std::optional<model::Model> handed = std::move(job.Model);
  format::Control ownControl;
  format::Control& control = job.Control ? *job.Control : ownControl;
  m.LastRisk.reset();
  const std::string folder = plate.Dir();
  if (!isDir(folder)) return fail("the plate folder " + folder + " does not exist");
  // Before the lens correction table, the hollowing pass or any layer allocates for the display.
  if (Error e = format::CheckDisplay(o.PWidth, o.PHeight)) return fail(e.message());
  // The lens settings come from the printer too: a plate sliced without the correction they ask for
  // would print distorted, so settings that cannot be a correction refuse the job.
  if (Error e = renderer::distortion::CheckLens(o.PWidth, o.PHeight, o.BarrelX, o.BarrelY, o.BarrelFactor))
    return fail(e.message());
  // The model handed over, or one reading of the file: the triangles and the bounds. The slicer
  // takes the triangles.
  core::trace::Span reading("read");
  Result<model::Model> model =
      handed ? Result<model::Model>(std::move(*handed)) : model::Read(o.File, o.Type);
  handed.reset();
  reading.End();
  if (!model.ok()) return fail(model.err.message());
  const base::Boundries bounds = model.value.Bounds;
  auto layers = checkMeasure(o, bounds);
  if (!layers.ok()) return fail(layers.err.message());
  // The plate folder, unless the caller chose another output. A job with a spool is packed: its
  // layers go to the spool alone.
  const bool held = job.Spool != nullptr;
  output::PlateFolder plateFolder(folder, job.Spool,
                                  held ? output::LayerFiles::Held : output::LayerFiles::OnDisk);
  output::Output* const out = job.Output ? job.Output : &plateFolder;

  std::pair<bool, int64_t> result;
  Error failed;
  {
    JobEnd end(m);
    if (!m.SetSlicer(o, control, {folder, out, job.Spool}, layers.value))
      return passOn("File type is not defined: \"" + o.Type + "\" (stl or obj)");
    m.slicer->Results.LayerCount = layers.value;
    m.slicer->Results.Boundry = std::make_shared<base::Boundries>(bounds);
    m.slicer->Adds = job.Adds;
    // The preview draws the model as it came, beside the slicer that moves and sorts its own copy,
    // with the marks of what is drilled.
    format::tri::Tris previewMesh;
    if (preview::PreviewWanted(o.PreviewGenerate, o.Type, folder)) {
      previewMesh = model.value.Triangles;
      if (job.Adds)
        previewMesh.insert(previewMesh.end(), job.Adds->PreviewMarks.begin(), job.Adds->PreviewMarks.end());
    }
    m.slicer->Model = std::move(model.value);
    result = m.LocalProcessing(std::move(previewMesh));
    failed = m.failure;
  }
  // The slicer holds the mesh: let it go with the job. The area record stays until the plate has it.
  std::unique_ptr<Slicer> slicer = std::move(m.slicer);
  std::unique_ptr<base::AreaStruct> area = std::move(m.Area);
  std::unique_ptr<renderer::risk::Collector> risk = std::move(m.Risk);
  if (!result.first) {
    if (Error e = slicer ? slicer->SliceError() : Error())
      return passOn("slicing " + o.File + " failed: " + e.message());
    if (failed) return passOn("slicing " + o.File + " failed: " + failed.message());
    return fail(slicer && !slicer->IsKilled() ? "slicing " + o.File + " failed" : "slicing was stopped");
  }
  if (slicer->IsKilled()) return fail("slicing was stopped");

  const int64_t n = result.second;
  if (n != plate.LayersCount) {
    if (plate.LayersCount != 0) {
      mlog::Add(module, mlog::Level::Warning, "Layer number has been changed from", plate.LayersCount, "to",
                n);
    }
    plate.LayersCount = n;
  }
  // A layer the workers did not write would make a plate that prints wrongly: check every one.
  if (out == &plateFolder) {
    core::trace::Span checking("check layer files");
    const std::set<std::string> spooled = held ? job.Spool->HeldNames(folder) : std::set<std::string>{};
    for (int64_t layer = o.StartLayer > 1 ? o.StartLayer : 1; layer <= n; ++layer) {
      if (spooled.count(output::LayerFileName(layer)) > 0) continue;
      const std::string path = output::LayerPath(folder, layer);
      if (!isNonEmptyFile(path)) return fail("layer image " + path + " is missing after slicing");
    }
  }
  // Workers finish out of order, so the layer that finished last need not be the top one: a
  // finished job reports its last layer, and 100 %.
  renderer::SetLayerNumber(n);
  m.Lock();
  m.layerCount = n;
  m.Unlock();
  plate.Xmin = bounds.Xmin, plate.Xmax = bounds.Xmax;
  plate.Ymin = bounds.Ymin, plate.Ymax = bounds.Ymax;
  plate.Zmin = bounds.Zmin, plate.Zmax = bounds.Zmax;
  plate.FillAreas = std::move(area->Layers);
  plate.Processed = true;
  if (risk) {
    core::trace::Span reporting("risk report");
    renderer::risk::Report report = risk->Finish(n, RiskPlacement(o, slicer->Results));
    plate.OverHangs = report.OverHangs();
    plate.Risky = report.Risky();
    mlog::Add(module, mlog::Level::Notice,
              "Print risks:", renderer::risk::Summary(report, renderer::infill::Hollows(o.Hatching)));
    mlog::Add(module, mlog::Level::Notice, "Print-risk check: at most", (risk->PeakBytes() + 1023) / 1024,
              "KiB of runs held at once, at most", risk->PeakWaitingLayers(), "layers waiting");
    m.LastRisk = std::move(report);
  }
  // A plate whose records could not be written completely must not pass as done.
  core::trace::Span recording("plate files");
  if (Error e = out->Finish({plate, o.Thickness, folder})) return passOn(e.message());
  Error updated;
  plate.Update(&updated);
  if (updated) return passOn(updated.message());
  m.LastResults = slicer->Results;
  return plate;
}

}  // namespace

namespace {

// Layer-sized buffers are kept between the layers of a job only: an idle agent gives them back
// (tens of megabytes per worker at 4K). They are freed beside what follows the job (packing,
// uploading), which need not wait for hundreds of megabytes to go back page by page.
struct ReleaseLayerBuffers {
  ~ReleaseLayerBuffers() {
    renderer::ReleaseLayerCanvases(true);
    renderer::image::ReleaseBuffers(true);
  }
};

}  // namespace

bool MonitorStruct::SetSlicer(const format::Options& o, format::Control& control, Sinks sinks,
                              int64_t layerCount) {
  if (layerCount == 0) mlog::Add(module, mlog::Level::Error, "Number of layers is zero");
  // The area record: one all-zero entry per layer, filled by the layer workers.
  Area = std::make_unique<base::AreaStruct>(
      base::NewArea(o.PlateID, layerCount > 0 ? layerCount : 0, sinks.Folder));
  sinks.Area = Area.get();
  Risk.reset();
  if (o.RiskCheck) {
    Risk = std::make_unique<renderer::risk::Collector>(RiskOptionsFor(o));
  }
  sinks.Risk = Risk.get();
  slicer.reset();
  if (o.Type != "stl" && o.Type != "obj") {
    mlog::Add(module, mlog::Level::Error, "File type is not defined");
    return false;
  }
  slicer = std::make_unique<Slicer>(o, control, std::move(sinks));
  slicer->Results.LayerCount = layerCount;
  return true;
}

std::pair<bool, int64_t> MonitorStruct::LocalProcessing(format::tri::Tris previewMesh) {
  if (!slicer || !Area) return {false, 0};  // SetSlicer did not choose one
  const format::Options& o = slicer->Options;
  failure = Error();
  Lock();
  layerCount = slicer->Results.LayerCount;
  Running = true;
  Unlock();
  try {
    mlog::Add(module, mlog::Level::Warning, "Local slicing has been started.");
    // The plate's 3D preview picture (STL jobs that ask for it). For a model of up to
    // previewBesideBytes it is drawn beside the slicer: reading and sorting the mesh leave a core
    // free, and the picture shares nothing with the layers. A larger model's picture is drawn first,
    // alone, on larger displays: beside the slicer it would hold a second copy of a large mesh while
    // the layer canvases (one byte per pixel each) are large too.
    // (The size of the mesh as a binary STL file: what a second copy of it costs.)
    const int64_t modelBytes = 84 + 50 * static_cast<int64_t>(previewMesh.size());
    // Tinted stretches of the mesh (the supports), and the marks after it.
    std::vector<preview::Tint> tints;
    if (const Additions* adds = slicer->Adds) {
      for (const auto& [from, colour] : adds->PreviewTints) tints.push_back({from, colour});
      if (!adds->PreviewMarks.empty() && previewMesh.size() >= adds->PreviewMarks.size())
        tints.push_back({previewMesh.size() - adds->PreviewMarks.size(), adds->PreviewMarkColor});
    }
    auto drawPreview = [generate = o.PreviewGenerate, type = o.Type, folder = slicer->Sinks.Folder,
                        mesh = std::move(previewMesh), tints = std::move(tints)]() mutable {
      try {
        core::trace::Span drawing("preview");
        preview::generate3DPreview(generate, type, folder, std::move(mesh), tints);
      } catch (...) {
        // The picture is optional: the plate goes out without it.
      }
    };
    pool::Future<void> previewing;  // waited for before the job ends, whatever ends it
    if (modelBytes <= previewBesideBytes || (modelBytes <= previewBesideLargeBytes && o.PHeight > 0 &&
                                             o.PWidth <= previewBesidePixels / o.PHeight)) {
      previewing = pool::Async(drawPreview);
    } else {
      drawPreview();
    }
    std::pair<bool, int64_t> result = slicer->SliceRender();
    if (previewing.valid()) {
      core::trace::Span waiting("wait preview");
      previewing.wait();
    }
    // A killed slicer returns at once: the layers its workers had started are finished first.
    slicer->Crew.Wait();
    if (slicer->IsKilled()) Area->Kill = true;
    return result;
  } catch (const std::exception& e) {
    slicer->Crew.Wait();
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.", e.what());
    mlog::StdLogger(std::string(e.what()) + ": " + "LocalProcessing");
    failure = Error(e.what());
  } catch (...) {
    slicer->Crew.Wait();
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.");
    mlog::StdLogger("unknown failure: LocalProcessing");
    failure = Error("unknown failure");
  }
  return {false, 0};
}

Result<plate::PlateStruct> SliceIntoPlate(MonitorStruct& monitor, const format::Options& options,
                                          plate::PlateStruct plate, Job job) {
  ReleaseLayerBuffers release;
  try {
    return sliceIntoPlate(monitor, options, std::move(plate), std::move(job));
  } catch (const std::exception& e) {
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.", e.what());
    return Error(std::string("slicing failed: ") + e.what());
  } catch (...) {
    mlog::Add(module, mlog::Level::Error, "Slicing locally is unsuccessful.");
    return Error("slicing failed");
  }
}

Result<plate::PlateStruct> RemoteSliceHost(MonitorStruct& monitor, const format::Options& options, Job job) {
  plate::PlateStruct plate;
  auto folder = core::TempFolder::Make("slicer");
  if (!folder.ok()) {
    mlog::Add("Remote-Slicer", mlog::Level::Error, "Directory permission", folder.err);
    return {plate, folder.err};
  }
  plate.CustomDir = folder.value.Path();
  auto sliced = SliceIntoPlate(monitor, options, plate, std::move(job));
  if (!sliced.ok()) return {plate::PlateStruct{}, Error("File could not processed")};  // the folder goes
  (void)folder.value.Release();                                                        // the caller's now
  return sliced;
}

}  // namespace qv::slicer
