/*
 * Connects a slicing job to the GOO and SL1 writers. NewPrinterFile picks the format, copies the
 * job into that writer's settings and creates the file at once. The output it returns passes each
 * layer's runs straight on, and its Finish adds the pictures, records the plate's resin, estimates
 * time and cost from it and hands the totals to the file.
 */
#include "printfile/outputs.h"

#include <ctime>
#include <vector>

#include "printfile/goofile.h"
#include "printfile/sl1file.h"
#include "printfile/thumbnail.h"

namespace qv::printfile {

namespace {

std::vector<float> layerAreas(const plate::PlateStruct& p) {
  return printers::LayerAreas(p.FillAreas, p.LayersCount);
}

// The plate's resin in millilitres, as the plate folder records it (PlateStruct::UpdateFillAreas): a
// printer's file holds no plate.json, but its header and the summary show the volume.
void recordResin(const output::Records& r) {
  float sum = 0;
  for (const base::LayerInfo& l : r.Plate.FillAreas) sum += l.TotalSolidArea;
  // This changes the caller's plate even though the records are const. It has to run before
  // EstimateOf, which reads this total.
  r.Plate.TotalSolidArea = static_cast<float>(r.LayerHeight) * (sum / 1000000);
}

std::string fileTime(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// A printer file taking the job's layers as runs; the format's Finish writes its pictures and totals.
template <class File>
class RunsOutput : public output::Output {
 public:
  // The job is held by value, so the output does not depend on the caller's job staying alive
  // until Finish.
  RunsOutput(PrinterJob job, std::unique_ptr<File> file) : job_(std::move(job)), file_(std::move(file)) {}
  output::Form Takes() const override { return output::Form::Runs; }
  Error Write(const output::Layer& layer) override {
    if (!layer.Runs) return Error("layer " + std::to_string(layer.Number) + " came without its runs");
    return file_->Layer(layer.Number, *layer.Runs);
  }

 protected:
  PrinterJob job_;
  std::unique_ptr<File> file_;
};

class GooOutput final : public RunsOutput<GooFile> {
 public:
  using RunsOutput::RunsOutput;
  Error Finish(const output::Records& r) override {
    if (!job_.Picture.empty()) {
      const renderer::RGBA black{0, 0, 0, 255};
      auto small = Fit(job_.Picture, goo::SmallPreviewSide, goo::SmallPreviewSide);
      auto big = Fit(job_.Picture, goo::BigPreviewSide, goo::BigPreviewSide);
      // Previews are optional: if either size cannot be made, neither is set and the file is still
      // finished.
      if (small.ok() && big.ok())
        file_->SetPreviews(goo::ToRGB565(small.value, black), goo::ToRGB565(big.value, black));
    }
    recordResin(r);
    const printers::Estimate e = EstimateOf(job_, r.Plate);
    return file_->Finish({r.Plate.LayersCount, e.Seconds, e.Millilitres, e.Grams, e.Cost});
  }
};

class Sl1Output final : public RunsOutput<Sl1File> {
 public:
  using RunsOutput::RunsOutput;
  Error Finish(const output::Records& r) override {
    if (!job_.Picture.empty()) {
      auto small = Fit(job_.Picture, 400, 400);
      auto large = Fit(job_.Picture, 800, 480);
      if (small.ok() && large.ok()) file_->SetThumbnails(std::move(small.value), std::move(large.value));
    }
    recordResin(r);
    const printers::Estimate e = EstimateOf(job_, r.Plate);
    Sl1Totals t{r.Plate.LayersCount, e.Seconds, e.Millilitres, 0, 0};
    const printers::Plan& plan = job_.Plan;
    // A layer counts as slow when its area is above the given share of the display. With a display
    // area of 8000 and 50 percent, 4000 is still fast and 4001 is slow; at 0 percent every layer
    // is fast.
    for (float area : layerAreas(r.Plate)) {
      const bool slow =
          plan.Tilt.SlowAreaPercent > 0 && area > plan.DisplayAreaMm2 * plan.Tilt.SlowAreaPercent / 100.0;
      // The conditional yields the chosen counter itself, not a copy, so the increment lands in t.
      ++(slow ? t.SlowLayers : t.FastLayers);
    }
    return file_->Finish(t);
  }
};

Result<std::unique_ptr<output::Output>> newGoo(const PrinterJob& job) {
  GooSettings s;
  s.Path = job.Path;
  s.Width = job.Width, s.Height = job.Height;
  s.XUm = job.XUm, s.YUm = job.YUm;
  s.BuildHeight = job.BuildHeight;
  // Bit 1 mirrors x and bit 2 mirrors y, so a value of 3 sets both.
  s.XMirror = (job.ImageMirror & 1) != 0;
  s.YMirror = (job.ImageMirror & 2) != 0;
  s.AntiAliased = job.AntiAliased;
  s.Plan = job.Plan;
  s.PrinterName = job.PrinterName;
  s.ProfileName = job.ProfileName;
  s.SoftwareVersion = job.SoftwareVersion;
  s.FileTime = fileTime(job.Created);
  s.Currency = job.Currency;
  auto file = GooFile::Create(s);
  if (!file.ok()) return file.err;
  return std::unique_ptr<output::Output>(new GooOutput(job, std::move(file.value)));
}

Result<std::unique_ptr<output::Output>> newSl1(const PrinterJob& job) {
  Sl1Settings s;
  s.Path = job.Path;
  // Anything but FormatSl1s becomes an SL1 here; NewPrinterFile lets only the two SL1 formats
  // through.
  s.PrinterModel = job.Format == printers::FormatSl1s ? "SL1S" : "SL1";
  s.PrinterProfile = job.PrinterName;
  s.PrintProfile = job.ProfileName;
  s.Width = job.Width, s.Height = job.Height;
  s.XUm = job.XUm, s.YUm = job.YUm;
  // PrusaSlicer's terms for how the layers lie: a quarter turn is its portrait display, and its
  // mirroring is counted across the display's long side.
  s.Portrait = job.Rotated;
  // The quarter turn swaps the axes: an ImageMirror of 1 sets MirrorX on an unturned job but
  // MirrorY on a turned one, while 3 sets both either way.
  s.MirrorX = (job.ImageMirror & (job.Rotated ? 2 : 1)) != 0;
  s.MirrorY = (job.ImageMirror & (job.Rotated ? 1 : 2)) != 0;
  s.BuildHeight = job.BuildHeight;
  s.Plan = job.Plan;
  s.Hollow = job.Hollow;
  s.SoftwareVersion = job.SoftwareVersion;
  s.Created = job.Created;
  auto file = Sl1File::Create(s);
  if (!file.ok()) return file.err;
  return std::unique_ptr<output::Output>(new Sl1Output(job, std::move(file.value)));
}

}  // namespace

// The resin comes from plate.TotalSolidArea as it stands and is not summed from the areas here, so
// the plate's total must already be recorded.
printers::Estimate EstimateOf(const PrinterJob& job, const plate::PlateStruct& plate) {
  const std::vector<float> areas = layerAreas(plate);
  return printers::EstimatePrint(
      job.Plan, {areas, plate.TotalSolidArea, job.DensityGPerMl, job.PricePerLitre, job.Currency});
}

Result<std::unique_ptr<output::Output>> NewPrinterFile(const PrinterJob& job) {
  if (job.Format == printers::FormatGoo) return newGoo(job);
  if (job.Format == printers::FormatSl1 || job.Format == printers::FormatSl1s) return newSl1(job);
  // An unknown format ends here before any file has been created.
  return Error("no printer file format \"" + job.Format + "\"");
}

}  // namespace qv::printfile
