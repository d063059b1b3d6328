#!/usr/bin/env bash
# The resident memory of an idle agent after many slicing jobs: the agent slices the sample vase for
# the printer simulator (POST /slice: settings fetched, layers sliced, archive packed and uploaded)
# QV_BENCH_JOBS times, one after another; then, after a few idle seconds, its resident memory is
# read from /proc. Prints the resident memory at the start, after every tenth job, idle at the end,
# and the peak, and how long the jobs took.
#
#   bench/agent/memory.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_JOBS (default 40),
# QV_BENCH_PROFILE (sample printer profile, default 1: 50 um layers with the printer's mask),
# QV_BENCH_HEIGHT (vase height in mm, default 40), QV_AGENT_BIN (another agent executable to measure,
# for instance one built from an earlier commit; the simulator and the model come from this tree).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-agent quorvex-printer-sim quorvex-meshgen >/dev/null
root="$(pwd)"
jobs="${QV_BENCH_JOBS:-40}"
profile="${QV_BENCH_PROFILE:-1}"
source scripts/road.sh
qv_begin quorvex-bench-memory
work="$qv_work"

"$build/tools/meshgen/quorvex-meshgen" vase "$work/vase.stl" --height "${QV_BENCH_HEIGHT:-40}" >/dev/null
qv_start_printer "$work/printer"
[ -n "$sim_port" ] || { echo "the printer simulator did not start" >&2; exit 1; }
mkdir -p "$work/agent"
qv_start_agent "$work/agent"
[ -n "$agent_port" ] || { echo "the agent did not start" >&2; exit 1; }

resident() { awk -v k="$1" '$1 == k ":" {printf "%.1f MB", $2 / 1024}' "/proc/$agent_pid/status"; }
echo "agent ${QV_AGENT_BIN:-$build/agent/quorvex-agent}, $jobs jobs of the vase, profile $profile"
echo "start: $(resident VmRSS)"
t0="$(date +%s.%N)"
for i in $(seq "$jobs"); do
  code="$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode "printer=127.0.0.1:$sim_port" \
    --data-urlencode "profile=$profile" --data-urlencode "stl=$work/vase.stl" --data-urlencode "name=memory $i" \
    "http://127.0.0.1:$agent_port/slice")"
  [ "$code" = "200" ] || { echo "POST /slice $i answered $code" >&2; exit 1; }
  rm -rf "$work/printer/plates/"*  # the simulator keeps every plate it receives: not needed here
  (( i % 10 == 0 )) && echo "after job $i: $(resident VmRSS)"
done
echo "the $jobs jobs took $(python3 -c "import time; print(f'{time.time() - $t0:.1f}')") s"
sleep 5
echo "idle after $jobs jobs: $(resident VmRSS) (peak $(resident VmHWM), threads $(awk '$1 == "Threads:" {print $2}' "/proc/$agent_pid/status"))"
