# Sourced by the bench scripts (from the top of the tree).
#   timed LOG COMMAND...   runs COMMAND under /usr/bin/time -v, its output in LOG.out and the
#                          measurements in LOG.time; sets wall (s), cpu (user + system, s) and
#                          peak (resident MB). A failing command returns non-zero, its output kept
#                          as LOG.failed (later runs write LOG.out again).
timed() {
  local log="$1"
  shift
  wall=0 cpu=0 peak=0
  if ! /usr/bin/time -v -o "$log.time" "$@" >"$log.out" 2>&1; then
    cp "$log.out" "$log.failed" 2>/dev/null || true
    echo "  failed: $* (see $log.failed)" >&2
    return 1
  fi
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s}' "$log.time")
  cpu=$(awk -F': ' '/User time|System time/ {s += $2} END {printf "%.2f", s}' "$log.time")
  peak=$(awk -F': ' '/Maximum resident set size/ {printf "%.0f", $2 / 1024}' "$log.time")
}
