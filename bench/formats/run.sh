#!/usr/bin/env bash
# Printer-file benchmark: the bench models sliced by quorvex-slice into the packed plate (.quorvex),
# a GOO file (.goo) and an SL1 archive (.sl1) of the same display, side by side in one run, at 4K
# (3840 x 2400, 35 um) and 12K (11520 x 5120, 19 x 24 um, the Saturn 3 Ultra's display). For every
# model and display it prints wall seconds, CPU seconds, peak memory and file size of each output,
# and the ratios of the GOO and SL1 runs against the .quorvex run (time and size).
#
#   bench/formats/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_WORK (scratch folder,
# default <build tree>/bench-formats), QV_BENCH_MODELS (default "gear vase blob"), QV_BENCH_DISPLAYS
# (default "3840x2400x35x35 11520x5120x19x24": width x height x pixel width x pixel height),
# QV_BENCH_RUNS (runs per output, default 1; the fastest is shown). 50 um layers, no 3D preview (the
# printer files' previews and thumbnails are drawn from it and would time the preview, not the file).
set -euo pipefail
cd "$(dirname "$0")/../.."

QV_EXTRA_PACKAGES="time" scripts/install-deps.sh >/dev/null
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen >/dev/null
work="${QV_BENCH_WORK:-$build/bench-formats}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
meshgen="$build/tools/meshgen/quorvex-meshgen"
runs="${QV_BENCH_RUNS:-1}"

declare -A tris=([gear]=0 [vase]=100000 [blob]=1000000)
declare -A height=([gear]=0 [vase]=50 [blob]=50)
models="${QV_BENCH_MODELS:-gear vase blob}"
displays="${QV_BENCH_DISPLAYS:-3840x2400x35x35 11520x5120x19x24}"

. bench/timed.sh

echo "# $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# quorvex-slice MODEL -o OUT.{quorvex,goo,sl1} --machine M.json --no-preview --quiet (50 um layers); best of $runs run(s)"
echo "# ratios: this output / .quorvex of the same model and display (time: wall; size: bytes)"
printf "%-5s %-12s %-8s %6s %8s %8s %8s %12s %10s %10s\n" model display output layers wall_s cpu_s peak_MB bytes time_ratio size_ratio

for m in $models; do
  stl="$work/$m.stl"
  [ -s "$stl" ] || "$meshgen" "$m" "$stl" --triangles "${tris[$m]}" ${height[$m]:+$([ "${height[$m]}" != 0 ] && echo --height "${height[$m]}")} >/dev/null
  for d in $displays; do
    IFS=x read -r w h px py <<<"$d"
    machine="$work/machine-$w.json"
    printf '{"Name":"bench %sx%s","ProjectorWidth":%s,"ProjectorHeight":%s,"XYRes":%s,"YRes":%s,"PreviewGenerate":1}\n' \
      "$w" "$h" "$w" "$h" "$px" "$py" >"$machine"
    base_wall="" base_size=""
    for ext in quorvex goo sl1; do
      best_wall="" best_cpu="" best_peak=""
      for ((i = 0; i < runs; i++)); do
        out="$work/$m-$w.$ext"
        rm -f "$out"
        timed "$work/$m-$w-$ext" "$slice" "$stl" -o "$out" --machine "$machine" --no-preview --quiet || continue 2
        if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN {exit !(a < b)}'; then
          best_wall=$wall best_cpu=$cpu best_peak=$peak
        fi
      done
      size=$(stat -c %s "$work/$m-$w.$ext")
      layers=$(sed -n 's/.*: \([0-9]*\) layers,.*/\1/p' "$work/$m-$w-$ext.out")
      if [ "$ext" = quorvex ]; then base_wall=$best_wall base_size=$size; fi
      tr=$(awk -v a="$best_wall" -v b="$base_wall" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
      sr=$(awk -v a="$size" -v b="$base_size" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')
      printf "%-5s %-12s %-8s %6s %8s %8s %8s %12s %10s %10s\n" "$m" "${w}x${h}" ".$ext" "$layers" \
        "$best_wall" "$best_cpu" "$best_peak" "$size" "$tr" "$sr"
      rm -f "$work/$m-$w.$ext"
    done
  done
done
