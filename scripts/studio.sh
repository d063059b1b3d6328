#!/usr/bin/env bash
# Builds (release) and starts the desktop application quorvex-studio with the sample printer: the
# printer simulator runs on a free port of 127.0.0.1 and the application works in a folder whose
# network.json names it, so that the agent the application starts finds that printer at once. The
# sample vase is opened on the plate. Extra arguments (models, a plate folder or .quorvex archive)
# are passed to the application. The simulator and the work folder go when the application ends.
#   scripts/studio.sh [MODEL.stl ...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-studio quorvex-agent quorvex-slice \
  quorvex-printer-sim quorvex-meshgen
root="$(pwd)"
sample="$build/sample"
mkdir -p "$sample"
"$build/tools/meshgen/quorvex-meshgen" vase "$sample/vase.stl"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "studio: no display (DISPLAY is not set); to try it without one: xvfb-run -a scripts/studio.sh" >&2
  exit 1
fi

# Absolute paths: the application runs in its work folder.
args=("$(cd "$sample" && pwd)/vase.stl")
for a in "$@"; do args+=("$(realpath -- "$a")"); done

source scripts/road.sh
qv_begin quorvex-studio-run
qv_start_printer "$qv_work/printer"
if [ -z "$sim_port" ]; then
  echo "studio: the printer simulator did not start" >&2
  cat "$qv_work/printer/sim.log" >&2 || true
  exit 1
fi
mkdir -p "$qv_work/app"
echo "[\"127.0.0.1:$sim_port\"]" >"$qv_work/app/network.json"
echo "studio: sample printer on 127.0.0.1:$sim_port; starting quorvex-studio"
studio="$(cd "$build" && pwd)/agent/quorvex-studio"
(cd "$qv_work/app" && "$studio" "${args[@]}")
