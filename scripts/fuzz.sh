#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz and runs each one for SECONDS (default 600) on its seed corpus in fuzz/corpus/<target>;
# SECONDS 0 only builds them.
#   scripts/fuzz.sh [SECONDS] [TARGET...]      targets: fuzz_stl fuzz_obj fuzz_png fuzz_loadpix
#                                                        fuzz_json fuzz_form (default: all)
# New interesting inputs collect in build/fuzz/corpus/<target>; a crashing input is written to
# build/fuzz/crashes/ and makes the script fail (add it to fuzz/corpus/<target> once it is fixed).
# Each run's last lines, with the number of inputs executed, are in build/fuzz/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_stl fuzz_obj fuzz_png fuzz_loadpix fuzz_json fuzz_form)
fi
dir="${QV_FUZZ_DIR:-build/fuzz}"
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
  -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_BUILD_PLUGINS=OFF >/dev/null
cmake --build "$dir" -j "${QV_JOBS:-$(nproc)}" --target "${targets[@]}"
if [ "$seconds" = 0 ]; then exit 0; fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
mkdir -p "$dir/crashes"
for t in "${targets[@]}"; do
  mkdir -p "$dir/corpus/$t"
  echo "fuzz: $t for ${seconds} s"
  if ! "$dir/fuzz/$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$dir/crashes/$t-" "$dir/corpus/$t" "fuzz/corpus/$t" \
      >"$dir/$t.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$dir/$t.log"
  fi
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$dir/$t.log" | tail -n 2 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $dir/crashes)" >&2
  exit 1
fi
echo "fuzz: all targets ran clean"
