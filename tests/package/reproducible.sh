#!/usr/bin/env bash
# Are the Debian packages reproducible? Builds them three times with scripts/package.sh from fresh
# clones of the committed tree and compares every package byte for byte (cmp) with the first build's:
#   1. a clone in build/deb-repro/first
#   2. the same clone again, with the compiler cache off (every object compiled anew)
#   3. a clone in another folder (build/deb-repro/second-folder-elsewhere: another path, of another
#      length, for the binaries' debug information and build IDs), in another time zone and umask
# diffoscope, when it is installed, shows what differs. Takes three package builds.
#   tests/package/reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
base="$(pwd)/build/deb-repro"
rm -rf "$base"
mkdir -p "$base"
build() {
  local name="$1" clone="$2"
  shift 2
  [ -d "$clone" ] || git clone --quiet "$(pwd)" "$clone"
  echo "reproducible: building $name in $clone" >&2
  env "$@" QV_PACKAGE_DIR="$base/$name" "$clone/scripts/package.sh" >/dev/null
}
build first "$base/first-src"
build again "$base/first-src" CCACHE_DISABLE=1
(umask 002 && build second-folder-elsewhere "$base/second-folder-elsewhere-src" TZ=Asia/Tokyo)

status=0
for other in again second-folder-elsewhere; do
  for f in "$base"/first/*.deb "$base"/first/*.dsc "$base"/first/*.tar.xz; do
    g="$base/$other/$(basename "$f")"
    if cmp -s "$f" "$g"; then
      echo "same: $(basename "$f") ($other)"
    else
      echo "DIFFERENT: $(basename "$f") ($other)"
      status=1
      if command -v diffoscope >/dev/null; then diffoscope "$f" "$g" | head -n 60 || true; fi
    fi
  done
done
[ "$status" = 0 ] && echo "reproducible: every package byte-identical in all three builds"
exit "$status"
