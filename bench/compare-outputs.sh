#!/usr/bin/env bash
# Compares what two release trees write for the same models: the layer files, records and archives
# of the bench/slice models sliced plain, with every correction (checkerboard dimming, contour
# offset, barrel distortion and a grey light mask), hollowed (lattice and shell, with the
# corrections) and as an advanced plate (two models, two resins, through quorvex-agent and
# quorvex-printer-sim on 127.0.0.1). A refactor that changes no output shows no difference.
#
#   bench/compare-outputs.sh OLD_TREE NEW_TREE     e.g. ../i24-base/build/release build/release
#
# Plate folders are compared file by file (byte for byte; plate.json as JSON with CreatedDate left
# out), archives member by member the same way. Exit status 1 when anything differs.
# Environment: QV_COMPARE_MODELS (default "gear vase blob"), QV_COMPARE_DISPLAY (default
# "2560x1440x50": width x height x pixel pitch in microns), QV_COMPARE_WORK (scratch folder, kept;
# default a new folder under /tmp, removed at the end).
set -euo pipefail
old="$(realpath "$1")" new="$(realpath "$2")"
models="${QV_COMPARE_MODELS:-gear vase blob}"
IFS=x read -r w h p <<<"${QV_COMPARE_DISPLAY:-2560x1440x50}"
if [ -n "${QV_COMPARE_WORK:-}" ]; then
  work="$QV_COMPARE_WORK"
  mkdir -p "$work"
else
  work="$(mktemp -d /tmp/qv-compare.XXXXXX)"
  trap 'rm -rf "$work"' EXIT
fi
work="$(realpath "$work")"

# The models, as bench/slice/run.sh makes them (made once, with the new tree's generator).
declare -A kind=([gear]=gear [vase]=vase [blob]=blob)
declare -A tris=([gear]=0 [vase]=100000 [blob]=1000000)
declare -A height=([gear]=0 [vase]=50 [blob]=50)
for m in $models; do
  args=()
  if [ "${tris[$m]}" != 0 ]; then args+=(--triangles "${tris[$m]}"); fi
  if [ "${height[$m]}" != 0 ]; then args+=(--height "${height[$m]}"); fi
  [ -s "$work/$m.stl" ] || "$new/tools/meshgen/quorvex-meshgen" "${kind[$m]}" "$work/$m.stl" "${args[@]}" >/dev/null
done

# A grey light mask of the display's size: a radial fall-off from 255 to 128 (RGBA, every channel alike).
python3 - "$work/mask.png" "$w" "$h" <<'EOF'
import math, struct, sys, zlib
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rows = bytearray()
for y in range(h):
    rows.append(0)
    for x in range(w):
        d = math.hypot(x - w / 2, y - h / 2) / math.hypot(w / 2, h / 2)
        v = int(255 - 127 * d)
        rows += bytes((v, v, v, 255))
def chunk(t, data):
    return struct.pack(">I", len(data)) + t + data + struct.pack(">I", zlib.crc32(t + data))
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))
EOF

# plain: nothing but the contours; corrections: dimming to 80 % behind a wall of 8 pixels, an offset
# of 0.1 mm, barrel 0.5 about the centre and the grey mask (public/plates/mask.png of the working
# folder).
for k in plain corrections; do
  if [ $k = plain ]; then
    barrel=0 offset=0 dimming=0 amount=255 dimwall=0 ignore=1
  else
    barrel=0.5 offset=0.1 dimming=1 amount=204 dimwall=8 ignore=0
  fi
  cat >"$work/$k-machine.json" <<EOF
{"Name": "Compare", "ProjectorWidth": $w, "ProjectorHeight": $h, "XYRes": $p, "YRes": $p, "ZAxisHeight": 200000,
 "BarrelFactor": $barrel, "BarrelX": $((w / 2)), "BarrelY": $((h / 2)), "DefaultProfile": 1, "PreviewGenerate": 1,
 "PreviewWidth": 640, "PreviewHeight": 480}
EOF
  cat >"$work/$k-profiles.json" <<EOF
[{"ProfileID": 1, "Title": "Compare $k", "Depth": 50, "CureTime": 2.5, "Offset": $offset,
  "FillColor": "#ffffff", "BlankColor": "#000000", "PixelDiming": $dimming, "DimAmount": $amount,
  "DimWall": $dimwall, "DimSkip": 0, "AntiAlias": 0, "IgnoreMask": $ignore}]
EOF
done

# Slices every model every way with one tree into $work/<side>/.
slice_all() {
  local side="$1" tree="$2" out="$work/$1"
  rm -rf "$out"
  mkdir -p "$out/public/plates"
  cp "$work/mask.png" "$out/public/plates/mask.png"
  for m in $models; do
    for v in plain corrections lattice shell; do
      local k=corrections extra=()
      case $v in
        plain) k=plain ;;
        lattice) extra=(--hollow lattice) ;;
        shell) extra=(--hollow shell) ;;
      esac
      # A folder for the file-by-file comparison, and an archive of the plain and corrected plates.
      (cd "$out" && "$tree/tools/quorvex-slice/quorvex-slice" "$work/$m.stl" -o "$out/$m-$v" -q \
        --machine "$work/$k-machine.json" --profiles "$work/$k-profiles.json" "${extra[@]}" >/dev/null)
      if [ $v = plain ] || [ $v = corrections ]; then
        (cd "$out" && "$tree/tools/quorvex-slice/quorvex-slice" "$work/$m.stl" -o "$out/$m-$v.quorvex" -q \
          --machine "$work/$k-machine.json" --profiles "$work/$k-profiles.json" >/dev/null)
      fi
    done
  done
  advanced "$side" "$tree"
}

# A free TCP port on 127.0.0.1.
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# An advanced plate of the first two models (gear and vase by default), two resins: the agent
# slices both, combines them by cure time, packs and uploads to the printer simulator.
advanced() {
  local side="$1" tree="$2" out="$work/$1/advanced"
  local first second
  read -r first second _ <<<"$models $models"
  mkdir -p "$out/printer" "$out/agent/tmp"
  cp "$work/corrections-machine.json" "$out/printer/machine.json"
  cp "$work/mask.png" "$out/printer/mask.png"
  cat >"$out/printer/profiles.json" <<EOF
[{"ProfileID": 1, "Title": "Grey", "Depth": 50, "CureTime": 8, "FillColor": "#808080", "BlankColor": "#000000",
  "IgnoreMask": 0},
 {"ProfileID": 2, "Title": "White", "Depth": 50, "CureTime": 12, "FillColor": "#ffffff", "BlankColor": "#000000",
  "PixelDiming": 1, "DimAmount": 204, "DimWall": 8, "IgnoreMask": 0}]
EOF
  local sport aport sim agent
  sport=$(free_port)
  "$tree/tools/printer-sim/quorvex-printer-sim" "$out/printer" --port "$sport" >"$out/sim.out" 2>&1 &
  sim=$!
  aport=$(free_port)
  (cd "$out/agent" && TMPDIR="$out/agent/tmp" exec "$tree/agent/quorvex-agent" "$aport" >agent.out 2>&1) &
  agent=$!
  for _ in $(seq 100); do
    if curl -sf "http://127.0.0.1:$aport/log" >/dev/null && curl -sf "http://127.0.0.1:$sport/plates" >/dev/null; then
      break
    fi
    sleep 0.1
  done
  curl -sf -o "$out/reply" --max-time 900 "http://127.0.0.1:$aport/advanced-slice" \
    --data-urlencode "printer=127.0.0.1:$sport" --data-urlencode count=2 \
    --data-urlencode "stls_1=$work/$first.stl" --data-urlencode profiles_1=1 \
    --data-urlencode "stls_2=$work/$second.stl" --data-urlencode profiles_2=2 \
    --data-urlencode "name=Compare" || echo "advanced plate failed ($side): see $out" >&2
  kill "$agent" "$sim" 2>/dev/null || true
  wait "$agent" "$sim" 2>/dev/null || true
}

slice_all old "$old"
slice_all new "$new"

python3 - "$work/old" "$work/new" <<'EOF'
import json, os, sys, zipfile
old, new = sys.argv[1], sys.argv[2]
# (upload.json: the simulator's note of the upload, with a random boundary and temporary name)
SKIP = {"agent.out", "sim.out", "reply", "upload.json"}

def same(name, a, b):
    if os.path.basename(name) == "plate.json":
        try:
            ja, jb = json.loads(a), json.loads(b)
            ja.pop("CreatedDate", None)
            jb.pop("CreatedDate", None)
            return ja == jb
        except ValueError:
            pass
    return a == b

def members(path):
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            return {n: z.read(n) for n in z.namelist()}
    return None

files = archives = inside = 0
diffs = []
names = set()
for side in (old, new):
    for root, _, fs in os.walk(side):
        for f in fs:
            rel = os.path.relpath(os.path.join(root, f), side)
            if f not in SKIP and "/tmp/" not in rel and not rel.startswith("public/"):
                names.add(rel)
for rel in sorted(names):
    a, b = os.path.join(old, rel), os.path.join(new, rel)
    if not (os.path.exists(a) and os.path.exists(b)):
        diffs.append(rel + ": only in " + ("old" if os.path.exists(a) else "new"))
        continue
    files += 1
    ma, mb = members(a), members(b)
    if ma is not None and mb is not None:
        archives += 1
        if set(ma) != set(mb):
            diffs.append(rel + ": members differ: " + " ".join(sorted(set(ma) ^ set(mb))[:10]))
        for n in sorted(set(ma) & set(mb)):
            inside += 1
            if not same(n, ma[n], mb[n]):
                diffs.append(rel + ":" + n)
        continue
    if not same(rel, open(a, "rb").read(), open(b, "rb").read()):
        diffs.append(rel)
print(f"compared {files} files ({archives} archives, {inside} archive members); {len(diffs)} differ")
for d in diffs[:50]:
    print("  differs:", d)
sys.exit(1 if diffs else 0)
EOF
