#!/usr/bin/env bash
# The main job on the embedded default: installs, builds (release) and generates the sample model (a
# twisted vase, 40 mm tall); starts the printer simulator with the sample printer (3840 x 2400 display
# of 35 um pixels) and the agent, both on free ports of 127.0.0.1, the agent's network.json naming the
# simulator; lists the printers the agent finds (GET /printer-details); has the agent slice the vase
# for that printer with its first profile (POST /slice: settings fetched from the printer, layers
# sliced, archive packed and uploaded) while a progress bar follows GET /slice; then prints what the
# printer received and stops both processes, on success and on failure.
#   scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${QV_BUILD_DIR:-build/release}"
QV_BUILD_DIR="$build" scripts/build.sh release --target quorvex-agent quorvex-printer-sim quorvex-meshgen
root="$(pwd)"
sample="$build/sample"
mkdir -p "$sample"
"$build/tools/meshgen/quorvex-meshgen" vase "$sample/vase.stl"
model="$(cd "$sample" && pwd)/vase.stl"

source scripts/road.sh
qv_begin quorvex-run
run="$qv_work"
fail() {
  echo "run: $*" >&2
  for log in "$run/printer/sim.log" "$run/agent/agent.log"; do
    [ -s "$log" ] && { echo "--- ${log##*/}" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# The printer simulator with the sample printer, and the agent in its own working folder with a
# network.json that names the simulator.
qv_start_printer "$run/printer"
[ -n "$sim_port" ] || fail "the printer simulator did not start"
printer="127.0.0.1:$sim_port"
mkdir -p "$run/agent"
echo "[\"$printer\"]" >"$run/agent/network.json"
qv_start_agent "$run/agent"
[ -n "$agent_port" ] || fail "the agent did not start"
agent="http://127.0.0.1:$agent_port"

# The printers the agent finds, with their profiles.
details="$(curl -sf "$agent/printer-details")" || fail "GET /printer-details failed"
echo "printers: $details"
profile="$(curl -sf "http://$printer/json/db/profiles.json" | tr -d ' \t\n' |
  sed -n 's/^\[{"ProfileID":\([0-9]*\).*/\1/p')"
[ -n "$profile" ] || profile=1

# The slicing request runs in the background; its progress is polled meanwhile.
curl -s -o "$run/slice.reply" -w '%{http_code}' --max-time 3600 \
  --data-urlencode "printer=$printer" --data-urlencode "profile=$profile" \
  --data-urlencode "stl=$model" --data-urlencode "name=Sample vase" \
  "$agent/slice" >"$run/slice.status" &
slice=$!
qv_pids+=("$slice")
width=30
while kill -0 "$slice" 2>/dev/null; do
  p="$(curl -sf "$agent/slice" || true)"
  id="$(sed -n 's/.*"layerID":"\([0-9]*\)".*/\1/p' <<<"$p")"
  count="$(sed -n 's/.*"layerCount":"\([0-9]*\)".*/\1/p' <<<"$p")"
  percent="$(sed -n 's/.*"percentage":"\([0-9]*\)".*/\1/p' <<<"$p")"
  if [ -n "$count" ] && [ "$count" -gt 0 ]; then
    filled=$((percent * width / 100))
    bar="$(printf '%*s' "$filled" '' | tr ' ' '#')$(printf '%*s' $((width - filled)) '' | tr ' ' '.')"
    printf '\r[%s] %s/%s layers (%s%%)' "$bar" "$id" "$count" "$percent" >&2
  fi
  sleep 0.5
done
printf '\r\033[K' >&2
wait "$slice" || true
status="$(cat "$run/slice.status" 2>/dev/null || true)"
[ "$status" = "200" ] || fail "POST /slice answered ${status:-nothing}: $(cat "$run/slice.reply" 2>/dev/null)"

# What the printer received.
plates="$(curl -sf "http://$printer/plates" | tr -d '\n\t')" || fail "the printer lists no plates"
name="$(sed -n 's/.*"Path": *"\([^"]*\)".*/\1/p' <<<"$plates")"
layers="$(sed -n 's/.*"LayersCount": *\([0-9]*\).*/\1/p' <<<"$plates")"
size="$(sed -n 's/.*"Size": *\([0-9]*\), *"Stored".*/\1/p' <<<"$plates")"
valid="$(sed -n 's/.*"Valid": *\([a-z]*\).*/\1/p' <<<"$plates")"
[ "$valid" = "true" ] || fail "the printer refused the plate: $plates"
echo "printer $printer received plate \"$name\": $layers layers, archive of $size bytes"
