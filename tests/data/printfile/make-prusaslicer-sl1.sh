#!/usr/bin/env bash
# Makes prusaslicer-gear.sl1, the fixture the SL1 writer is compared with: our generated gear (10 mm
# across, 1 mm tall) sliced by PrusaSlicer 2.5 (Debian's prusa-slicer, installed here on first use) for
# the Original Prusa SL1's display (PrusaResearch.ini), 50 um layers, no supports or pad, exposure
# 7.5 s, first exposure 35 s. Run from a built tree: QV_BUILD_DIR (default build/release) holds
# quorvex-meshgen.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${QV_BUILD_DIR:-$root/build/release}"
QV_EXTRA_PACKAGES="prusa-slicer" "$root/scripts/install-deps.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tools/meshgen/quorvex-meshgen" gear "$work/gear.stl" --height 1
cat > "$work/sl1.ini" <<'INI'
printer_technology = SLA
printer_model = SL1
printer_variant = default
printer_settings_id = Original Prusa SL1
display_width = 120.96
display_height = 68.04
display_pixels_x = 2560
display_pixels_y = 1440
display_orientation = portrait
display_mirror_x = 1
display_mirror_y = 0
bed_shape = 1.48x1.02,119.48x1.02,119.48x67.02,1.48x67.02
max_print_height = 150
supports_enable = 0
pad_enable = 0
pad_around_object = 0
hollowing_enable = 0
gamma_correction = 1
absolute_correction = 0
elefant_foot_compensation = 0
relative_correction = 1,1
material_correction = 1,1,1
exposure_time = 7.5
initial_exposure_time = 35
faded_layers = 10
layer_height = 0.05
initial_layer_height = 0.05
INI
prusa-slicer --loglevel 1 --load "$work/sl1.ini" --export-sla --output "$work/gear.sl1" "$work/gear.stl" >/dev/null
cp "$work/gear.sl1" "$here/prusaslicer-gear.sl1"
echo "$here/prusaslicer-gear.sl1"
