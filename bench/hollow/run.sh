#!/usr/bin/env bash
# Hollowing benchmark: the same models sliced by quorvex-slice with hollowing off and on (hexagon
# lattice, and the empty shell), in the same run. For every model it prints layers, wall seconds and
# peak memory of each run, the time ratio against the unhollowed run, the extra peak memory in MB and
# in layer-sized byte arrays (4 x width x height bytes), and the resin volume. CPU time (user +
# system) is shown beside wall time: on a busy machine it is the steadier measure of the work.
#
#   bench/hollow/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_WORK (scratch folder,
# default <build tree>/bench-hollow), QV_BENCH_MODELS (default "blob vase"), QV_BENCH_DISPLAY
# (default 3840x2400x35: width x height x pixel pitch in microns), QV_BENCH_RUNS (runs per setting,
# default 1; the fastest run is shown).
#
# Archives are packed (".quorvex"); packing is included. Wall time and peak memory come from
# /usr/bin/time -v.
set -euo pipefail
cd "$(dirname "$0")/../.."

QV_EXTRA_PACKAGES="time" scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen >/dev/null
work="${QV_BENCH_WORK:-$build/bench-hollow}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
meshgen="$build/tools/meshgen/quorvex-meshgen"
layer_um=50
runs="${QV_BENCH_RUNS:-1}"

declare -A kind=([gear]=gear [vase]=vase [blob]=blob)
declare -A tris=([gear]=0 [vase]=100000 [blob]=1000000)
declare -A height=([gear]=0 [vase]=50 [blob]=50)
models="${QV_BENCH_MODELS:-blob vase}"
IFS=x read -r w h p <<<"${QV_BENCH_DISPLAY:-3840x2400x35}"
array_mb=$(awk -v w="$w" -v h="$h" 'BEGIN {printf "%.1f", 4 * w * h / 1048576}')

. bench/timed.sh

echo "# $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# quorvex-slice MODEL -o OUT.quorvex --quiet --width $w --height $h --pixel-um $p --layer-um $layer_um --hollow MODE"
echo "#   (lattice and shell: 40-pixel outer wall, 30 solid layers at each end, lattice lines 12 px, hexagons 120 px)"
echo "# one layer-sized byte array = 4 x $w x $h bytes = $array_mb MB; best of $runs run(s)"
printf "%-5s %-8s %6s %8s %10s %8s %9s %10s %9s %8s %9s\n" model hollow layers wall_s wall_ratio cpu_s cpu_ratio peak_MB extra_MB arrays resin_ml

for m in $models; do
  stl="$work/$m.stl"
  if [ ! -s "$stl" ]; then
    args=()
    if [ "${tris[$m]}" != 0 ]; then args+=(--triangles "${tris[$m]}"); fi
    if [ "${height[$m]}" != 0 ]; then args+=(--height "${height[$m]}"); fi
    "$meshgen" "${kind[$m]}" "$stl" "${args[@]}" >/dev/null
  fi
  base_wall=0 base_cpu=0 base_peak=0
  for mode in none lattice shell; do
    best_wall=0 best_cpu=0 best_peak=0 summary=""
    for ((r = 0; r < runs; r++)); do
      out="$work/$m-$mode.quorvex"
      rm -f "$out"
      if ! timed "$work/$m-$mode" "$slice" "$stl" -o "$out" --quiet --width "$w" --height "$h" --pixel-um "$p" \
        --layer-um "$layer_um" --hollow "$mode"; then
        best_wall=-1
        break
      fi
      if [ "$best_wall" = 0 ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN {exit !(a < b)}'; then
        best_wall=$wall best_cpu=$cpu best_peak=$peak
      fi
      summary=$(cat "$work/$m-$mode.out")
      rm -f "$out"
    done
    if [ "$best_wall" = -1 ]; then
      printf "%-5s %-8s failed\n" "$m" "$mode"
      continue
    fi
    layers=$(sed -n 's/.*: \([0-9]*\) layers.*/\1/p' <<<"$summary")
    ml=$(sed -n 's/.*layers, \([0-9.]*\) ml.*/\1/p' <<<"$summary")
    if [ "$mode" = none ]; then base_wall=$best_wall base_cpu=$best_cpu base_peak=$best_peak; fi
    ratio=$(awk -v a="$best_wall" -v b="$base_wall" 'BEGIN {printf "%.2fx", (b > 0) ? a / b : 0}')
    cpu_ratio=$(awk -v a="$best_cpu" -v b="$base_cpu" 'BEGIN {printf "%.2fx", (b > 0) ? a / b : 0}')
    extra=$((best_peak - base_peak))
    arrays=$(awk -v e="$extra" -v a="$array_mb" 'BEGIN {printf "%.2f", e / a}')
    printf "%-5s %-8s %6s %8.2f %10s %8.2f %9s %10s %9s %8s %9s\n" "$m" "$mode" "$layers" "$best_wall" "$ratio" \
      "$best_cpu" "$cpu_ratio" "$best_peak" "$extra" "$arrays" "$ml"
  done
done
