#!/usr/bin/env bash
# The benchmark models, made once into the work folder; prints the STL's path.
#
#   bench/slice/models.sh MODEL
#
# gear, vase (100,000 triangles, 50 mm), blob (1,000,000 triangles, 50 mm) and slab (a 130 x 80 mm
# box, QV_BENCH_SLAB_MM high, default 60) come from quorvex-meshgen. bunny is a real scanned shape: the bunny that Debian's prusa-slicer package ships
# (/usr/share/PrusaSlicer/shapes/bunny.stl, installed with it; the benchmark's peer), scaled to
# 70 mm high and moved to the origin. platefill fills a 15360 x 8640 display of 14 um pixels
# (215 x 121 mm) as a layout would: 6 x 3 vases of 20,000 triangles, 50 mm high, side by side in one
# STL. Environment: QV_BUILD_DIR (default build/release), QV_BENCH_WORK
# (default <build tree>/bench-slice).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${QV_BUILD_DIR:-build/release}"
work="${QV_BENCH_WORK:-$build/bench-slice}"
mkdir -p "$work"
m="$1"
stl="$work/$m.stl"
if [ -s "$stl" ]; then
  echo "$stl"
  exit
fi
meshgen="$build/tools/meshgen/quorvex-meshgen"
case "$m" in
  gear) "$meshgen" gear "$stl" >/dev/null ;;
  vase) "$meshgen" vase "$stl" --triangles 100000 --height 50 >/dev/null ;;
  blob) "$meshgen" blob "$stl" --triangles 1000000 --height 50 >/dev/null ;;
  slab) "$meshgen" slab "$stl" --height "${QV_BENCH_SLAB_MM:-60}" >/dev/null ;;
  bunny)
    source=/usr/share/PrusaSlicer/shapes/bunny.stl
    if [ ! -f "$source" ]; then QV_EXTRA_PACKAGES=prusa-slicer scripts/install-deps.sh >&2; fi
    # Binary STL: each vertex scaled by 70 / height about the model's lowest corner.
    perl -e '
      open(my $f, "<:raw", $ARGV[0]) or die "$ARGV[0]: $!"; local $/; my $d = <$f>;
      my $n = unpack("V", substr($d, 80, 4));
      die "$ARGV[0]: not a binary STL\n" unless length($d) == 84 + 50 * $n;
      my @lo = (1e30) x 3; my @hi = (-1e30) x 3;
      for my $i (0 .. $n - 1) {
        my @v = unpack("f<12", substr($d, 84 + 50 * $i, 48));
        for my $j (1 .. 3) { for my $k (0 .. 2) { my $c = $v[3 * $j + $k];
          $lo[$k] = $c if $c < $lo[$k]; $hi[$k] = $c if $c > $hi[$k]; } }
      }
      my $s = $ARGV[2] / ($hi[2] - $lo[2]); my $o = substr($d, 0, 84);
      for my $i (0 .. $n - 1) {
        my @v = unpack("f<12", substr($d, 84 + 50 * $i, 48));
        for my $j (1 .. 3) { for my $k (0 .. 2) { $v[3 * $j + $k] = ($v[3 * $j + $k] - $lo[$k]) * $s; } }
        $o .= pack("f<12", @v) . substr($d, 84 + 50 * $i + 48, 2);
      }
      open(my $g, ">:raw", $ARGV[1]) or die "$ARGV[1]: $!"; print $g $o;' "$source" "$stl.part" 70
    mv "$stl.part" "$stl"
    ;;
  platefill)
    "$meshgen" vase "$stl.vase" --triangles 20000 --height 50 >/dev/null
    # Binary STL: the vase copied onto a 6 x 3 grid, 35.5 mm apart across and 39 mm down.
    perl -e '
      open(my $f, "<:raw", $ARGV[0]) or die "$ARGV[0]: $!"; local $/; my $d = <$f>;
      my $n = unpack("V", substr($d, 80, 4)); my $body = "";
      for my $gx (0 .. 5) { for my $gy (0 .. 2) {
        for my $i (0 .. $n - 1) {
          my @v = unpack("f<12", substr($d, 84 + 50 * $i, 48));
          for my $j (1 .. 3) { $v[3 * $j] += 35.5 * $gx; $v[3 * $j + 1] += 39 * $gy; }
          $body .= pack("f<12", @v) . substr($d, 84 + 50 * $i + 48, 2);
        }
      } }
      open(my $g, ">:raw", $ARGV[1]) or die "$ARGV[1]: $!";
      print $g substr($d, 0, 80), pack("V", 18 * $n), $body;' "$stl.vase" "$stl.part"
    rm -f "$stl.vase"
    mv "$stl.part" "$stl"
    ;;
  *) echo "bench/slice/models.sh: unknown model $m (gear, vase, blob, slab, bunny, platefill)" >&2; exit 2 ;;
esac
echo "$stl"
