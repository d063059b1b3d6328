#!/usr/bin/env bash
# Supports benchmark: the bench models sliced with automatic supports by quorvex-slice and by
# PrusaSlicer's SLA export (supports and pad at its defaults, the model 5 mm above the pad), in the
# same run, each also without supports. For every model it prints the wall time of the supported job
# of each (and ours: the time spent placing points and making the supports, from the report), the
# time ratio (PrusaSlicer's supported wall / ours), the resin of supports + base of each (the
# supported plate's resin less the plain plate's, from our summary line and from PrusaSlicer's
# config.ini usedMaterial) and their ratio (ours / PrusaSlicer's), and our points, pillars and what
# the print-risk check left (islands).
#
#   bench/support/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_WORK (scratch folder,
# default <build tree>/bench-support), QV_BENCH_MODELS (default "gear vase blob bunny"; bunny is the
# Stanford bunny that Debian's prusa-slicer ships, scaled to 70 mm), QV_BENCH_DISPLAY (default
# 3840x2400x35: width x height x pixel pitch in microns).
#
# Both slicers write a packed archive (ours ".quorvex", PrusaSlicer ".sl1"); wall time comes from
# /usr/bin/time -v. PrusaSlicer is installed on first use.
set -euo pipefail
cd "$(dirname "$0")/../.."

QV_EXTRA_PACKAGES="prusa-slicer time unzip" scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen >/dev/null
work="${QV_BENCH_WORK:-$build/bench-support}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
meshgen="$build/tools/meshgen/quorvex-meshgen"
layer_um=50
elevation=5
models="${QV_BENCH_MODELS-gear vase blob bunny}"
IFS=x read -r w h p <<<"${QV_BENCH_DISPLAY:-3840x2400x35}"
dw=$(awk -v a="$w" -v b="$p" 'BEGIN {printf "%.4f", a * b / 1000}')
dh=$(awk -v a="$h" -v b="$p" 'BEGIN {printf "%.4f", a * b / 1000}')
lh=$(awk -v l="$layer_um" 'BEGIN {printf "%.4f", l / 1000}')

declare -A kind=([gear]=gear [vase]=vase [blob]=blob)
declare -A tris=([gear]=0 [vase]=100000 [blob]=1000000)
declare -A height=([gear]=0 [vase]=50 [blob]=50)

# PrusaSlicer's layer stacks: plain, and with supports and pad at their defaults.
cat >"$work/plain.ini" <<'EOF'
printer_technology = SLA
display_orientation = landscape
display_mirror_x = 0
display_mirror_y = 0
supports_enable = 0
pad_enable = 0
pad_around_object = 0
hollowing_enable = 0
gamma_correction = 1
absolute_correction = 0
elefant_foot_compensation = 0
relative_correction = 1,1
material_correction = 1,1,1
max_print_height = 200
EOF
sed -e 's/^supports_enable = 0/supports_enable = 1/' -e 's/^pad_enable = 0/pad_enable = 1/' \
  "$work/plain.ini" >"$work/supported.ini"
echo "support_object_elevation = $elevation" >>"$work/supported.ini"

. bench/timed.sh

# The model's STL, made once; sets stl and n (its triangles).
model() {
  stl="$work/$1.stl"
  if [ ! -s "$stl" ]; then
    if [ "$1" = bunny ]; then
      # Debian's prusa-slicer ships the bunny; scaled to 70 mm high, its lowest point on the plate.
      /usr/bin/python3 - /usr/share/PrusaSlicer/shapes/bunny.stl "$stl" 70 <<'EOF'
import struct, sys
src, dst, height = sys.argv[1], sys.argv[2], float(sys.argv[3])
data = open(src, 'rb').read()
n = struct.unpack_from('<I', data, 80)[0]
tris = [struct.unpack_from('<12f', data, 84 + 50 * i)[3:] for i in range(n)]
zs = [v for t in tris for v in t[2::3]]
s = height / (max(zs) - min(zs))
with open(dst, 'wb') as f:
    f.write(b'bunny scaled'.ljust(80, b' ') + struct.pack('<I', n))
    for t in tris:
        f.write(struct.pack('<12f', 0, 0, 0, *[v * s for v in t]) + b'\0\0')
EOF
    else
      local args=()
      if [ "${tris[$1]}" != 0 ]; then args+=(--triangles "${tris[$1]}"); fi
      if [ "${height[$1]}" != 0 ]; then args+=(--height "${height[$1]}"); fi
      "$meshgen" "${kind[$1]}" "$stl" "${args[@]}" >/dev/null
    fi
  fi
  n=$(( ($(stat -c %s "$stl") - 84) / 50 ))
}

ours_ml() { sed -n 's/.*layers, \([0-9.]*\) ml resin.*/\1/p' "$1"; }
peer_ml() { unzip -p "$1" config.ini | sed -n 's/^usedMaterial = //p'; }
json() { /usr/bin/python3 -c "import json,sys; r=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))" "$@"; }

echo "# $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# ours: quorvex-slice MODEL -o OUT.quorvex --quiet --width $w --height $h --pixel-um $p --layer-um $layer_um [--supports --elevation-mm $elevation]"
echo "# peer: prusa-slicer --load plain.ini|supported.ini --printer-technology SLA (display $w x $h, $dw x $dh mm)" \
  "--layer-height $lh [--supports-enable --pad-enable --support-object-elevation $elevation] --export-sla"
echo "# time ratio = PrusaSlicer's supported wall / ours; resin = supported plate less plain plate;" \
  "resin ratio = ours / PrusaSlicer's"
printf "%-6s %9s %8s %9s %9s %10s %9s %9s %11s %7s %8s %8s\n" model triangles gen_s ours_s peer_s time_ratio \
  ours_ml peer_ml resin_ratio points pillars islands

for m in $models; do
  model "$m"
  run_ours() {  # out extra...
    local out="$1"
    shift
    rm -f "$out"
    timed "${out%.quorvex}" "$slice" "$stl" -o "$out" --quiet --width "$w" --height "$h" --pixel-um "$p" \
      --layer-um "$layer_um" "$@"
  }
  run_peer() {  # out ini extra...
    local out="$1" ini="$2"
    shift 2
    rm -f "$out"
    timed "${out%.sl1}" prusa-slicer --loglevel 1 --load "$ini" --printer-technology SLA \
      --display-pixels-x "$w" --display-pixels-y "$h" --display-width "$dw" --display-height "$dh" \
      --bed-shape "0x0,${dw}x0,${dw}x${dh},0x${dh}" --layer-height "$lh" --initial-layer-height "$lh" "$@" \
      --export-sla --output "$out" "$stl"
  }
  ok=1
  run_ours "$work/$m-plain.quorvex" || ok=0
  plain_ml=$(ours_ml "$work/$m-plain.out")
  run_ours "$work/$m-supported.quorvex" --supports --elevation-mm "$elevation" --report "$work/$m.json" || ok=0
  ours_wall=$wall
  if [ $ok = 0 ]; then
    printf "%-6s %9s failed (see %s)\n" "$m" "$n" "$work"
    continue
  fi
  sup_ml=$(ours_ml "$work/$m-supported.out")
  ours_sup=$(awk -v a="$sup_ml" -v b="$plain_ml" 'BEGIN {printf "%.3f", a - b}')
  gen=$(json "$work/$m.json" "'%.2f' % r['supports']['seconds']")
  points=$(json "$work/$m.json" "r['supports']['points']")
  pillars=$(json "$work/$m.json" "r['supports']['pillars']")
  islands=$(json "$work/$m.json" "r['islands']['count']")
  peer_wall=- peer_sup=- time_ratio=- resin_ratio=-
  if run_peer "$work/$m-plain.sl1" "$work/plain.ini" &&
    run_peer "$work/$m-supported.sl1" "$work/supported.ini" --supports-enable --pad-enable \
      --support-object-elevation "$elevation"; then
    peer_wall=$wall
    peer_sup=$(awk -v a="$(peer_ml "$work/$m-supported.sl1")" -v b="$(peer_ml "$work/$m-plain.sl1")" \
      'BEGIN {printf "%.3f", a - b}')
    time_ratio=$(awk -v a="$peer_wall" -v b="$ours_wall" 'BEGIN {printf "%.2fx", a / b}')
    resin_ratio=$(awk -v a="$ours_sup" -v b="$peer_sup" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
  fi
  printf "%-6s %9s %8s %9.2f %9s %10s %9s %9s %11s %7s %8s %8s\n" "$m" "$n" "$gen" "$ours_wall" "$peer_wall" \
    "$time_ratio" "$ours_sup" "$peer_sup" "$resin_ratio" "$points" "$pillars" "$islands"
  rm -f "$work/$m-plain.quorvex" "$work/$m-supported.quorvex" "$work/$m-plain.sl1" "$work/$m-supported.sl1"
done
