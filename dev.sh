#!/usr/bin/env bash
# Developer entry point.
#   ./dev.sh test [--busy]   install what is missing, build (sanitizers on) and run
#                   every test; --busy runs them while one CPU hog per core keeps
#                   every core busy (started and stopped here), as on a loaded machine
#   ./dev.sh demo [basics] [pellix_demo args]   install what is missing, build the
#                   demo alone (release, no sanitizers, in build-demo/, configured once;
#                   the build's lines on standard error) and run it as root (sudo):
#                   curl through a port mapped by pellixmap over each link kind, in
#                   network namespaces; `basics` runs the earlier loopback demo instead
#   ./dev.sh tsan [ctest args]   build into build-tsan with ThreadSanitizer and run
#                   the tests (death tests excluded), e.g. ./dev.sh tsan -R CThread
#   ./dev.sh matrix [gtest args]   install what is missing, build both matrices
#                   (sanitizers on, in build/) and run every row of each as root (sudo):
#                   each way a tunnel ends against three readers, then its table; each
#                   local reader against every kind, alone, beside a second fetch and
#                   while the tunnel ends, then its table (the gtest args go to both);
#                   test and tsan run only the rows CI runs (ctest label "matrix" left out)
#   ./dev.sh fuzz [seconds] [target...]   build the fuzz targets with clang and libFuzzer
#                   into build-fuzz and run each for the given seconds (default 30)
#   ./dev.sh bench [loopback|rig|all]   install what every benchmark needs, release
#                   build of the benchmark targets in build-bench and the PTCP benchmark
#                   beside iperf3 (as root, through sudo when needed; bench/ptcp)
#   ./dev.sh bench deps   only install what every benchmark needs; builds and runs nothing
#                   (any other word after bench is refused before anything is installed)
#   ./dev.sh --help (or -h)   this text on standard output
# JOBS (default: the number of cores) sets how many build and test jobs run at once.
set -euo pipefail
cd "$(dirname "$0")"
JOBS="${JOBS:-$(nproc)}"

# Debian packages the build, the tests and the demo need.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev
  libssl-dev openssl libjsoncpp-dev libcurl4-openssl-dev p7zip-full
  qtbase5-dev fonts-dejavu-core
  iproute2 iptables nftables stun-server coturn netcat-openbsd curl socat
)

install_missing() {
  # One query for every package and no process per package: a process each
  # took seconds on a loaded machine.
  local -A installed=()
  local missing=() p status
  while read -r p status; do
    if [ "$status" = "install ok installed" ]; then installed[$p]=1; fi
  done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null)
  for p in "${PACKAGES[@]}"; do
    [ -n "${installed[$p]:-}" ] || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
}

# What `./dev.sh fuzz` adds: clang and its libFuzzer runtime.
FUZZ_PACKAGES=(clang libclang-rt-dev)
# What `./dev.sh bench` adds, for every script under bench/: iperf3 (kernel
# TCP's figures beside ours), socat, tcpdump (the rig's count of each
# sender's burst), strace (bench/tunnel/mapbench.sh) and perf
# (bench/channels/fastpath.sh).
BENCH_PACKAGES=(iperf3 socat tcpdump strace linux-perf)

build() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON
  cmake --build build -j"$JOBS"
}

# The build the demo and the README's commands use: a release build (the
# demo's --socat compares rates) without sanitizers, and only the demo's own
# targets (the README names the others to build there).
build_demo() {
  # Configured once: the build runs the configure again itself when a
  # CMakeLists.txt changed, so an unchanged tree answers at once.
  [ -f build-demo/build.ninja ] || cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_SANITIZE=OFF
  cmake --build build-demo -j"$JOBS" --target halvex_demo pellix_demo
}

# The time limit of every test case, in seconds; ctest applies it to each
# test whatever registered it (the only place it is set).
TEST_TIMEOUT=600

# The ctest label of the tunnel-end matrix's rows that only `matrix` runs
# (tests/e2e/README.md names the rows CI runs).
MATRIX_LABEL=matrix

# One busy loop per core, for `test --busy`; each is stopped by its own pid
# when the script ends, however it ends.
HOG_PIDS=()
stop_cpu_hogs() {
  local pid
  for pid in "${HOG_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${HOG_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  HOG_PIDS=()
}
start_cpu_hogs() {
  local i
  trap stop_cpu_hogs EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  for ((i = 0; i < $(nproc); i++)); do
    ( trap - INT TERM; while :; do :; done ) &
    HOG_PIDS+=($!)
  done
  echo "busy: ${#HOG_PIDS[@]} CPU hogs (pids ${HOG_PIDS[*]})"
}

USAGE="usage: $0 test [--busy] | demo [basics] [ARGS] | tsan [CTEST ARGS] | matrix [GTEST ARGS] | fuzz [SECONDS] [TARGET...] | bench [loopback|rig|all] | bench deps"

case "${1:-}" in
  --help|-h)
    # The commands as the head of this script says them, then the usage line.
    sed -n '2,/^# JOBS/p' "$(basename "$0")" | sed 's/^# \{0,1\}//'
    echo "$USAGE"
    exit 0
    ;;
  test)
    case "${2:-}" in
      "") busy=0 ;;
      --busy) busy=1 ;;
      *) echo "usage: $0 test [--busy]" >&2; exit 2 ;;
    esac
    install_missing
    build
    export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
    [ "$busy" -eq 1 ] && start_cpu_hogs
    ctest --test-dir build --output-on-failure -j"$JOBS" --timeout "$TEST_TIMEOUT" -LE "$MATRIX_LABEL"
    ;;
  tsan)
    install_missing
    cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=OFF -DVX_TSAN=ON
    cmake --build build-tsan -j"$JOBS"
    # Qt's own synchronization is invisible to the sanitizer (Qt frames only).
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/qtsupport/tsan-qt.supp}"
    ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout "$TEST_TIMEOUT" -E DeathTest \
      -LE "$MATRIX_LABEL" "${@:2}"
    ;;
  matrix)
    install_missing
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON
    cmake --build build -j"$JOBS" --target e2e_tunnel_end_matrix_test e2e_reader_matrix_test
    # The namespaces need root: through sudo only when not root already.
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    # Both tables, whatever the first gave; the run fails when either did.
    status=0
    $sudo build/tests/e2e/e2e_tunnel_end_matrix_test "${@:2}" || status=$?
    $sudo build/tests/e2e/e2e_reader_matrix_test "${@:2}" || status=$?
    exit "$status"
    ;;
  fuzz)
    PACKAGES+=("${FUZZ_PACKAGES[@]}")
    install_missing
    FUZZ_BUILD_JOBS="${FUZZ_BUILD_JOBS:-$JOBS}" exec fuzz/run.sh "${@:2}"
    ;;
  bench)
    # The part is checked before anything is installed or built: no word
    # means all, an empty word or a second word is refused like any other.
    part="${2-all}"
    case "$part" in
      deps|loopback|rig|all) ;;
      *) echo "$0: bench ${part:-\"\"}: unknown part" >&2; echo "usage: $0 bench [loopback|rig|all] | bench deps" >&2; exit 2 ;;
    esac
    if [ $# -gt 2 ]; then
      echo "$0: bench ${part} ${3}: unexpected word" >&2; echo "usage: $0 bench [loopback|rig|all] | bench deps" >&2; exit 2
    fi
    PACKAGES+=("${BENCH_PACKAGES[@]}")
    install_missing
    if [ "$part" = deps ]; then exit 0; fi
    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_SANITIZE=OFF
    cmake --build build-bench -j"$JOBS" --target ptcp_channel_check
    # The namespaces need root: through sudo only when not root already.
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    exec $sudo bench/ptcp/run.sh "$part" build-bench
    ;;
  demo)
    # The build's lines are no result: standard output carries the demo's alone.
    install_missing >&2
    build_demo >&2
    [ "${2:-}" = basics ] && exec build-demo/tools/demo/halvex_demo "${@:3}"
    # The namespaces need root.
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    exec $sudo build-demo/tools/demo/pellix_demo "${@:2}"
    ;;
  *)
    # Name what was given, as other tools do; no word at all is a usage error too.
    [ -n "${1:-}" ] && echo "$0: ${1}: unknown command" >&2
    echo "$USAGE" >&2
    exit 2
    ;;
esac
