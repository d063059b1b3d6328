// The slicing monitor: runs one slicing job at a time and reports its progress.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/area.h"
#include "core/error.h"
#include "format/options.h"
#include "format/tri/tri.h"
#include "renderer/risk/collector.h"
#include "renderer/risk/report.h"
#include "slicer/layers.h"

namespace qv::slicer {

struct MonitorStruct {
  int64_t plateID = 0;                     // guarded by the monitor's lock; the agent's jobs leave it 0
  bool Running = false;                    // guarded by the monitor's lock
  int64_t layerCount = 0;                  // layers of the running or last job; guarded by the monitor's lock
  std::unique_ptr<Slicer> slicer;          // the current job's slicing: its model and layer workers
  std::unique_ptr<base::AreaStruct> Area;  // the current job's area statistics
  Error failure;  // why the last LocalProcessing failed (logged there); empty when it did not
  std::unique_ptr<renderer::risk::Collector> Risk;  // the current job's print-risk check
  // The print-risk report of the last job that made a plate; none after Reset or a failed job.
  std::optional<renderer::risk::Report> LastRisk;
  // What the last job that made a plate found out: the bounds its layers were cut from, its layer
  // count, pixel sizes and placement (how its pixels map back onto the model); none likewise.
  std::optional<format::Results> LastResults;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Back to the zero state before a new job; the renderer's progress value starts again at 0 too,
  // or the first polls of a job would show the last job's final layer.
  void Reset();

  // Progress for GET /slice: "layerCount", "layerID", "percentage", "plateID", "running", "url".
  std::map<std::string, std::string> Info();

  // Prepares the area record (`layerCount` zero entries) and the print-risk collector of the job
  // (unless its options turn the check off), and the slicer for a model of options.Type ("stl" or
  // "obj", exactly), with `control` and `sinks` (which get the area record and the collector); false
  // for any other type ("File type is not defined" in the log). The caller hands the slicer its model.
  bool SetSlicer(const format::Options& options, format::Control& control, Sinks sinks, int64_t layerCount);

  // Runs the job on the chosen slicer (whose Model the caller has filled): marks the monitor running,
  // starts the side work, renders every layer and waits for all rendering workers. Returns success
  // and the number of layers; any failure is caught here, logged as "Slicing locally is
  // unsuccessful." and returned as (false, 0). The caller clears Running. `previewMesh` is the model
  // the plate's 3D preview shows (when the options ask for one): the model as the job was handed it.
  std::pair<bool, int64_t> LocalProcessing(format::tri::Tris previewMesh = {});

  // One job at a time: the lock is held when the returned lock owns it. A request that does not get
  // it must not touch the monitor, the progress value or the plate list.
  std::unique_lock<std::mutex> Claim() { return std::unique_lock(jobMu_, std::try_to_lock); }

 private:
  std::mutex mu_;
  std::mutex jobMu_;
};

// The one slicing monitor of the agent.
extern MonitorStruct sliceEngine;

}  // namespace qv::slicer
