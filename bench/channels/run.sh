#!/usr/bin/env bash
# One nolt main channel and one PTCP channel beside the raw nolt transport
# (noltxfer on the same revision) and kernel TCP (iperf3), on the rig: 25 ms
# one way (50 ms RTT), 100 Mbit/s, loss 0 / 0.01 / 0.05, one way each; each
# row with the rig's drops during it (bench/rig/rig.sh, rig_report).
#   bench/channels/run.sh [build dir, default build-bench]
# Needs root (network namespaces made and removed by bench/rig). Prints one
# markdown table and, per loss level, whether the nolt channel met its goals:
# at least 90 % of rate x (1 - loss) and at least 95 % of the raw nolt figure.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
check=$build/tools/ptcpchan/ptcp_channel_check
xfer=$build/tools/noltxfer/noltxfer_pellix
[ -x "$xfer" ] || xfer=$build/tools/noltxfer/noltxfer
rate=100
[ -x "$check" ] || { echo "missing $check: build ptcp_channel_check and noltxfer_pellix first" >&2; exit 2; }
source "$root/bench/rig/rig.sh"
rig_init "$build"
need_tools iperf3 python3

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2" | head -1; }

# A channel run: "goodput | CPU s/GB listen (sender) | CPU s/GB connect | verdict".
channel_run() {  # kind bytes
  local out rl cl cc
  out=$(timeout 300 "$check" --kind "$1" --one-way --bytes "$2" --buffer 4194304 --limit-ms 120000 \
        --listen-ip "$RIG_A_IP" --connect-ip "$RIG_B_IP" --listen-netns "$RIG_A" --connect-netns "$RIG_B" 2>/dev/null)
  rl=$(grep '^RESULT connect' <<<"$out"); cl=$(grep '^CPU listen' <<<"$out"); cc=$(grep '^CPU connect' <<<"$out")
  python3 - "$2" "$(field goodputMbit "$rl")" "$(field userS "$cl")" "$(field sysS "$cl")" \
    "$(field userS "$cc")" "$(field sysS "$cc")" "$(grep -o '^VERDICT [a-zA-Z]*' <<<"$out" | cut -d' ' -f2)" <<'PY'
import sys
b, g, lu, ls, cu, cs, v = sys.argv[1:]
n = lambda s: float(s) if s else float('nan')
gb = int(b) / 1e9
print('%.1f|%.2f|%.2f|%s' % (n(g), (n(lu) + n(ls)) / gb, (n(cu) + n(cs)) / gb, v or 'none'))
PY
}

# The raw transport: noltxfer send in a, recv in b.
xfer_run() {  # bytes
  ip netns exec "$RIG_B" "$xfer" recv --port 47600 --host "$RIG_B_IP" >"$RIG_DIR/recv.txt" 2>/dev/null &
  local rp=$!
  sleep 0.5
  ip netns exec "$RIG_A" timeout 300 "$xfer" send --port 47600 --host "$RIG_B_IP" --bytes "$1" --sndbuf 4000000 \
    >"$RIG_DIR/send.txt" 2>/dev/null
  wait $rp
  local s r; s=$(cat "$RIG_DIR/send.txt"); r=$(cat "$RIG_DIR/recv.txt")
  echo "$(field goodput_mbit " $r")|$(field cpu_s_per_gb " $s")|$(field cpu_s_per_gb " $r")|$(field check " $r")"
}

# Kernel TCP with CUBIC named: the system's default may be another.
iperf_run() {  # bytes
  ip netns exec "$RIG_B" iperf3 -s -1 -p 5302 >/dev/null 2>&1 &
  local sp=$!
  sleep 0.3
  local json; json=$(ip netns exec "$RIG_A" timeout 300 iperf3 -c "$RIG_B_IP" -p 5302 -n "$1" -l 1400 -C cubic -J 2>/dev/null)
  wait $sp
  python3 - "$1" <<PY
import json, sys
try:
    e = json.loads('''$json''')['end']; secs = e['sum_sent']['seconds'] or 1; gb = int(sys.argv[1]) / 1e9
    c = e['cpu_utilization_percent']
    print('%.1f|%.2f|%.2f|ok' % (e['sum_received']['bits_per_second'] / 1e6, c['host_total'] / 100 * secs / gb,
                                 c['remote_total'] / 100 * secs / gb))
except Exception as x:
    print('-|-|-|failed')
PY
}

echo "| loss | run | goodput (Mbit/s) | CPU s/GB sender | CPU s/GB receiver | verdict $RIG_REPORT_HEADER"
echo "|---|---|---|---|---|---|---|---|---|---|"
goals=()
for loss in 0 0.01 0.05; do
  bytes=40000000
  [ "$loss" = 0.05 ] && bytes=10000000
  rig_up 25 "$loss" "$rate"
  # Each run's own drops of the rig beside it.
  rig_mark; nolt=$(channel_run nolt "$bytes"); rig_report; nolt_rig=$RIG_CELLS
  rig_mark; ptcp=$(channel_run ptcp "$bytes"); rig_report; ptcp_rig=$RIG_CELLS
  rig_mark; raw=$(xfer_run "$bytes"); rig_report; raw_rig=$RIG_CELLS
  rig_mark; tcp=$(iperf_run "$bytes"); rig_report; tcp_rig=$RIG_CELLS
  for row in "nolt channel|$nolt|$nolt_rig" "PTCP channel|$ptcp|$ptcp_rig" \
             "noltxfer ($(basename "$xfer"))|$raw|$raw_rig" "iperf3 TCP CUBIC|$tcp|$tcp_rig"; do
    IFS='|' read -r name g s r v rig <<<"$row"
    echo "| $loss | $name | $g | $s | $r | $v $rig"
  done
  goals+=("$(python3 - "$loss" "${nolt%%|*}" "${raw%%|*}" "$rate" <<'PY'
import sys
loss, ch, raw, rate = float(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
n = lambda s: float(s) if s not in ('', '-') else float('nan')
ch, raw = n(ch), n(raw)
a, b = 0.9 * rate * (1 - loss), 0.95 * raw
ok = ch >= a and ch >= b
print('loss %s: nolt channel %.1f Mbit/s; goal 1 >= %.1f (90%% of rate x (1 - loss)), goal 2 >= %.1f (95%% of raw %.1f): %s'
      % (loss, ch, a, b, raw, 'met' if ok else 'NOT met'))
PY
)")
  rig_down
done
echo
printf '%s\n' "${goals[@]}"
