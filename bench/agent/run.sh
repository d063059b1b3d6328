#!/usr/bin/env bash
# The agent's whole slicing request against the offline slicer, same model and display, same run:
# POST /slice to quorvex-agent (machine settings and profile fetched from quorvex-printer-sim, layers
# sliced, archive packed and uploaded to the simulator) against quorvex-slice writing the same plate
# archive from the same machine.json and profiles.json. Prints the wall seconds of each run, the
# medians and their ratio (agent / quorvex-slice).
#
#   bench/agent/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_RUNS (runs of each, default
# 3), QV_BENCH_MODEL (quorvex-meshgen kind, default vase), QV_BENCH_HEIGHT (mm, default 40).
# The sample printer is used: 3840 x 2400 pixels of 35 um; its second profile (25 um layers, no mask)
# unless QV_BENCH_PROFILE names another.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-agent quorvex-printer-sim quorvex-meshgen \
  quorvex-slice >/dev/null
root="$(pwd)"
runs="${QV_BENCH_RUNS:-3}"
profile="${QV_BENCH_PROFILE:-2}"
source scripts/road.sh
qv_begin quorvex-bench-agent
work="$qv_work"

"$build/tools/meshgen/quorvex-meshgen" "${QV_BENCH_MODEL:-vase}" "$work/model.stl" --height "${QV_BENCH_HEIGHT:-40}" \
  >/dev/null
qv_start_printer "$work/printer"
[ -n "$sim_port" ] || { echo "the printer simulator did not start" >&2; exit 1; }
mkdir -p "$work/agent"
qv_start_agent "$work/agent"
[ -n "$agent_port" ] || { echo "the agent did not start" >&2; exit 1; }
port="$agent_port"

seconds() { python3 -c 'import time; print(time.monotonic())'; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
agent_times=() slice_times=()
for i in $(seq "$runs"); do
  t0="$(seconds)"
  code="$(curl -s -o /dev/null -w '%{http_code}' --data-urlencode "printer=127.0.0.1:$sim_port" \
    --data-urlencode "profile=$profile" --data-urlencode "stl=$work/model.stl" --data-urlencode "name=bench $i" \
    "http://127.0.0.1:$port/slice")"
  t1="$(seconds)"
  [ "$code" = "200" ] || { echo "POST /slice answered $code" >&2; exit 1; }
  "$build/tools/quorvex-slice/quorvex-slice" "$work/model.stl" -o "$work/out.quorvex" --quiet \
    --machine "$work/printer/machine.json" --profiles "$work/printer/profiles.json" --profile-id "$profile" >/dev/null
  t2="$(seconds)"
  rm -f "$work/out.quorvex"
  a="$(python3 -c "print(f'{$t1 - $t0:.2f}')")" s="$(python3 -c "print(f'{$t2 - $t1:.2f}')")"
  echo "run $i: POST /slice ${a} s, quorvex-slice ${s} s"
  agent_times+=("$a") slice_times+=("$s")
done
ma="$(printf '%s\n' "${agent_times[@]}" | median)"
ms="$(printf '%s\n' "${slice_times[@]}" | median)"
echo "median: POST /slice ${ma} s, quorvex-slice ${ms} s, ratio $(python3 -c "print(f'{$ma / $ms:.3f}')")"
