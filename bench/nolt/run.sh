#!/usr/bin/env bash
# Transport benchmark (root, not CI): noltxfer with BBRv2 and with the
# native control pinned, against iperf3 CUBIC and BBR, on an emulated path
# (25 ms one way, 100 Mbit/s, loss 0 / 0.01 / 0.05) and on loopback, for both
# builds of the library. NOLTXFER: a release build of tools/noltxfer (the
# stand-alone build); NOLTXFER_PELLIX: noltxfer_pellix (the older revision
# inside PellixDll; default: beside NOLTXFER). SECONDS_EACH: 30.
# NETLAB_PREFIX: the namespaces' prefix (nb).
set -u
here=$(cd "$(dirname "$0")" && pwd)
netlab=${NETLAB:-/work/shared/tools/netlab.sh}
x=${NOLTXFER:?set NOLTXFER to a release build of noltxfer}
xp=${NOLTXFER_PELLIX:-$(dirname "$x")/noltxfer_pellix}
secs=${SECONDS_EACH:-30}
p=${NETLAB_PREFIX:-nb}
port=47400
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

nolt_run() {  # ns_a ns_b host sndbuf cc label [program]
  local pre_a=$1 pre_b=$2 host=$3 prog=${7:-$x}
  $pre_b "$prog" recv --port $port --host "$host" --cc "$5" > /tmp/nb-recv.txt 2>/dev/null &
  local rp=$!
  sleep 0.5
  $pre_a "$prog" send --port $port --host "$host" --seconds "$secs" --sndbuf "$4" --cc "$5" > /tmp/nb-send.txt 2>/dev/null
  wait $rp
  port=$((port + 1))
  sed 's/^/  /' /tmp/nb-send.txt /tmp/nb-recv.txt
  # label goodput cpu_s_per_gb (sender + receiver) modes
  awk -v label="$6" '/role=send bytes/ {for (i = 1; i <= NF; ++i) {split($i, kv, "="); s[kv[1]] = kv[2]}; g = s["goodput_mbit"]; c = s["cpu_s_per_gb"]}
       /role=send modes_s/ {split($2, kv, "="); m = kv[2]; split($3, kl, "="); l = kl[2]}
       /role=recv/ {for (i = 1; i <= NF; ++i) {split($i, kv, "="); r[kv[1]] = kv[2]}; c2 = r["cpu_s_per_gb"]}
       END {printf "%s %s %.2f %s %s\n", label, g, c + c2, l == "" ? "-" : l, m == "" ? "-" : m}' /tmp/nb-send.txt /tmp/nb-recv.txt >> "$summary"
}

iperf_run() {  # ns_a ns_b host cc label
  local pre_a=$1 pre_b=$2 host=$3
  $pre_b iperf3 -s -1 -p 5201 > /dev/null 2>&1 &
  local sp=$!
  sleep 0.5
  $pre_a iperf3 -c "$host" -p 5201 -t "$secs" -C "$4" -J > /tmp/nb-iperf.json 2>/dev/null
  wait $sp
  python3 - "$4" "$5" "$summary" <<'PY'
import json,sys
j=json.load(open('/tmp/nb-iperf.json'))
e=j['end']; bps=e['sum_received']['bits_per_second']; b=e['sum_received']['bytes']
cpu=j['end'].get('cpu_utilization_percent',{})
secs=e['sum_received']['seconds']
print("  iperf3 %s goodput_mbit=%.1f cpu_host_pct=%.1f cpu_remote_pct=%.1f bytes=%d seconds=%.1f" % (sys.argv[1], bps/1e6, cpu.get('host_total',0), cpu.get('remote_total',0), b, secs))
# CPU seconds per GB from the two sides' percentages of the run.
cpu_s = (cpu.get('host_total',0) + cpu.get('remote_total',0)) / 100 * secs
open(sys.argv[3],'a').write("%s %.1f %.2f - -\n" % (sys.argv[2], bps/1e6, cpu_s / (b/1e9) if b else 0))
PY
}

echo "== loopback, one connection, no impairment =="
nolt_run "" "" 127.0.0.1 4000000 bbr2 "loopback/noltxfer-BBRv2"
nolt_run "" "" 127.0.0.1 4000000 bbr2 "loopback/pellix-BBRv2" "$xp"
iperf_run "" "" 127.0.0.1 cubic "loopback/iperf3-cubic"

for loss in 0 0.01 0.05; do
  echo "== path 25 ms one way, 100 Mbit/s, loss $loss =="
  bash "$netlab" down $p >/dev/null 2>&1
  bash "$netlab" up $p 25 "$loss" 100 || { echo "netlab up failed"; exit 1; }
  A="ip netns exec ${p}a"; B="ip netns exec ${p}b"
  nolt_run "$A" "$B" 10.90.2.2 1500000 bbr2 "loss$loss/noltxfer-BBRv2"
  nolt_run "$A" "$B" 10.90.2.2 4000000 bbr2 "loss$loss/noltxfer-BBRv2-4MB"
  nolt_run "$A" "$B" 10.90.2.2 1500000 native "loss$loss/noltxfer-native"
  nolt_run "$A" "$B" 10.90.2.2 1500000 bbr2 "loss$loss/pellix-BBRv2" "$xp"
  nolt_run "$A" "$B" 10.90.2.2 4000000 bbr2 "loss$loss/pellix-BBRv2-4MB" "$xp"
  nolt_run "$A" "$B" 10.90.2.2 1500000 native "loss$loss/pellix-native" "$xp"
  iperf_run "$A" "$B" 10.90.2.2 cubic "loss$loss/iperf3-cubic"
  iperf_run "$A" "$B" 10.90.2.2 bbr "loss$loss/iperf3-bbr"
  bash "$netlab" down $p
done

echo "== summary (goodput Mbit/s; ratio to 100 x (1 - loss); CPU s per GB, both sides; seconds the send buffer limited; seconds per mode) =="
echo "   goals for both builds (noltxfer-* and pellix-*): ratio >= 0.90 on the path, >= 1000 Mbit/s on loopback"
awk '{split($1, a, "/"); loss = a[1]; sub("loss", "", loss);
      ratio = loss == "loopback" ? "-" : sprintf("%.2f", $2 / (100 * (1 - loss)));
      printf "%-28s %8s %6s %8s %6s  %s\n", $1, $2, ratio, $3, $4, $5}' "$summary"
