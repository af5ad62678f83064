# The rig, sourced by the benchmark scripts: host A (10.90.1.2) and host B
# (10.90.2.2), each in a network namespace of its own, joined by a router
# namespace that delays, drops and limits the rate of what it forwards
# (impair.sh). Every name is this run's own, and everything is removed when
# the script exits, however it exits.
#   source bench/rig/rig.sh      (from any folder)
#   rig_init BUILD               root, tools, delaybox (built in BUILD when missing),
#                                a temp dir RIG_DIR, the exit trap
#   rig_ns NAME                  a namespace of this run ("$RIG_PREFIX$NAME"), removed at exit
#   rig_up ONEWAY_MS LOSS RATE_MBIT   A and B in RIG_A and RIG_B (addresses RIG_A_IP, RIG_B_IP)
#   rig_down                     the rig's namespaces and box gone (rig_up may follow)
#   rig_mark                     before a run on the rig: the counts so far, the load, and
#                                a capture of what host A sends
#   rig_report                   after it (not in a subshell: it stops the capture), the
#                                run's own figures (below) in RIG_REPORT,
#                                "sent|bottleneck|loss|tun|veth|burst|load", and as markdown
#                                cells in RIG_CELLS (RIG_REPORT_HEADER names them)
# RIG_EXIT: more commands for the exit trap (set before rig_init or after, run first).

RIG_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RIG_ROOT=$(cd "$RIG_HERE/../.." && pwd)
source "$RIG_ROOT/bench/lab.sh"
RIG_A_IP=10.90.1.2
RIG_B_IP=10.90.2.2
RIG_NAMESPACES=()
RIG_BOX_PID=""
RIG_CAPTURE_PID=""

rig_init() {  # BUILD
  need_root
  need_tools ip tc tcpdump python3
  need_tun
  RIG_DIR=$(mktemp -d "${TMPDIR:-/tmp}/rig.XXXXXX")
  # The temp dir's random part names the namespaces: unique among runs.
  RIG_PREFIX=rig${RIG_DIR##*.}
  trap rig_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
  local build; build=$(mkdir -p "$1" && cd "$1" && pwd)
  RIG_BOX=$build/bench/rig/delaybox
  (cd "$RIG_ROOT" && build_if_missing "$build" bench/rig/delaybox delaybox) > "$RIG_DIR/build.log" 2>&1 ||
    { cat "$RIG_DIR/build.log" >&2; echo "building delaybox in $build failed" >&2; exit 1; }
}

# Runs a step of the rig's making; a failure ends the script (and the trap
# removes what was made).
rig_run() {
  "$@" || { echo "the rig failed at: $*" >&2; exit 1; }
}

rig_exit() {
  local status=$?
  eval "${RIG_EXIT:-}" || true
  rig_down
  local ns
  for ns in "${RIG_NAMESPACES[@]}"; do ip netns del "$ns" 2> /dev/null || true; done
  [ -n "${RIG_DIR:-}" ] && rm -rf "$RIG_DIR"
  exit "$status"
}

rig_ns() {  # NAME
  local ns=$RIG_PREFIX$1
  rig_run ip netns add "$ns"
  RIG_NAMESPACES+=("$ns")
  rig_run ip -n "$ns" link set lo up
}

rig_up() {  # ONEWAY_MS LOSS RATE_MBIT
  rig_down
  RIG_A=${RIG_PREFIX}a RIG_B=${RIG_PREFIX}b
  local r=${RIG_PREFIX}r
  rig_ns a; rig_ns b; rig_ns r
  rig_run ip link add h0 netns "$RIG_A" type veth peer name ra netns "$r"
  rig_run ip link add h0 netns "$RIG_B" type veth peer name rb netns "$r"
  rig_run ip -n "$RIG_A" addr add "$RIG_A_IP/24" dev h0
  rig_run ip -n "$RIG_B" addr add "$RIG_B_IP/24" dev h0
  rig_run ip -n "$r" addr add 10.90.1.1/24 dev ra
  rig_run ip -n "$r" addr add 10.90.2.1/24 dev rb
  rig_run ip -n "$RIG_A" link set h0 up
  rig_run ip -n "$RIG_B" link set h0 up
  rig_run ip -n "$r" link set ra up
  rig_run ip -n "$r" link set rb up
  rig_run ip -n "$RIG_A" route add default via 10.90.1.1
  rig_run ip -n "$RIG_B" route add default via 10.90.2.1
  "$RIG_HERE/impair.sh" "$RIG_BOX" "$r" ra rb "$1" "$2" "$3" > /dev/null 2> "$RIG_DIR/box.log" &
  RIG_BOX_PID=$!
  rig_wait_for "$RIG_BOX_PID" "$RIG_DIR/box.log" 'delaybox: ready' "the rig did not come up (${1} ms, loss $2, $3 Mbit/s)"
}

# Waits (10 s at most) until LOG of the program PID holds TEXT; else ends the
# script with WHY and the log.
rig_wait_for() {  # PID LOG TEXT WHY
  local i
  for i in $(seq 100); do
    grep -q "$3" "$2" && return 0
    kill -0 "$1" 2> /dev/null || break
    sleep 0.1
  done
  echo "$4:" >&2
  cat "$2" >&2
  exit 1
}

rig_down() {
  rig_capture_stop
  if [ -n "$RIG_BOX_PID" ]; then
    kill "$RIG_BOX_PID" 2> /dev/null || true
    wait "$RIG_BOX_PID" 2> /dev/null || true
    RIG_BOX_PID=""
  fi
  local ns keep=()
  for ns in "${RIG_NAMESPACES[@]}"; do
    case $ns in
      "${RIG_PREFIX}a" | "${RIG_PREFIX}b" | "${RIG_PREFIX}r") ip netns del "$ns" 2> /dev/null || true ;;
      *) keep+=("$ns") ;;
    esac
  done
  RIG_NAMESPACES=("${keep[@]}")
}

# What the rig dropped, and where (rig_mark before a run, rig_report after):
#   sent        packets host A sent through the router (from the capture)
#   bottleneck  drop-tail drops of the rate limit's queue (tbf, both ways)
#   loss        the box's drops by the LOSS probability (both ways)
#   tun         drops of the TUN devices' queues and of the box's own queue
#   veth        drops of the veth devices of A, B and the router
#   burst       the most packets A sent within any 10 ms (the sender's burst
#               as the router saw it; ">=" when the capture itself lost packets)
#   load        the machine's 1-minute load average at rig_mark
# Only the bottleneck and loss columns are the path's own: a non-zero tun or
# veth column means the machine, not the path, dropped packets of that run.

# "forwarded dropped queue-full write-failed" of the box so far (it prints them
# on SIGUSR1).
rig_box_counts() {
  local log=$RIG_DIR/box.log n i
  n=$(grep -c '^delaybox: forwarded' "$log" || true)
  kill -USR1 "$RIG_BOX_PID" 2> /dev/null || { echo "0 0 0 0"; return; }
  for i in $(seq 100); do
    [ "$(grep -c '^delaybox: forwarded' "$log" || true)" -gt "$n" ] && break
    sleep 0.05
  done
  grep '^delaybox: forwarded' "$log" | tail -1 | awk '{print $3, $5, $7, $9}'
}

# Drops of the given devices of namespace NS, received and sent.
rig_dev_drops() {  # NS DEV...
  local ns=$1; shift
  ip netns exec "$ns" sh -c 'for d; do cat /sys/class/net/$d/statistics/rx_dropped /sys/class/net/$d/statistics/tx_dropped; done' \
    _ "$@" | awk '{s += $1} END {print s + 0}'
}

# "loss tun veth bottleneck" so far.
rig_drop_counts() {
  local r=${RIG_PREFIX}r loss full failed tun veth queue=0 dev d
  read -r _ loss full failed <<< "$(rig_box_counts)"
  tun=$(( $(rig_dev_drops "$r" dly0 dly1) + full + failed ))
  veth=$(( $(rig_dev_drops "$r" ra rb) + $(rig_dev_drops "$RIG_A" h0) + $(rig_dev_drops "$RIG_B" h0) ))
  for dev in ra rb; do
    d=$(tc -n "$r" -s qdisc show dev "$dev" | sed -n 's/.*(dropped \([0-9]*\),.*/\1/p' | head -1)
    queue=$((queue + ${d:-0}))
  done
  echo "$loss $tun $veth $queue"
}

rig_capture_stop() {
  if [ -n "$RIG_CAPTURE_PID" ]; then
    kill -INT "$RIG_CAPTURE_PID" 2> /dev/null || true
    wait "$RIG_CAPTURE_PID" 2> /dev/null || true
    RIG_CAPTURE_PID=""
  fi
}

rig_mark() {
  RIG_MARK_LOAD=$(cut -d' ' -f1 /proc/loadavg)
  RIG_MARK_COUNTS=$(rig_drop_counts)
  rm -f "$RIG_DIR/capture.pcap" "$RIG_DIR/capture.log"
  # Headers only; kernel time stamps of A's packets as the router forwards
  # them into dly0 (there as single packets: offloaded runs of TCP or UDP
  # segments are split before a TUN device).
  ip netns exec "${RIG_PREFIX}r" tcpdump -i dly0 -n -s 64 -B 32768 -w "$RIG_DIR/capture.pcap" \
    src host "$RIG_A_IP" 2> "$RIG_DIR/capture.log" &
  RIG_CAPTURE_PID=$!
  rig_wait_for "$RIG_CAPTURE_PID" "$RIG_DIR/capture.log" 'listening on' "the rig's capture did not start"
}

rig_report() {
  rig_capture_stop
  local now; now=$(rig_drop_counts)
  local lost; lost=$(sed -n 's/^\([0-9]*\) packets dropped by kernel.*/\1/p' "$RIG_DIR/capture.log")
  RIG_REPORT=$(python3 - "$RIG_DIR/capture.pcap" "${lost:-0}" "$RIG_MARK_LOAD" $RIG_MARK_COUNTS $now <<'PY'
import struct, sys
path, lost, load = sys.argv[1], int(sys.argv[2]), sys.argv[3]
before, after = [int(x) for x in sys.argv[4:8]], [int(x) for x in sys.argv[8:12]]
loss, tun, veth, queue = (a - b for a, b in zip(after, before))
times = []
try:
    with open(path, 'rb') as f:
        magic = struct.unpack('<I', f.read(24)[:4])[0]
        scale = 1e-9 if magic == 0xa1b23c4d else 1e-6
        while True:
            h = f.read(16)
            if len(h) < 16:
                break
            sec, frac, incl, _ = struct.unpack('<IIII', h)
            f.seek(incl, 1)
            times.append(sec + frac * scale)
except (OSError, struct.error):
    pass
burst, j = 0, 0
for i, t in enumerate(times):
    while times[j] <= t - 0.010:
        j += 1
    burst = max(burst, i - j + 1)
print('%d|%d|%d|%d|%d|%s%d|%s' % (len(times), queue, loss, tun, veth, '>=' if lost else '', burst, load))
PY
)
  local sent queue loss tun veth burst load
  IFS='|' read -r sent queue loss tun veth burst load <<< "$RIG_REPORT"
  RIG_CELLS="| $sent | $queue / $loss / $tun / $veth | $burst | $load |"
}

RIG_REPORT_HEADER="| packets A sent | rig drops: bottleneck / loss / TUN / veth | A's burst (packets in 10 ms) | load |"
