#!/usr/bin/env bash
# How the whole job scales with cores, side by side: each model on each display sliced into a
# ".quorvex" archive by quorvex-slice on all cores and pinned to two (taskset), by a baseline build
# (QV_BENCH_BASELINE) and by PrusaSlicer's SLA export, the runs of one round alternating, several
# rounds; medians of wall time, CPU time and the largest peak memory. Then per model and display:
# the 2-core wall over the all-core wall of each slicer, PrusaSlicer's wall over ours on each, ours
# against the baseline, and the volumes (ours, PrusaSlicer's, the exact model's) from the first round
# where PrusaSlicer runs.
#
#   bench/slice/scaling.sh
#
# Environment: QV_BUILD_DIR (default build/release), QV_BENCH_WORK (default <build>/bench-slice),
# QV_BENCH_MODELS (default "vase blob bunny", see models.sh), QV_BENCH_DISPLAYS (default
# "3840x2400x35 11520x5120x19"), QV_BENCH_CPUS (taskset CPU lists, "all" unpinned; default "0,1 all"),
# QV_BENCH_ROUNDS (default 3), QV_BENCH_BASELINE (another quorvex-slice), QV_BENCH_PEER (default 1:
# PrusaSlicer on displays up to QV_BENCH_PEER_MAX_PIXELS, default 40000000; 0 leaves it out),
# QV_BENCH_PEER_ROUNDS (default 1: PrusaSlicer takes seconds per run), QV_BENCH_LAYER_UM (default 50).
set -euo pipefail
cd "$(dirname "$0")/../.."
peer_on="${QV_BENCH_PEER:-1}"
extra=time
if [ "$peer_on" != 0 ]; then extra="prusa-slicer time"; fi
QV_EXTRA_PACKAGES="$extra" scripts/install-deps.sh >/dev/null
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen bench_slice_area >/dev/null
work="${QV_BENCH_WORK:-$build/bench-slice}"
mkdir -p "$work"
ours="$build/tools/quorvex-slice/quorvex-slice"
base="${QV_BENCH_BASELINE:-}"
area="$build/bench/slice/bench_slice_area"
models="${QV_BENCH_MODELS-vase blob bunny}"
displays="${QV_BENCH_DISPLAYS:-3840x2400x35 11520x5120x19}"
cpus_list="${QV_BENCH_CPUS:-0,1 all}"
rounds="${QV_BENCH_ROUNDS:-3}"
peer_rounds="${QV_BENCH_PEER_ROUNDS:-1}"
peer_max="${QV_BENCH_PEER_MAX_PIXELS:-40000000}"
lu="${QV_BENCH_LAYER_UM:-50}"
lh=$(awk -v l="$lu" 'BEGIN {printf "%.4f", l / 1000}')
cp bench/slice/sla.ini "$work/sla.ini"

. bench/timed.sh
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
largest() { tr ' ' '\n' | grep . | sort -g | tail -1; }
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo "# $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GB", $2 / 1048576}' /proc/meminfo); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# ours: quorvex-slice MODEL -o OUT.quorvex --quiet --width W --height H --pixel-um P --layer-um $lu"
echo "# peer: prusa-slicer --load sla.ini --export-sla (as bench/slice/run.sh); pinned runs: taskset -c CPUS"
declare -A W C P
summary=()
for m in $models; do
  stl=$(QV_BUILD_DIR="$build" QV_BENCH_WORK="$work" bench/slice/models.sh "$m")
  for d in $displays; do
    IFS=x read -r w h p <<<"$d"
    dw=$(awk -v a="$w" -v b="$p" 'BEGIN {printf "%.4f", a * b / 1000}')
    dh=$(awk -v a="$h" -v b="$p" 'BEGIN {printf "%.4f", a * b / 1000}')
    slicers="ours"
    if [ -n "$base" ]; then slicers+=" base"; fi
    peer_here=0
    if [ "$peer_on" != 0 ] && { [ "$peer_max" = 0 ] || [ $((w * h)) -le "$peer_max" ]; }; then peer_here=1; fi
    volumes=""
    for ((r = 0; r < rounds; r++)); do
      for c in $cpus_list; do
        pin=()
        if [ "$c" != all ]; then pin=(taskset -c "$c"); fi
        run_slicers=$slicers
        if [ $peer_here = 1 ] && [ "$r" -lt "$peer_rounds" ]; then run_slicers+=" peer"; fi
        for s in $run_slicers; do
          out="$work/scaling-$m-$d-$s"
          rm -f "$out.quorvex" "$out.sl1"
          case $s in
            ours | base)
              bin=$ours
              if [ $s = base ]; then bin=$base; fi
              timed "$out" "${pin[@]}" "$bin" "$stl" -o "$out.quorvex" --quiet --width "$w" --height "$h" \
                --pixel-um "$p" --layer-um "$lu" || continue
              ;;
            peer)
              timed "$out" "${pin[@]}" prusa-slicer --loglevel 1 --load "$work/sla.ini" --printer-technology SLA \
                --display-pixels-x "$w" --display-pixels-y "$h" --display-width "$dw" --display-height "$dh" \
                --bed-shape "0x0,${dw}x0,${dw}x${dh},0x${dh}" --layer-height "$lh" --initial-layer-height "$lh" \
                --export-sla --output "$out.sl1" "$stl" || continue
              ;;
          esac
          W[$m,$d,$s,$c]+="$wall " C[$m,$d,$s,$c]+="$cpu " P[$m,$d,$s,$c]+="$peak "
          printf "%-9s %-17s %-5s %-4s round %d: %7.2f s wall %7.2f s cpu %6s MB\n" "$m" "$d" "$s" "$c" "$r" "$wall" "$cpu" "$peak"
        done
        # Volumes once, from the archives of the first round on the first CPU list.
        if [ $peer_here = 1 ] && [ "$r" = 0 ] && [ -z "$volumes" ] && [ -f "$work/scaling-$m-$d-ours.quorvex" ]; then
          peer_file=()
          if [ -f "$work/scaling-$m-$d-peer.sl1" ]; then peer_file=("$work/scaling-$m-$d-peer.sl1"); fi
          volumes=$("$area" "$stl" "$lu" "$p" "$work/scaling-$m-$d-ours.quorvex" "${peer_file[@]}" || true)
        fi
      done
    done
    rm -f "$work"/scaling-"$m"-"$d"-*.quorvex "$work"/scaling-"$m"-"$d"-*.sl1
    for s in ours base peer; do
      for c in $cpus_list; do
        [ -n "${W[$m,$d,$s,$c]:-}" ] || continue
        summary+=("$(printf "%-9s %-17s %-5s %-5s %3d %8.2f %8.2f %8s" "$m" "$d" "$s" "$c" \
          "$(wc -w <<<"${W[$m,$d,$s,$c]}")" "$(median <<<"${W[$m,$d,$s,$c]}")" "$(median <<<"${C[$m,$d,$s,$c]}")" \
          "$(largest <<<"${P[$m,$d,$s,$c]}")")")
      done
    done
    if [ -n "$volumes" ]; then summary+=("#   volumes: ours $(field ours_ml "$volumes") ml, PrusaSlicer $(field peer_ml "$volumes") ml, exact $(field exact_ml "$volumes") ml; ours vs PrusaSlicer $(field ours_vs_peer_volume_pct "$volumes") %"); fi
  done
done
echo "# medians over the rounds; peak = the largest of the rounds"
printf "%-9s %-17s %-5s %-5s %3s %8s %8s %8s\n" model display who cpus n wall_s cpu_s peak_MB
printf "%s\n" "${summary[@]}"
echo "# ratios of median wall times: scaling = pinned / all cores (first and last CPU lists); peer/ours; base/ours"
first_c=$(awk '{print $1}' <<<"$cpus_list") last_c=$(awk '{print $NF}' <<<"$cpus_list")
for m in $models; do
  for d in $displays; do
    line="$(printf "%-9s %-17s" "$m" "$d")"
    for s in ours base peer; do
      a=${W[$m,$d,$s,$first_c]:-} b=${W[$m,$d,$s,$last_c]:-}
      [ -n "$a" ] && [ -n "$b" ] || continue
      line+=" $s scaling $(awk -v x="$(median <<<"$a")" -v y="$(median <<<"$b")" 'BEGIN {printf "%.2fx", (y > 0 ? x / y : 0)}')"
    done
    for c in $cpus_list; do
      o=${W[$m,$d,ours,$c]:-}
      [ -n "$o" ] || continue
      for s in peer base; do
        x=${W[$m,$d,$s,$c]:-}
        [ -n "$x" ] || continue
        line+=" | $s/ours@$c $(awk -v x="$(median <<<"$x")" -v y="$(median <<<"$o")" 'BEGIN {printf "%.2fx", (y > 0 ? x / y : 0)}')"
      done
    done
    echo "$line"
  done
done
echo "# load after: $(cut -d' ' -f1-3 /proc/loadavg)"
