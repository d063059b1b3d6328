#!/usr/bin/env bash
# The stage timeline of one slicing job: quorvex-slice --trace on one model and display, on all
# cores and pinned to a few, each summarised by timeline.awk (how many threads worked at once, each
# stage's busy and serial time, the longest stretches where at most one thread worked). For finding
# the part of a job that does not run in parallel.
#
#   bench/slice/timeline.sh [MODEL [DISPLAY]]        e.g. bench/slice/timeline.sh bunny 3840x2400x35
#   bench/slice/timeline.sh --summary TRACE          summarises a trace written earlier
#
# MODEL is one of bench/slice/run.sh's models (gear, vase, blob, bunny; default bunny) or an STL
# file; DISPLAY is width x height x pixel pitch in microns (default 3840x2400x35). Environment:
# QV_BUILD_DIR (default build/release), QV_BENCH_WORK (default <build tree>/bench-slice),
# QV_TIMELINE_CPUS (space-separated taskset CPU lists, "all" for no pinning; default "all 0,1"),
# QV_TIMELINE_OUT (.quorvex: the archive, the default; anything else: a plate folder),
# QV_BENCH_LAYER_UM (default 50). The traces are kept in the work folder as timeline-*.tsv.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/slice
summarise() { awk -v tmp="$(mktemp)" -f "$here/timeline.awk" "$1"; }
if [ "${1:-}" = --summary ]; then
  summarise "$2"
  exit
fi
model="${1:-bunny}"
display="${2:-3840x2400x35}"
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen >/dev/null
work="${QV_BENCH_WORK:-$build/bench-slice}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
if [ -f "$model" ]; then
  stl="$model"
  model=$(basename "$model" .stl)
else
  stl=$(QV_BUILD_DIR="$build" QV_BENCH_WORK="$work" "$here/models.sh" "$model")
fi
IFS=x read -r w h p <<<"$display"
out="$work/timeline-$model-$display${QV_TIMELINE_OUT:-.quorvex}"
echo "# $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for cpus in ${QV_TIMELINE_CPUS:-all 0,1}; do
  pin=()
  if [ "$cpus" != all ]; then pin=(taskset -c "$cpus"); fi
  trace="$work/timeline-$model-$display-${cpus//,/_}.tsv"
  rm -rf "$out"
  echo "## $model at $display, cpus $cpus: ${pin[*]} quorvex-slice $stl -o $out --quiet --width $w --height $h" \
    "--pixel-um $p --layer-um ${QV_BENCH_LAYER_UM:-50} --trace $trace"
  "${pin[@]}" "$slice" "$stl" -o "$out" --quiet --width "$w" --height "$h" --pixel-um "$p" \
    --layer-um "${QV_BENCH_LAYER_UM:-50}" --trace "$trace"
  summarise "$trace"
  rm -rf "$out"
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
