#!/usr/bin/env bash
# Builds every fuzz target with clang and libFuzzer (ASan + UBSan) in
# build-fuzz/ and runs each for SECONDS on a copy of its corpus, so the
# corpus in the tree stays small and hand-written. A crash, time-out, leak or
# broken property is saved to fuzz/<target>/crashes/ and fails the run.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     (./dev.sh fuzz installs clang first)
#
# FUZZ_JOBS     targets run at the same time (default 1)
# FUZZ_FLAGS    extra libFuzzer flags, e.g. "-max_len=4096"
# FUZZ_BUILD_JOBS  build parallelism (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
[ $# -gt 0 ] && shift
jobs="${FUZZ_JOBS:-1}"
build=build-fuzz

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DVX_LIBFUZZER=ON -DVX_SANITIZE=OFF -DVX_TSAN=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target vx_fuzz_all

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in fuzz/*/; do
    [ -f "$dir/CMakeLists.txt" ] && targets+=("$(basename "$dir")")
  done
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Runs one target; its summary line goes to <work>/summary.
run_one() {
  local target="$1" exe="$build/fuzz/$1/fuzz_$1" work="$build/runs/$1"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  if [ ! -x "$exe" ]; then
    echo "$target: not built" >"$work/summary"
    return 1
  fi
  cp -r "fuzz/$target/corpus/." "$work/corpus/" 2>/dev/null || true
  local inputs=("$work/corpus")
  [ -d "fuzz/$target/crashes" ] && inputs+=("fuzz/$target/crashes")
  local extra=()
  [ -f "fuzz/$target/dict" ] && extra+=("-dict=fuzz/$target/dict")
  local rc=0
  # shellcheck disable=SC2086
  timeout $((seconds + 300)) "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${extra[@]}" ${FUZZ_FLAGS:-} \
    "${inputs[@]}" >"$work/log" 2>&1 || rc=$?
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  cov=$(grep -E '^#[0-9]+.*cov: ' "$work/log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+' || true)
  local found
  found=$(find "$work/artifacts" -type f | wc -l)
  if [ "$found" -gt 0 ]; then
    mkdir -p "fuzz/$target/crashes"
    cp "$work/artifacts/"* "fuzz/$target/crashes/"
  fi
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    echo "$target: FAILED (exit $rc, $found finding(s) saved to fuzz/$target/crashes/, log $work/log)" >"$work/summary"
    return 1
  fi
  echo "$target: ${execs:-?} executions, ${cov:-no coverage line}" >"$work/summary"
}

echo "fuzzing ${#targets[@]} target(s) for ${seconds}s each, $jobs at a time"
failed=0
running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

for target in "${targets[@]}"; do
  cat "$build/runs/$target/summary" 2>/dev/null || echo "$target: no summary"
done
exit "$failed"
