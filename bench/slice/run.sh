#!/usr/bin/env bash
# Whole-model slicing benchmark: quorvex-slice against PrusaSlicer's SLA export on the same models,
# display size, pixel pitch and layer height, in the same run. For every model and display it prints
# layers, wall seconds, ms per layer, layers per second and peak memory of both, the time ratio
# (PrusaSlicer's wall time / ours) and the median per-layer difference in lit area between the two
# outputs and against the exact cross-section of the tessellated model.
#
#   bench/slice/run.sh
#
# Environment: QV_BUILD_DIR (build tree, default build/release), QV_BENCH_WORK (scratch folder,
# default <build tree>/bench-slice), QV_BENCH_MODELS (default "gear vase blob bunny": the models of
# bench/slice/models.sh, bunny a real scanned shape 70 mm high), QV_BENCH_DISPLAYS
# (default "2560x1440x50 3840x2400x35 7680x4320x22 11520x5120x19 15360x8640x14": width x height x
# pixel pitch in microns), QV_BENCH_PEER_MAX_PIXELS (default 40000000: PrusaSlicer, which takes minutes per model
# at 11520 x 5120, is left out on larger displays; 0 runs it everywhere), QV_BENCH_AREAS=0 skips
# the lit-area comparison (which reads every layer back and is slow at 8K and 12K),
# QV_BENCH_LAYER_PAIR (default "vase 3840x2400x35": a model and a display sliced by us alone at 50
# and at 12.5 um layers, to show the time per layer against the number of layers; empty skips it),
# QV_BENCH_CORRECTIONS (comma-separated entries "model display [kind...]": the model on the display
# sliced by us alone with plain settings, with dimming alone (a checkerboard to 80 % behind a wall of
# 8 pixels), with the lens correction alone (a barrel distortion of factor 0.5 about the display's
# centre) and with every correction on (both and a contour offset of 0.1 mm), or only the kinds named
# (plain, dimmed, lens, corrections; plain always runs first); the time_ratio column gives each
# against plain, and a last table the time, archive, layer PNG ratios and peak memory. Default: every
# kind for the vase and the blob at 3840 x 2400, plain and every correction at 11520 x 5120, plain
# and dimmed at 15360 x 8640 (the memory of the largest displays); empty skips it), QV_BENCH_RISK
# (comma-separated entries "model display [kind]": sliced by us alone with and without the print-risk
# check, alternately, QV_BENCH_RISK_ROUNDS times each (default 3); kind plain (the default), dimmed (a
# profile dimming solids to 102 of 255, checkerboard, behind a wall of 20 pixels, anti-aliased) or
# lattice (hollowed with the hexagon lattice; with the model "slab", a 130 x 80 mm box
# QV_BENCH_SLAB_MM high, default 60: a tall fine lattice); a last table gives the median wall and CPU
# time of each and their ratios, the median peak memory of each and its ratio, and the most the check
# itself held at once. Default: the vase and the blob at 3840 x 2400 and 11520 x 5120, plain and
# dimmed, and the slab's lattice at both; empty skips it), QV_BENCH_KEEP=1 keeps the sliced archives,
# QV_BENCH_BASELINE (another quorvex-slice, e.g. main's release build): on displays where PrusaSlicer
# is left out and in the corrections rows, every run of ours is followed by the same run of that
# binary, in rows named "baseline" (time_ratio: its wall / ours) and kinds named "<kind>@base".
# An empty QV_BENCH_MODELS skips
# the comparison with PrusaSlicer (which is then not installed).
#
# Both slicers write a packed archive (ours ".quorvex", PrusaSlicer ".sl1"); packing is included in
# the times, and the archive sizes are listed; pack_s is the part of our wall time spent packing
# after the last layer (from quorvex-slice's summary line). Wall time, CPU time and peak memory come from
# /usr/bin/time -v.
set -euo pipefail
cd "$(dirname "$0")/../.."

models="${QV_BENCH_MODELS-gear vase blob bunny}"
extra=time
if [ -n "$models" ]; then extra="prusa-slicer time"; fi
QV_EXTRA_PACKAGES="$extra" scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen bench_slice_area >/dev/null
work="${QV_BENCH_WORK:-$build/bench-slice}"
mkdir -p "$work"
slice="$build/tools/quorvex-slice/quorvex-slice"
baseline="${QV_BENCH_BASELINE:-}"
area="$build/bench/slice/bench_slice_area"
layer_um=50

# PrusaSlicer: a plain layer stack (bench/slice/sla.ini).
cp bench/slice/sla.ini "$work/sla.ini"

displays="${QV_BENCH_DISPLAYS:-2560x1440x50 3840x2400x35 7680x4320x22 11520x5120x19 15360x8640x14}"
peer_max="${QV_BENCH_PEER_MAX_PIXELS:-40000000}"
pair="${QV_BENCH_LAYER_PAIR-vase 3840x2400x35}"
corrections="${QV_BENCH_CORRECTIONS-vase 3840x2400x35,blob 3840x2400x35,vase 11520x5120x19 corrections,blob 11520x5120x19 corrections,vase 15360x8640x14 dimmed,blob 15360x8640x14 dimmed}"
risk="${QV_BENCH_RISK-vase 3840x2400x35,blob 3840x2400x35,vase 11520x5120x19,blob 11520x5120x19,vase 3840x2400x35 dimmed,blob 3840x2400x35 dimmed,vase 11520x5120x19 dimmed,blob 11520x5120x19 dimmed,slab 3840x2400x35 lattice,slab 11520x5120x19 lattice}"
risk_rounds="${QV_BENCH_RISK_ROUNDS:-3}"

. bench/timed.sh
# timed, and pack: the packing seconds quorvex-slice's summary gives ("-" when it gives none).
timed_job() {
  pack=-
  timed "$@" || return 1
  pack=$(sed -n 's/.*(packing \([0-9.]*\) s).*/\1/p' "$1.out")
  pack=${pack:--}
}

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

# The lit-area comparison of the archives given, or (QV_BENCH_AREAS=0) only our layer count, read
# from quorvex-slice's summary line.
compare() {
  if [ "${QV_BENCH_AREAS:-1}" = 0 ]; then
    echo "ours_layers=$(sed -n 's/.*: \([0-9]*\) layers,.*/\1/p' "$work/$m-$d-ours.out") peer_layers=- ours_vs_peer_pct=- ours_vs_exact_pct=- peer_vs_exact_pct=-"
  else
    "$area" "$@"
  fi
}

row() {  # model tris display slicer layers wall peak ratio vs_peer vs_exact cpu archive_bytes pack
  local per rate mb
  per=$(awk -v w="$6" -v l="$5" 'BEGIN {printf "%.1f", (l > 0) ? w * 1000 / l : 0}')
  rate=$(awk -v w="$6" -v l="$5" 'BEGIN {printf "%.1f", (w > 0) ? l / w : 0}')
  mb=$(awk -v b="${12:-0}" 'BEGIN {printf "%.1f", b / 1e6}')
  printf "%-5s %9s  %-17s %-12s %6s %8.2f %8s %7s %9s %9s %8s %10s %10s %13s %14s\n" "$1" "$2" "$3" "$4" "$5" "$6" \
    "${11:--}" "${13:--}" "$per" "$rate" "$7" "$mb" "$8" "$9" "${10}"
}

size_of() { if [ -f "$1" ]; then stat -c %s "$1"; else echo 0; fi; }

echo "# $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# quorvex-slice MODEL -o OUT.quorvex --quiet --width W --height H --pixel-um P --layer-um $layer_um"
echo "# prusa-slicer --loglevel 1 --load sla.ini --printer-technology SLA --display-pixels-x W --display-pixels-y H" \
  "--display-width W*P --display-height H*P --bed-shape 0x0,(W*P)x0,(W*P)x(H*P),0x(H*P)" \
  "--layer-height 0.05 --initial-layer-height 0.05 --export-sla --output OUT.sl1 MODEL   (sla.ini: $work/sla.ini)"
echo "# time ratio = PrusaSlicer wall / ours; areas: median per-layer |difference| / reference, in percent"
printf "%-5s %9s  %-17s %-12s %6s %8s %8s %7s %9s %9s %8s %10s %10s %13s %14s\n" model triangles display slicer layers \
  wall_s cpu_s pack_s ms/layer layers/s peak_MB archive_MB time_ratio area_vs_peer% area_vs_exact%

# Makes the model's STL once (bench/slice/models.sh); sets stl (its path) and n (its triangles).
model() {
  stl=$(QV_BUILD_DIR="$build" QV_BENCH_WORK="$work" bench/slice/models.sh "$1")
  n=$(( ($(stat -c %s "$stl") - 84) / 50 ))
}

for m in $models; do
  model "$m"
  for d in $displays; do
    IFS=x read -r w h p <<<"$d"
    dw=$(awk -v a="$w" -v b="$p" 'BEGIN {printf "%.4f", a * b / 1000}')
    dh=$(awk -v a="$h" -v b="$p" 'BEGIN {printf "%.4f", a * b / 1000}')
    lh=$(awk -v l="$layer_um" 'BEGIN {printf "%.4f", l / 1000}')
    ours="$work/$m-$d.quorvex"
    peer="$work/$m-$d.sl1"
    rm -f "$ours" "$peer"
    ours_ok=1 peer_ok=1
    timed_job "$work/$m-$d-ours" "$slice" "$stl" -o "$ours" --quiet --width "$w" --height "$h" --pixel-um "$p" \
      --layer-um "$layer_um" || ours_ok=0
    ours_wall=$wall ours_peak=$peak ours_cpu=$cpu ours_pack=$pack ours_size=$(size_of "$ours")
    if [ "$peer_max" != 0 ] && [ $((w * h)) -gt "$peer_max" ]; then
      cmp=$(compare "$stl" "$layer_um" "$p" "$ours")
      row "$m" "$n" "$d" quorvex-slice "$(field ours_layers "$cmp")" "$ours_wall" "$ours_peak" - - \
        "$(field ours_vs_exact_pct "$cmp")" "$ours_cpu" "$ours_size" "$ours_pack"
      row "$m" "$n" "$d" prusaslicer skipped 0 - - - -
      if [ "${QV_BENCH_KEEP:-0}" != 1 ]; then rm -f "$ours"; fi
      if [ -n "$baseline" ]; then
        base="$work/$m-$d-base.quorvex"
        rm -f "$base"
        if timed_job "$work/$m-$d-base" "$baseline" "$stl" -o "$base" --quiet --width "$w" --height "$h" --pixel-um "$p" \
          --layer-um "$layer_um"; then
          ratio=$(awk -v a="$wall" -v b="$ours_wall" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "-"}')
          row "$m" "$n" "$d" baseline "$(sed -n 's/.*: \([0-9]*\) layers,.*/\1/p' "$work/$m-$d-base.out")" "$wall" \
            "$peak" "$ratio" - - "$cpu" "$(size_of "$base")" "$pack"
        else
          row "$m" "$n" "$d" baseline failed 0 - - - -
        fi
        rm -f "$base"
      fi
      continue
    fi
    timed_job "$work/$m-$d-peer" prusa-slicer --loglevel 1 --load "$work/sla.ini" --printer-technology SLA \
      --display-pixels-x "$w" --display-pixels-y "$h" --display-width "$dw" --display-height "$dh" \
      --bed-shape "0x0,${dw}x0,${dw}x${dh},0x${dh}" --layer-height "$lh" --initial-layer-height "$lh" \
      --export-sla --output "$peer" "$stl" || peer_ok=0
    peer_wall=$wall peer_peak=$peak peer_cpu=$cpu peer_size=$(size_of "$peer")
    if [ $ours_ok = 0 ]; then
      row "$m" "$n" "$d" quorvex-slice failed 0 - - - -
      continue
    fi
    if [ $peer_ok = 1 ]; then
      cmp=$(compare "$stl" "$layer_um" "$p" "$ours" "$peer")
      ratio=$(awk -v a="$peer_wall" -v b="$ours_wall" 'BEGIN {printf "%.2fx", a / b}')
      row "$m" "$n" "$d" quorvex-slice "$(field ours_layers "$cmp")" "$ours_wall" "$ours_peak" "$ratio" \
        "$(field ours_vs_peer_pct "$cmp")" "$(field ours_vs_exact_pct "$cmp")" "$ours_cpu" "$ours_size" "$ours_pack"
      row "$m" "$n" "$d" prusaslicer "$(field peer_layers "$cmp")" "$peer_wall" "$peer_peak" "" "" \
        "$(field peer_vs_exact_pct "$cmp")" "$peer_cpu" "$peer_size"
    else
      cmp=$(compare "$stl" "$layer_um" "$p" "$ours")
      row "$m" "$n" "$d" quorvex-slice "$(field ours_layers "$cmp")" "$ours_wall" "$ours_peak" - - \
        "$(field ours_vs_exact_pct "$cmp")" "$ours_cpu" "$ours_size" "$ours_pack"
      row "$m" "$n" "$d" prusaslicer failed 0 - - - -
    fi
    if [ "${QV_BENCH_KEEP:-0}" != 1 ]; then rm -f "$ours" "$peer"; fi
  done
done
# The time per layer against the number of layers: one model on one display at 50 and at 12.5 um
# layers (four times the layers), ours only; the display column gets "@<layer um>".
if [ -n "$pair" ]; then
  read -r m d <<<"$pair"
  model "$m"
  IFS=x read -r w h p <<<"$d"
  for lu in 50 12.5; do
    ours="$work/$m-$d-$lu.quorvex"
    rm -f "$ours"
    if timed_job "$work/$m-$d-$lu-ours" "$slice" "$stl" -o "$ours" --quiet --width "$w" --height "$h" --pixel-um "$p" \
      --layer-um "$lu"; then
      layers=$(sed -n 's/.*: \([0-9]*\) layers,.*/\1/p' "$work/$m-$d-$lu-ours.out")
      row "$m" "$n" "$d@$lu" quorvex-slice "$layers" "$wall" "$peak" - - - "$cpu" "$(size_of "$ours")" "$pack"
    else
      row "$m" "$n" "$d@$lu" quorvex-slice failed 0 - - - -
    fi
    if [ "${QV_BENCH_KEEP:-0}" != 1 ]; then rm -f "$ours"; fi
  done
fi
# The price of the corrections: each model on its display, plain, with dimming alone, with the lens
# correction alone and with dimming, offset and lens all on (a machine.json and a profiles.json
# each); the display column gets "@plain", "@dimmed", "@lens" and "@corrections". Layer PNG bytes
# are the sizes of the layer files inside the archive (the preview picture left out).
png_bytes() { unzip -l "$1" | awk '$4 ~ /^[0-9]+\.png$/ {s += $1} END {printf "%d", s}'; }
summary=()
IFS=, read -r -a pairs <<<"$corrections"
for spec in "${pairs[@]}"; do
  read -r m d kinds <<<"$spec"
  [ -n "$m" ] || continue
  kinds="plain ${kinds:-dimmed lens corrections}"
  kinds="${kinds/plain plain/plain}"
  if [ -n "$baseline" ]; then  # each kind by ours, then by the baseline
    both=""
    for kind in $kinds; do both+=" $kind $kind@base"; done
    kinds=$both
  fi
  model "$m"
  IFS=x read -r w h p <<<"$d"
  declare -A plain_wall=() plain_size=() plain_png=()
  for kind in $kinds; do
    barrel=0 offset=0 dimming=0 amount=255 dimwall=0
    run="$slice" who=ours
    if [[ $kind == *@base ]]; then run="$baseline" who=base; fi
    case ${kind%@base} in
      dimmed) dimming=1 amount=204 dimwall=8 ;;
      lens) barrel=0.5 ;;
      corrections) barrel=0.5 offset=0.1 dimming=1 amount=204 dimwall=8 ;;
    esac
    cat >"$work/$kind-machine.json" <<EOF
{"Name": "Bench $d", "ProjectorWidth": $w, "ProjectorHeight": $h, "XYRes": $p, "YRes": $p, "ZAxisHeight": 200000,
 "BarrelFactor": $barrel, "BarrelX": $((w / 2)), "BarrelY": $((h / 2)), "DefaultProfile": 1, "PreviewGenerate": 1,
 "PreviewWidth": 640, "PreviewHeight": 480}
EOF
    cat >"$work/$kind-profiles.json" <<EOF
[{"ProfileID": 1, "Title": "Bench $kind", "Depth": $layer_um, "CureTime": 2.5, "Offset": $offset,
  "FillColor": "#ffffff", "BlankColor": "#000000", "PixelDiming": $dimming, "DimAmount": $amount,
  "DimWall": $dimwall, "DimSkip": 0, "AntiAlias": 0, "IgnoreMask": 1}]
EOF
    ours="$work/$m-$d-$kind.quorvex"
    rm -f "$ours"
    if timed_job "$work/$m-$d-$kind-ours" "$run" "$stl" -o "$ours" --quiet --machine "$work/$kind-machine.json" \
      --profiles "$work/$kind-profiles.json"; then
      layers=$(sed -n 's/.*: \([0-9]*\) layers,.*/\1/p' "$work/$m-$d-$kind-ours.out")
      size=$(size_of "$ours")
      png=$(png_bytes "$ours")
      ratio=-
      if [ "${kind%@base}" = plain ]; then
        plain_wall[$who]=$wall plain_size[$who]=$size plain_png[$who]=$png
      else
        ratio=$(awk -v a="$wall" -v b="${plain_wall[$who]:-0}" 'BEGIN {if (b > 0) printf "%.2fx", a / b; else print "-"}')
      fi
      summary+=("$(awk -v m="$m" -v d="$d" -v k="$kind" -v w="$wall" -v pw="${plain_wall[$who]:-0}" -v s="$size" \
        -v ps="${plain_size[$who]:-0}" -v g="$png" -v pg="${plain_png[$who]:-0}" -v pk="$peak" 'BEGIN {
          printf "%-5s %-17s %-12s %8.2f %8.2fx %9.2fx %9.2fx %11.1f %12.1f %8s", m, d, k, w, (pw > 0 ? w / pw : 0),
            (ps > 0 ? s / ps : 0), (pg > 0 ? g / pg : 0), s / 1e6, g / 1e6, pk }')")
      row "$m" "$n" "$d@$kind" quorvex-slice "$layers" "$wall" "$peak" "$ratio" - - "$cpu" "$size" "$pack"
    else
      row "$m" "$n" "$d@$kind" quorvex-slice failed 0 - - - -
    fi
    if [ "${QV_BENCH_KEEP:-0}" != 1 ]; then rm -f "$ours"; fi
  done
  unset plain_wall plain_size plain_png
done
if [ ${#summary[@]} -gt 0 ]; then
  echo "# corrections against plain, same model and display: wall time, archive bytes, layer PNG bytes; peak memory"
  printf "%-5s %-17s %-12s %8s %9s %10s %10s %11s %12s %8s\n" model display kind wall_s time archive layer_png \
    archive_MB layer_png_MB peak_MB
  printf "%s\n" "${summary[@]}"
fi
# The price of the print-risk check: each pair sliced with the check and without it
# (--no-risk-check), one after the other, risk_rounds times; medians of wall and CPU time. The
# check's own peak (the runs and grid it held at once) comes from its log line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
risk_rows=()
IFS=, read -r -a pairs <<<"$risk"
for spec in "${pairs[@]}"; do
  read -r m d rkind <<<"$spec"
  [ -n "$m" ] || continue
  rkind="${rkind:-plain}"
  model "$m"
  IFS=x read -r w h p <<<"$d"
  setup=(--width "$w" --height "$h" --pixel-um "$p" --layer-um "$layer_um")
  case $rkind in
    dimmed)
      cat >"$work/risk-$d-machine.json" <<EOF
{"Name": "Bench $d", "ProjectorWidth": $w, "ProjectorHeight": $h, "XYRes": $p, "YRes": $p, "ZAxisHeight": 200000,
 "BarrelFactor": 0, "BarrelX": $((w / 2)), "BarrelY": $((h / 2)), "DefaultProfile": 1, "PreviewGenerate": 1,
 "PreviewWidth": 640, "PreviewHeight": 480}
EOF
      cat >"$work/risk-dimmed-profiles.json" <<EOF
[{"ProfileID": 1, "Title": "Bench dimmed", "Depth": $layer_um, "CureTime": 2.5, "Offset": 0,
  "FillColor": "#ffffff", "BlankColor": "#000000", "PixelDiming": 1, "DimAmount": 60,
  "DimWall": 20, "DimSkip": 0, "AntiAlias": 1, "IgnoreMask": 1}]
EOF
      setup=(--machine "$work/risk-$d-machine.json" --profiles "$work/risk-dimmed-profiles.json") ;;
    lattice) setup+=(--hollow lattice) ;;
  esac
  declare -A walls=() cpus=() peaks=()
  held=- waiting=- layers=-
  for ((i = 0; i < risk_rounds; i++)); do
    for kind in with without; do
      flags=(--log)
      if [ $kind = without ]; then flags=(--no-risk-check); fi
      ours="$work/$m-$d-risk-$kind.quorvex"
      rm -f "$ours"
      if ! timed_job "$work/$m-$d-risk-$kind" "$slice" "$stl" -o "$ours" --quiet --no-preview "${setup[@]}" \
        "${flags[@]}"; then
        continue
      fi
      walls[$kind]+="$wall " cpus[$kind]+="$cpu " peaks[$kind]+="$peak "
      if [ $kind = with ]; then
        held=$(sed -n 's/.*Print-risk check: at most \([0-9]*\) KiB.*/\1/p' "$work/$m-$d-risk-$kind.out" | tail -1)
        waiting=$(sed -n 's/.*KiB of runs held at once, at most \([0-9]*\) layers.*/\1/p' \
          "$work/$m-$d-risk-$kind.out" | tail -1)
        layers=$(sed -n 's/.*: \([0-9]*\) layers,.*/\1/p' "$work/$m-$d-risk-$kind.out")
      fi
      rm -f "$ours"
    done
  done
  wm() { tr ' ' '\n' <<<"${walls[$1]:-0}" | grep . | median; }
  cm() { tr ' ' '\n' <<<"${cpus[$1]:-0}" | grep . | median; }
  pm() { tr ' ' '\n' <<<"${peaks[$1]:-0}" | grep . | median; }
  risk_rows+=("$(awk -v m="$m" -v d="$d@$rkind" -v l="$layers" -v w1="$(wm with)" -v w0="$(wm without)" \
    -v c1="$(cm with)" -v c0="$(cm without)" -v p1="$(pm with)" -v p0="$(pm without)" -v k="${held:--}" \
    -v q="${waiting:--}" 'BEGIN {
      printf "%-5s %-25s %6s %8.2f %8.2f %8.3fx %8.2f %8.2f %8.3fx %9s %9s %8.3fx %10s %8s", m, d, l, w1, w0,
        (w0 > 0 ? w1 / w0 : 0), c1, c0, (c0 > 0 ? c1 / c0 : 0), p1, p0, (p0 > 0 ? p1 / p0 : 0), k, q }')")
  unset walls cpus peaks
done
if [ ${#risk_rows[@]} -gt 0 ]; then
  echo "# print-risk check: with and without, medians of $risk_rounds alternating runs each (--no-preview, $layer_um um layers)"
  printf "%-5s %-25s %6s %8s %8s %9s %8s %8s %9s %9s %9s %9s %10s %8s\n" model display@kind layers wall_with \
    wall_w/o wall_ratio cpu_with cpu_w/o cpu_ratio peakMB_w peakMB_w/o peak_ratio check_KiB waiting
  printf "%s\n" "${risk_rows[@]}"
fi
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
