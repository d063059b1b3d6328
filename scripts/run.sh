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

run="$(mktemp -d "${TMPDIR:-/tmp}/quorvex-run.XXXXXX")"
pids=()
stop() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap stop EXIT
trap 'exit 130' INT TERM
fail() {
  echo "run: $*" >&2
  for log in "$run/printer/sim.log" "$run/agent/agent.log"; do
    [ -s "$log" ] && { echo "--- ${log##*/}" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}

# The printer simulator on a free port; its first line names the port.
cp -r tools/printer-sim/sample-printer "$run/printer"
"$root/$build/tools/printer-sim/quorvex-printer-sim" "$run/printer" --port 0 >"$run/printer/sim.log" 2>&1 &
pids+=($!)
sim_port=""
for _ in $(seq 100); do
  sim_port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$run/printer/sim.log" | head -n 1)"
  [ -n "$sim_port" ] && break
  sleep 0.1
done
[ -n "$sim_port" ] || fail "the printer simulator did not start"
printer="127.0.0.1:$sim_port"

# The agent, in its own working folder with a network.json that names the simulator.
mkdir -p "$run/agent"
echo "[\"$printer\"]" >"$run/agent/network.json"
agent_port=""
for _ in 1 2 3 4 5; do
  port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  (cd "$run/agent" && exec "$root/$build/agent/quorvex-agent" "$port" >agent.log 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    if curl -sf "http://127.0.0.1:$port/log" >/dev/null 2>&1; then
      agent_port="$port"
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$agent_port" ]; then
    pids+=("$pid")
    break
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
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
pids+=("$slice")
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
