/*
 * Takes a drawn or run-held layer through its closing steps and hands back the output's error. A
 * borrowed view of the frame is built after correction, goes to the risk check and the output in
 * the form the output takes, and is dropped on return. Progress and statistics are updated last,
 * even when writing failed.
 */
#include "renderer/pipeline.h"

#include <optional>

#include "core/trace.h"
#include "renderer/bands.h"
#include "renderer/layer.h"
#include "renderer/progress.h"
#include "renderer/risk/collector.h"

namespace qv::renderer {

// The result points into the frame, which must outlive it and stay unchanged. The window is left
// for the caller to set, since it needs storage of its own.
output::Layer OutputLayer(const LayerFrame& frame, const base::LayerInfo& statistics) {
  output::Layer l;
  l.Number = frame.Number;
  l.Width = frame.Width;
  l.Height = frame.Height;
  l.Pixels = &frame.Pixels;
  l.Uniform = frame.UniformKnown ? &frame.Uniform : nullptr;
  l.Rows = frame.Bands.get();
  l.Statistics = statistics;
  return l;
}

// Layer numbers start at 1, so layer 1 fills entry 0. A number outside the record is ignored; the
// record is not grown.
void RecordStatistics(int64_t number, const base::LayerInfo& statistics, const LayerSettings& s) {
  if (s.Area && number >= 1 && static_cast<int64_t>(s.Area->Layers.size()) >= number)
    s.Area->Layers[static_cast<size_t>(number - 1)] = statistics;
}

Error WriteLayer(LayerFrame& frame, const base::LayerInfo& statistics, const LayerSettings& s) {
  if (!frame.Bands) {  // a frame drawn in bands is made only when no correction changes it
    core::trace::Span correcting("correct", frame.Number);
    Correct(frame, s.Corrections);
  }
  if (!s.Output) return Error("layer " + std::to_string(frame.Number) + ": no output to write it to");
  output::Layer layer = OutputLayer(frame, statistics);
  const png::Window window = WindowOf(frame);
  if (Windowed(frame)) layer.Window = &window;
  Error written;
  if (s.Output->Takes() == output::Form::Runs) {
    // Made once, for the output and the look alike.
    const png::RunImage runs = output::RunsOf(layer);
    if (s.Risk) {
      core::trace::Span looking("look", frame.Number);
      s.Risk->AddRuns(frame.Number, runs);
    }
    // Cleared only now, because RunsOf read the pixels through these pointers; the output then
    // gets the runs instead.
    layer.Pixels = nullptr, layer.Window = nullptr, layer.Uniform = nullptr;
    layer.Runs = &runs;
    written = s.Output->Write(layer);
  } else {
    // Must exist before the write, which calls its row callback, and is completed by Done
    // afterwards.
    risk::LayerLook look(s.Risk, frame.Number, frame.Pixels, layer.Uniform, layer.Window, layer.Rows);
    layer.RowRead = look.RowRead();
    written = s.Output->Write(layer);
    core::trace::Span looking("look", frame.Number);
    look.Done();
  }
  return written;
}

png::RunImage RunsOf(const LayerFrame& frame) {
  output::Layer layer = OutputLayer(frame, {});
  const png::Window window = WindowOf(frame);
  if (Windowed(frame)) layer.Window = &window;
  return output::RunsOf(layer);
}

Error FinishRuns(int64_t number, const png::RunImage& runs, const base::LayerInfo& statistics,
                 const LayerSettings& s) {
  Error written;
  if (!s.Output) {
    written = Error("layer " + std::to_string(number) + ": no output to write it to");
  } else {
    // Looked at before writing, so a failed write does not leave the layer out of the check.
    if (s.Risk) s.Risk->AddRuns(number, runs);
    output::Layer layer;
    layer.Number = number;
    layer.Width = runs.width;
    layer.Height = runs.height;
    layer.Runs = &runs;
    layer.Statistics = statistics;
    written = s.Output->Write(layer);
  }
  SetLayerNumber(number);
  RecordStatistics(number, statistics, s);
  return written;
}

Error FinishLayer(LayerFrame& frame, const base::LayerInfo& statistics, const LayerSettings& s) {
  Error written = WriteLayer(frame, statistics, s);
  SetLayerNumber(frame.Number);
  RecordStatistics(frame.Number, statistics, s);
  return written;
}

}  // namespace qv::renderer
