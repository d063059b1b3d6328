#!/usr/bin/env bash
# The main job on built-in defaults: installs, builds (release), generates the sample model (a
# twisted vase, 40 mm tall) and slices it with quorvex-slice for a 3840 x 2400 display of 35 um
# pixels in 50 um layers into a .quorvex plate archive, then prints the summary line.
#   scripts/run.sh [OUT.quorvex]      (default build/release/sample/vase.quorvex)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-slice quorvex-meshgen
sample="$build/sample"
mkdir -p "$sample"
"$build/tools/meshgen/quorvex-meshgen" vase "$sample/vase.stl"
"$build/tools/quorvex-slice/quorvex-slice" "$sample/vase.stl" -o "${1:-$sample/vase.quorvex}"
