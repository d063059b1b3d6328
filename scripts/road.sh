# Shared by scripts/run.sh and bench/agent/run.sh (sourced, not run): starts the printer simulator and
# the agent on free ports of 127.0.0.1 and stops everything started, with its work folder, on exit.
# The caller sets `root` (the source tree) and `build` (the build tree, absolute or relative to root).

qv_pids=()
qv_tree() { case "$build" in /*) echo "$build" ;; *) echo "$root/$build" ;; esac; }
qv_work=""

# Ends every process started here and removes the work folder; installed as the EXIT trap.
qv_stop() {
  for pid in "${qv_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$qv_work" ] && rm -rf "$qv_work"
}

# qv_begin PREFIX: a new work folder in $qv_work; stops everything on exit, also on INT and TERM.
qv_begin() {
  qv_work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  trap qv_stop EXIT
  trap 'exit 130' INT TERM
}

# qv_start_printer FOLDER: the simulator on a copy of the sample printer in FOLDER; sets sim_port
# (empty when it did not start). Its output goes to FOLDER/sim.log.
qv_start_printer() {
  cp -r "$root/tools/printer-sim/sample-printer" "$1"
  "$(qv_tree)/tools/printer-sim/quorvex-printer-sim" "$1" --port 0 >"$1/sim.log" 2>&1 &
  qv_pids+=($!)
  sim_port=""
  for _ in $(seq 100); do
    sim_port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$1/sim.log" | head -n 1)"
    [ -n "$sim_port" ] && return 0
    sleep 0.1
  done
}

# qv_start_agent FOLDER: the agent working in FOLDER (its network.json, if any, is read there) on a
# free port, with FOLDER/tmp as its temporary folder (an agent removes what earlier agents left in
# its temporary folder; the machine's own is left alone); sets agent_port and agent_pid (empty when
# it did not start). Its output goes to FOLDER/agent.log. QV_AGENT_BIN names another executable.
qv_start_agent() {
  agent_port="" agent_pid=""
  local port pid bin
  bin="${QV_AGENT_BIN:-$(qv_tree)/agent/quorvex-agent}"
  mkdir -p "$1/tmp"
  for _ in 1 2 3 4 5; do
    port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    (cd "$1" && TMPDIR="$1/tmp" exec "$bin" "$port" >agent.log 2>&1) &
    pid=$!
    for _ in $(seq 100); do
      if curl -sf "http://127.0.0.1:$port/log" >/dev/null 2>&1; then
        agent_port="$port" agent_pid="$pid"
        qv_pids+=("$pid")
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break  # the port was taken meanwhile
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
