// The slicing monitor: runs one slicing job at a time and reports its progress.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qv::slicer {

struct MonitorStruct {
  int64_t plateID = 0;     // guarded by the monitor's lock
  bool Running = false;    // guarded by the monitor's lock
  int64_t layerCount = 0;  // layers of the running or last job

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Back to the zero state before a new job.
  void Reset();

  // Progress for GET /slice: "layerCount", "layerID", "percentage", "plateID", "running", "url".
  std::map<std::string, std::string> Info();

 private:
  std::mutex mu_;
};

// The one slicing monitor of the agent.
extern MonitorStruct sliceEngine;

}  // namespace qv::slicer
