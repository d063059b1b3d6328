// The named steps of a long job (the agent's slicing requests, quorvex-slice) as a test sees them.
// A job calls PassStep as it enters each step; a test that installs a hook can hold the job there
// for as long as it needs (to close a client, send a second request, stop the agent), so that no
// test has to race a job against the clock. Nothing outside a test installs a hook: without one,
// PassStep does nothing.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

namespace qv::core {

// Called on the job's own thread with the step's name and the job's stop flag (set when the job is
// being stopped: its client has gone, the program is ending). A hook that holds the job must return
// once the flag is set.
using StepHook = std::function<void(std::string_view step, const std::atomic<bool>& stop)>;

// Installs the process-wide hook (an empty function removes it). For tests.
void SetStepHook(StepHook hook);

// Runs the hook, if one is installed, for the step the job enters now.
void PassStep(std::string_view step, const std::atomic<bool>& stop);

}  // namespace qv::core
