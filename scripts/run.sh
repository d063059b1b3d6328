#!/usr/bin/env bash
# The main job on built-in defaults: installs, builds, starts quorvex-agent on a free loopback port,
# shows that it answers, and stops it again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release --target quorvex-agent
port="${QV_PORT:-18383}"
build/release/agent/quorvex-agent "$port" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do
  if curl -fsS "http://127.0.0.1:$port/log" >/dev/null 2>&1; then break; fi
  sleep 0.1
done
echo "GET /slice → $(curl -fsS "http://127.0.0.1:$port/slice")"
curl -fsS "http://127.0.0.1:$port/terminate" >/dev/null 2>&1 || true
wait $pid && echo "quorvex-agent answered on 127.0.0.1:$port and stopped cleanly"
