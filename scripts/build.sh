#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   → build/release (optimised; the agent, tools and benchmarks; installs
#                                into /usr, as the Debian package of scripts/package.sh does)
#   scripts/build.sh asan      → build/asan (tests under AddressSanitizer + UndefinedBehaviorSanitizer)
# Extra arguments are passed to the build (e.g. --target test_mlog). QV_BUILD_DIR overrides the tree.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
shift || true
case "$kind" in
  release) dir=build/release; flags=(-DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE=OFF -DQV_BUILD_TESTS=OFF
                                       -DCMAKE_INSTALL_PREFIX=/usr) ;;
  asan) dir=build/asan; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE=ON -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh release|asan [build args]" >&2; exit 2 ;;
esac
dir="${QV_BUILD_DIR:-$dir}"  # helpers and CI may keep separate trees
cmake -S . -B "$dir" -G Ninja -DQV_WERROR=ON "${flags[@]}" >/dev/null
jobs="${QV_JOBS:-$(nproc)}"
cmake --build "$dir" -j "$jobs" "$@"
