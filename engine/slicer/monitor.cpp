/*
 * Keeps the agent's single slicing monitor, clears it between jobs and turns the renderer's layer
 * counter into the progress report that pollers read.
 */
#include "slicer/monitor.h"

#include "renderer/progress.h"

namespace qv::slicer {

MonitorStruct sliceEngine;

void MonitorStruct::Reset() {
  {
    std::lock_guard lk(mu_);
    plateID = 0;
    Running = false;
    layerCount = 0;
  }
  // Must go before Area and Risk: destroying the slicer waits for its layer workers, and its sinks
  // hold plain pointers to both. Done outside the lock, so Info can still answer during that wait.
  slicer.reset();
  Area.reset();
  Risk.reset();
  LastRisk.reset();
  LastResults.reset();
  renderer::SetLayerNumber(0);
}

std::map<std::string, std::string> MonitorStruct::Info() {
  const int64_t layerID = renderer::GetLayerNumber();
  bool running;
  int64_t plate, count;
  {
    std::lock_guard lk(mu_);
    running = Running;
    plate = plateID;
    // Workers finish out of order and the counter outlives jobs: never report more than 100 %.
    if (layerCount < layerID) layerCount = layerID;
    count = layerCount;
  }
  // Rounded down: layer 50 of 120 gives 5000 / 120 = 41. A count of 0 gives 0 instead of a
  // division by zero.
  int64_t percentage = count > 0 ? layerID * 100 / count : 0;
  return {
      {"plateID", std::to_string(plate)},    {"layerID", std::to_string(layerID)},
      {"running", running ? "1" : "0"},      {"url", ""},
      {"layerCount", std::to_string(count)}, {"percentage", std::to_string(percentage)},
  };
}

}  // namespace qv::slicer
