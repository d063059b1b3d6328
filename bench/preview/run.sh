#!/usr/bin/env bash
# The plate preview picture against the slicing job on the same models: a generated blob of 100,000
# and of 1,000,000 triangles, 50 mm tall, sliced by quorvex-slice for a 3840 × 2400 display of 35 µm
# pixels in 50 µm layers with and without the preview (alternating runs; medians of wall time and of
# CPU time, user + system), and the preview alone (bench_preview's Render: read, fit, normals, draw,
# trim, shrink, save; wall time).
#
#   bench/preview/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_WORK (scratch folder,
# default <build tree>/bench-preview), QV_BENCH_RUNS (runs of each job, default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."

QV_EXTRA_PACKAGES="time" scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen bench_preview >/dev/null
work="${QV_BENCH_WORK:-$build/bench-preview}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
meshgen="$build/tools/meshgen/quorvex-meshgen"
runs="${QV_BENCH_RUNS:-3}"

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
job() {  # prints "wall cpu" in seconds of one slicing job
  /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$slice" "$@" >/dev/null
  awk '{printf "%.3f %.3f\n", $1, $2 + $3}' "$work/time.txt"
}

echo "# $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# job: quorvex-slice MODEL -o OUT.quorvex --quiet --width 3840 --height 2400 --pixel-um 35 --layer-um 50 [--no-preview]"
echo "# bench_preview --benchmark_filter=BM_Render/N/; jobs: medians of $runs runs"
printf "%-9s %10s %9s %9s %9s %12s %12s %12s %12s %10s\n" triangles preview_ms prev_cpu job_wall job_cpu nopre_wall \
  nopre_cpu wall_ratio cpu_ratio cpu_diff
for n in 100000 1000000; do
  stl="$work/blob-$n.stl"
  [ -s "$stl" ] || "$meshgen" blob "$stl" --triangles "$n" --height 50 >/dev/null
  with=() without=()
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/with.quorvex" "$work/without.quorvex"
    with+=("$(job "$stl" -o "$work/with.quorvex" --quiet --width 3840 --height 2400 --pixel-um 35 --layer-um 50)")
    without+=("$(job "$stl" -o "$work/without.quorvex" --quiet --width 3840 --height 2400 --pixel-um 35 --layer-um 50 --no-preview)")
  done
  rm -f "$work/with.quorvex" "$work/without.quorvex" "$work/time.txt"
  wall=$(printf "%s\n" "${with[@]}" | cut -d' ' -f1 | median)
  cpu=$(printf "%s\n" "${with[@]}" | cut -d' ' -f2 | median)
  nwall=$(printf "%s\n" "${without[@]}" | cut -d' ' -f1 | median)
  ncpu=$(printf "%s\n" "${without[@]}" | cut -d' ' -f2 | median)
  # Wall and process CPU time of one render, in ms.
  read -r pre precpu < <("$build/bench/preview/bench_preview" --benchmark_filter="BM_Render/$n/" \
    --benchmark_format=csv 2>/dev/null | awk -F, '/BM_Render/ {print $3, $11}')
  printf "%-9s %10.1f %9.1f %9.2f %9.2f %12.2f %12.2f %11.1f%% %11.1f%% %9.1f%%\n" "$n" "$pre" "$precpu" "$wall" "$cpu" \
    "$nwall" "$ncpu" "$(awk -v p="$pre" -v j="$nwall" 'BEGIN {print p / 10 / j}')" \
    "$(awk -v p="$precpu" -v j="$ncpu" 'BEGIN {print p / 10 / j}')" \
    "$(awk -v a="$cpu" -v b="$ncpu" 'BEGIN {print (a - b) * 100 / b}')"
done
echo "# wall_ratio, cpu_ratio: the preview's wall (CPU) time / the job's without preview; cpu_diff: job CPU with"
echo "# preview / without, minus 1. preview_ms, prev_cpu: one Render (bench_preview), ms; job_*: seconds"
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
