# Summarises a stage timeline written by quorvex-slice --trace (tab-separated: stage, layer, thread,
# start_us, end_us, under a header line). Spans of one thread may nest; the innermost is the stage
# the thread is in, and a stage named "wait…" is a thread waiting, not working.
#
# Prints, for the job's wall span (first start to last end):
#  - how long 0, 1, 2, … threads were at work at once, and the mean;
#  - per stage: spans, busy time (the thread in that stage as its innermost one), and the time it was
#    the only work going on ("serial");
#  - the stretches of the wall span during which at most one thread worked, longest first, with the
#    stage that ran then.
# Usage: awk -f timeline.awk TRACE
BEGIN { FS = "\t"; OFS = "\t" }
NR == 1 { next }
{
  n++
  st[n] = $1; th[n] = $3; t0[n] = $4 + 0; t1[n] = $5 + 0
  if (n == 1 || t0[n] < first) first = t0[n]
  if (t1[n] > last) last = t1[n]
  spans[$1]++
  # Boundaries: "time kind index" with ends (kind 0) before starts (kind 1) at the same time.
  printf "%.3f 1 %d\n", t0[n], n > tmp
  printf "%.3f 0 %d\n", t1[n], n > tmp
}
END {
  close(tmp)
  cmd = "sort -k1,1g -k2,2n -k3,3n " tmp
  busy = 0; prev = first; serialStart = -1
  while ((cmd | getline line) > 0) {
    split(line, f, " ")
    t = f[1] + 0; kind = f[2]; i = f[3] + 0
    dt = t - prev
    if (dt > 0) {
      hist[busy] += dt
      for (k in depth) if (depth[k] > 0 && !waiting(top[k, depth[k]])) self[top[k, depth[k]]] += dt
      if (busy == 1) for (k in depth) if (depth[k] > 0 && !waiting(top[k, depth[k]])) { serial[top[k, depth[k]]] += dt; run[top[k, depth[k]]] += dt }
      if (busy == 0) { serial["(nothing traced)"] += dt; run["(nothing traced)"] += dt }
    }
    prev = t
    was = busy
    k = th[i]
    if (kind == 1) { depth[k]++; top[k, depth[k]] = st[i] }
    else if (depth[k] > 0) { depth[k]-- }
    busy = 0
    for (k2 in depth) if (depth[k2] > 0 && !waiting(top[k2, depth[k2]])) busy++
    # Stretches of at most one working thread.
    if (busy <= 1 && serialStart < 0) { serialStart = t; delete run }
    if (busy > 1 && serialStart >= 0) { stretch(serialStart, t); serialStart = -1 }
  }
  close(cmd)
  if (serialStart >= 0) stretch(serialStart, last)
  system("rm -f " tmp)
  wall = last - first
  printf "# wall span %.1f ms (%d spans)\n", wall / 1000, n
  total = 0; mean = 0
  for (b in hist) { total += hist[b]; mean += b * hist[b] }
  printf "# threads at work at once: mean %.2f\n", (total > 0 ? mean / total : 0)
  printf "%-8s %10s %7s\n", "working", "ms", "share"
  for (b = 0; b <= 64; b++) if (b in hist) printf "%-8d %10.1f %6.1f%%\n", b, hist[b] / 1000, 100 * hist[b] / wall
  printf "# stages: busy = time as a thread's innermost stage; serial = while no other thread worked\n"
  printf "%-22s %7s %10s %10s %7s\n", "stage", "spans", "busy_ms", "serial_ms", "serial%"
  for (s in spans) order[s] = self[s] + 0
  m = 0
  for (s in order) names[++m] = s
  for (a = 1; a <= m; a++) for (b = a + 1; b <= m; b++) if (order[names[b]] > order[names[a]]) { x = names[a]; names[a] = names[b]; names[b] = x }
  for (a = 1; a <= m; a++) {
    s = names[a]
    if (waiting(s)) continue
    printf "%-22s %7d %10.1f %10.1f %6.1f%%\n", s, spans[s], self[s] / 1000, serial[s] / 1000, 100 * serial[s] / wall
  }
  if ("(nothing traced)" in serial)
    printf "%-22s %7s %10s %10.1f %6.1f%%\n", "(nothing traced)", "-", "-", serial["(nothing traced)"] / 1000, 100 * serial["(nothing traced)"] / wall
  printf "# waiting (a thread idle in a named wait)\n"
  for (a = 1; a <= m; a++) if (waiting(names[a])) printf "%-22s %7d\n", names[a], spans[names[a]]
  printf "# longest stretches of at most one working thread (ms from the start: length, what ran)\n"
  ns = 0
  for (j in slen) ns++
  for (shown = 0; shown < 8 && ns > 0; shown++) {
    best = ""
    for (j in slen) if (best == "" || slen[j] > slen[best]) best = j
    if (best == "" || slen[best] < 1000) break
    printf "%8.1f  %7.1f ms  %s\n", (sat[best] - first) / 1000, slen[best] / 1000, swhat[best]
    delete slen[best]
  }
}
function waiting(s) { return s ~ /^wait/ }
function stretch(a, b,   what, s) {
  what = ""
  for (s in run) if (run[s] >= 500) what = what (what == "" ? "" : ", ") sprintf("%s %.1f", s, run[s] / 1000)
  ++nstretch
  slen[nstretch] = b - a; sat[nstretch] = a; swhat[nstretch] = what
}
