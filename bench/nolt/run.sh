#!/usr/bin/env bash
# Transport benchmark (root, not CI): noltxfer with BBRv2 and with the
# native control pinned, against iperf3 CUBIC and BBR, on an emulated path
# (25 ms one way, 100 Mbit/s, loss 0 / 0.01 / 0.05) and on loopback, for both
# builds of the library. NOLTXFER: a release build of tools/noltxfer (the
# stand-alone build); NOLTXFER_PELLIX: noltxfer_pellix (the older revision
# inside PellixDll; default: beside NOLTXFER). SECONDS_EACH: 30.
# BUILD: the build the rig's delaybox is taken from (default: the one NOLTXFER
# is in). Root: the rig's namespaces (bench/rig), made and removed here.
set -u
here=$(cd "$(dirname "$0")" && pwd)
x=${NOLTXFER:?set NOLTXFER to a release build of noltxfer}
xp=${NOLTXFER_PELLIX:-$(dirname "$x")/noltxfer_pellix}
secs=${SECONDS_EACH:-30}
port=47400
[ -x "$x" ] || { echo "no noltxfer at $x: build the target noltxfer" >&2; exit 2; }
[ -x "$xp" ] || { echo "no noltxfer_pellix at $xp: build the target noltxfer_pellix" >&2; exit 2; }
source "$here/../rig/rig.sh"
rig_init "${BUILD:-$(dirname "$x")/../..}"
need_tools iperf3 python3
summary=$RIG_DIR/summary
: > "$summary"

nolt_run() {  # ns_a ns_b host sndbuf cc label [program]
  local pre_a=$1 pre_b=$2 host=$3 prog=${7:-$x}
  $pre_b timeout $((secs + 60)) "$prog" recv --port $port --host "$host" --cc "$5" > "$RIG_DIR/recv.txt" 2>/dev/null &
  local rp=$!
  sleep 0.5
  $pre_a "$prog" send --port $port --host "$host" --seconds "$secs" --sndbuf "$4" --cc "$5" > "$RIG_DIR/send.txt" 2>/dev/null
  wait $rp
  port=$((port + 1))
  sed 's/^/  /' "$RIG_DIR/send.txt" "$RIG_DIR/recv.txt"
  # label goodput cpu_s_per_gb (sender + receiver) modes
  awk -v label="$6" '/role=send bytes/ {for (i = 1; i <= NF; ++i) {split($i, kv, "="); s[kv[1]] = kv[2]}; g = s["goodput_mbit"]; c = s["cpu_s_per_gb"]}
       /role=send modes_s/ {split($2, kv, "="); m = kv[2]; split($3, kl, "="); l = kl[2]}
       /role=recv/ {for (i = 1; i <= NF; ++i) {split($i, kv, "="); r[kv[1]] = kv[2]}; c2 = r["cpu_s_per_gb"]}
       END {printf "%s %s %.2f %s %s\n", label, g, c + c2, l == "" ? "-" : l, m == "" ? "-" : m}' "$RIG_DIR/send.txt" "$RIG_DIR/recv.txt" >> "$summary"
}

iperf_run() {  # ns_a ns_b host cc label
  local pre_a=$1 pre_b=$2 host=$3
  $pre_b iperf3 -s -1 -p 5201 > /dev/null 2>&1 &
  local sp=$!
  sleep 0.5
  $pre_a iperf3 -c "$host" -p 5201 -t "$secs" -C "$4" -J > "$RIG_DIR/iperf.json" 2>/dev/null
  wait $sp
  python3 - "$4" "$5" "$summary" "$RIG_DIR/iperf.json" <<'PY'
import json,sys
j=json.load(open(sys.argv[4]))
e=j['end']; bps=e['sum_received']['bits_per_second']; b=e['sum_received']['bytes']
cpu=j['end'].get('cpu_utilization_percent',{})
secs=e['sum_received']['seconds']
print("  iperf3 %s goodput_mbit=%.1f cpu_host_pct=%.1f cpu_remote_pct=%.1f bytes=%d seconds=%.1f" % (sys.argv[1], bps/1e6, cpu.get('host_total',0), cpu.get('remote_total',0), b, secs))
# CPU seconds per GB from the two sides' percentages of the run.
cpu_s = (cpu.get('host_total',0) + cpu.get('remote_total',0)) / 100 * secs
open(sys.argv[3],'a').write("%s %.1f %.2f - -\n" % (sys.argv[2], bps/1e6, cpu_s / (b/1e9) if b else 0))
PY
}

# Runs one row on the rig and adds the rig's drops during it to the row's
# summary line (bench/rig/rig.sh, rig_report).
on_rig() {  # nolt_run|iperf_run args...
  local rows; rows=$(wc -l < "$summary")
  rig_mark
  "$@"
  rig_report
  # A run that wrote no line (iperf3 without a result) still gets its row.
  [ "$(wc -l < "$summary")" -gt "$rows" ] || echo "loss$loss/no-result - - - -" >> "$summary"
  sed -i "\$ s/\$/ $RIG_REPORT/" "$summary"
}

echo "== loopback, one connection, no impairment (a namespace of its own) =="
rig_ns lo
L="ip netns exec ${RIG_PREFIX}lo"
nolt_run "$L" "$L" 127.0.0.1 4000000 bbr2 "loopback/noltxfer-BBRv2"
nolt_run "$L" "$L" 127.0.0.1 4000000 bbr2 "loopback/pellix-BBRv2" "$xp"
iperf_run "$L" "$L" 127.0.0.1 cubic "loopback/iperf3-cubic"

for loss in 0 0.01 0.05; do
  echo "== path 25 ms one way, 100 Mbit/s, loss $loss =="
  rig_up 25 "$loss" 100
  A="ip netns exec $RIG_A"; B="ip netns exec $RIG_B"; H=$RIG_B_IP
  on_rig nolt_run "$A" "$B" "$H" 1500000 bbr2 "loss$loss/noltxfer-BBRv2"
  on_rig nolt_run "$A" "$B" "$H" 4000000 bbr2 "loss$loss/noltxfer-BBRv2-4MB"
  on_rig nolt_run "$A" "$B" "$H" 1500000 native "loss$loss/noltxfer-native"
  on_rig nolt_run "$A" "$B" "$H" 1500000 bbr2 "loss$loss/pellix-BBRv2" "$xp"
  on_rig nolt_run "$A" "$B" "$H" 4000000 bbr2 "loss$loss/pellix-BBRv2-4MB" "$xp"
  on_rig nolt_run "$A" "$B" "$H" 1500000 native "loss$loss/pellix-native" "$xp"
  on_rig iperf_run "$A" "$B" "$H" cubic "loss$loss/iperf3-cubic"
  on_rig iperf_run "$A" "$B" "$H" bbr "loss$loss/iperf3-bbr"
  rig_down
done

echo "== summary (goodput Mbit/s; ratio to 100 x (1 - loss); CPU s per GB, both sides; seconds the send buffer limited; seconds per mode;"
echo "   on the path, the rig's figures of the run: packets A sent|drops at the bottleneck queue|by the loss|TUN|veth|A's burst (packets in 10 ms)|load) =="
echo "   goals for both builds (noltxfer-* and pellix-*): ratio >= 0.90 on the path, >= 1000 Mbit/s on loopback"
awk '{split($1, a, "/"); loss = a[1]; sub("loss", "", loss);
      ratio = loss == "loopback" ? "-" : sprintf("%.2f", $2 / (100 * (1 - loss)));
      printf "%-28s %8s %6s %8s %6s  %s  %s\n", $1, $2, ratio, $3, $4, $5, $6 == "" ? "-" : $6}' "$summary"
