#!/usr/bin/env bash
# The ended-tunnel row (e2e_ended_tunnel_test) read by curl --limit-rate 20K,
# RUNS times over PTCP and RUNS times over nolt, one run at a time, each
# bounded (15 minutes). A run passes when curl got the whole file with a FIN
# or a reset the library made for a reader that took nothing; curl 28 (300 s
# without a FIN or a reset) is the held-open case. While a run goes, the
# client namespace's TCP sockets (ss -tanpio) are written every 2 s to the
# run's own file, and a failing run keeps its lab (E2E_KEEP) and that file.
#
#   tests/e2e/held_open.sh [BUILD_DIR] [RUNS] [OUT_DIR]   (root; defaults: build 20 /tmp/held-open)
set -uo pipefail
build="${1:-build}"
runs="${2:-20}"
out="${3:-/tmp/held-open}"
test="$build/tests/e2e/e2e_ended_tunnel_test"
case "$runs" in ''|*[!0-9]*) echo "$0: $runs: not a number of runs" >&2; exit 2 ;; esac
[ -x "$test" ] || { echo "$0: $test: not built" >&2; exit 2; }
mkdir -p "$out" || exit 2

sample_sockets() {  # $1 the test's pid, $2 the file; until the test ends, which it
  local ns end=$((SECONDS + 900))  # ends after 15 minutes, far past curl's 300 s without a byte
  while kill -0 "$1" 2>/dev/null; do
    if [ "$SECONDS" -gt "$end" ]; then kill "$1"; break; fi
    for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^vxst$1x.*c\$"); do
      { date +%T.%N; ip netns exec "$ns" ss -tanpio 2>/dev/null; } >> "$2"
    done
    sleep 2
  done
}

# curl keeps its rate by reading a burst of what is buffered, then sleeping
# until its average is down again: at 20K after a burst of 1.4 MB that sleep
# is 70 s, past the fetch's own 60 s without a byte, and curl gave up (28)
# with the library's reset unread in its socket. Its limit is therefore
# well past any such sleep; a socket held open still shows as 28.
speed_time=300
failed=0
for transport in ptcp nolt; do
  for ((i = 1; i <= runs; i++)); do
    log="$out/$transport-$i.log"
    E2E_KEEP=1 E2E_ENDED_CURL_OPTIONS="--limit-rate 20K --ignore-content-length --speed-time $speed_time" \
      "$test" --gtest_filter="Transports/DeviceEndsTunnel.*/$transport" > "$log" 2>&1 &
    pid=$!
    sample_sockets "$pid" "$out/$transport-$i.sockets" &
    sampler=$!
    wait "$pid"
    code=$?
    wait "$sampler"
    curl_line=$(grep -o 'curl 0: exit [0-9]*, http [0-9]*, [0-9]* bytes' "$log" | head -1)
    if [ "$code" -eq 0 ]; then
      echo "$transport $i passed: $curl_line"
      rm -f "$out/$transport-$i.sockets"
      rm -rf /tmp/e2elab-"$pid"-*
    else
      failed=$((failed + 1))
      echo "$transport $i FAILED ($code): $curl_line; log $log, sockets $out/$transport-$i.sockets, lab /tmp/e2elab-$pid-*"
    fi
  done
done
echo "$((2 * runs - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
