#!/usr/bin/env bash
# Advanced plate combining: the vase and the blob sliced by quorvex-slice into plate folders (no
# preview) at 3840 x 2400, 35 um pixels, 50 um layers, then combined as models of 8 and 12 s cure
# time (two images per layer) by bench_advanced: ms per output image the plain way (whole images
# decoded, merged and encoded) and from runs, one thread each over the same layers in one run (best
# of the repeats), their ratio, the whole GenerateAdvancedPlateLocally on the worker balance, and
# whether every image has the same pixels both ways.
#
#   bench/advanced/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_WORK (scratch folder,
# default <build tree>/bench-advanced), QV_BENCH_DISPLAY (default 3840x2400x35), QV_BENCH_LAYERS
# (layers combined, default 200; the plain way takes about 0.2 s per image at 3840 x 2400),
# QV_BENCH_RUNS (repeats, default 3).
set -euo pipefail
cd "$(dirname "$0")/../.."

build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen bench_advanced >/dev/null
work="${QV_BENCH_WORK:-$build/bench-advanced}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
meshgen="$build/tools/meshgen/quorvex-meshgen"
IFS=x read -r w h p <<<"${QV_BENCH_DISPLAY:-3840x2400x35}"
layers="${QV_BENCH_LAYERS:-200}"
runs="${QV_BENCH_RUNS:-3}"

declare -A tris=([vase]=100000 [blob]=1000000)
echo "# $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# quorvex-slice MODEL -o DIR --quiet --no-preview --width $w --height $h --pixel-um $p --layer-um 50 (vase, blob)"
echo "# bench_advanced vase blob $layers $runs   (cure times 8 s and 12 s: two images per layer)"
for m in vase blob; do
  stl="$work/$m.stl"
  [ -s "$stl" ] || "$meshgen" "$m" "$stl" --triangles "${tris[$m]}" --height 50 >/dev/null
  rm -rf "${work:?}/$m-$w"
  "$slice" "$stl" -o "$work/$m-$w" --quiet --no-preview --width "$w" --height "$h" --pixel-um "$p" --layer-um 50
done
"$build/bench/advanced/bench_advanced" "$work/vase-$w" "$work/blob-$w" "$layers" "$runs"
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
