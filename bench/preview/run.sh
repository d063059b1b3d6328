#!/usr/bin/env bash
# The plate preview picture against the slicing job on the same models: a generated blob of 100,000
# and of 1,000,000 triangles, 50 mm tall, sliced by quorvex-slice for a 3840 × 2400 display of 35 µm
# pixels in 50 µm layers with and without the preview (alternating runs, median wall time), and the
# preview alone (bench_preview's Render: read, fit, normals, draw, trim, shrink, save).
#
#   bench/preview/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_WORK (scratch folder,
# default <build tree>/bench-preview), QV_BENCH_RUNS (runs of each job, default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen bench_preview >/dev/null
work="${QV_BENCH_WORK:-$build/bench-preview}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
meshgen="$build/tools/meshgen/quorvex-meshgen"
runs="${QV_BENCH_RUNS:-3}"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
seconds() {  # wall seconds of one command
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}

echo "# $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# job: quorvex-slice MODEL -o OUT.quorvex --quiet --width 3840 --height 2400 --pixel-um 35 --layer-um 50 [--no-preview]"
printf "%-9s %10s %12s %12s %13s %12s %10s\n" triangles preview_ms job_s job_nopre_s job_diff_ms preview/job diff/job
for n in 100000 1000000; do
  stl="$work/blob-$n.stl"
  [ -s "$stl" ] || "$meshgen" blob "$stl" --triangles "$n" --height 50 >/dev/null
  with=() without=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/with.quorvex" "$work/without.quorvex"
    with+=("$(seconds "$slice" "$stl" -o "$work/with.quorvex" --quiet --width 3840 --height 2400 --pixel-um 35 --layer-um 50)")
    without+=("$(seconds "$slice" "$stl" -o "$work/without.quorvex" --quiet --width 3840 --height 2400 --pixel-um 35 --layer-um 50 --no-preview)")
  done
  rm -f "$work/with.quorvex" "$work/without.quorvex"
  job=$(printf "%s\n" "${with[@]}" | median)
  nopre=$(printf "%s\n" "${without[@]}" | median)
  pre=$("$build/bench/preview/bench_preview" --benchmark_filter="BM_Render/$n\$" --benchmark_format=csv 2>/dev/null |
    awk -F, '/BM_Render/ {print $3}')  # real time in ms
  printf "%-9s %10.1f %12.2f %12.2f %13.0f %11.1f%% %9.1f%%\n" "$n" "$pre" "$job" "$nopre" \
    "$(awk -v a="$job" -v b="$nopre" 'BEGIN {print (a - b) * 1000}')" \
    "$(awk -v p="$pre" -v j="$job" 'BEGIN {print p / 10 / j}')" \
    "$(awk -v a="$job" -v b="$nopre" 'BEGIN {print (a - b) * 100 / a}')"
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
