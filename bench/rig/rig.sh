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
# RIG_EXIT: more commands for the exit trap (set before rig_init or after, run first).

RIG_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RIG_ROOT=$(cd "$RIG_HERE/../.." && pwd)
source "$RIG_ROOT/bench/lab.sh"
RIG_A_IP=10.90.1.2
RIG_B_IP=10.90.2.2
RIG_NAMESPACES=()
RIG_BOX_PID=""

rig_init() {  # BUILD
  need_root
  need_tools ip tc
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
  local i
  for i in $(seq 100); do
    grep -q 'delaybox: ready' "$RIG_DIR/box.log" && return 0
    kill -0 "$RIG_BOX_PID" 2> /dev/null || break
    sleep 0.1
  done
  echo "the rig did not come up (${1} ms, loss $2, $3 Mbit/s):" >&2
  cat "$RIG_DIR/box.log" >&2
  exit 1
}

rig_down() {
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
