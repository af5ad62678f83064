#!/usr/bin/env bash
# Transport benchmark (root, not CI): noltxfer against iperf3 CUBIC and BBR
# on an emulated path (25 ms one way, 100 Mbit/s, loss 0 / 0.01 / 0.05) and
# on loopback, for both builds of the library. NOLTXFER: a release build of
# tools/noltxfer (the stand-alone build); NOLTXFER_PELLIX: noltxfer_pellix
# (the older revision inside PellixDll; default: beside NOLTXFER). SECONDS_EACH: 30.
set -u
here=$(cd "$(dirname "$0")" && pwd)
netlab=${NETLAB:-/work/shared/tools/netlab.sh}
x=${NOLTXFER:?set NOLTXFER to a release build of noltxfer}
xp=${NOLTXFER_PELLIX:-$(dirname "$x")/noltxfer_pellix}
secs=${SECONDS_EACH:-30}
p=nb
port=47400
cpu_of() { awk '{print $14+$15}' /proc/$1/stat 2>/dev/null; }

nolt_run() {  # ns_a ns_b host sndbuf goal_mbit program
  local pre_a=$1 pre_b=$2 host=$3 prog=${6:-$x}
  $pre_b "$prog" recv --port $port --host "$host" > /tmp/nb-recv.txt 2>/dev/null &
  local rp=$!
  sleep 0.5
  $pre_a "$prog" send --port $port --host "$host" --seconds "$secs" --sndbuf "$4" > /tmp/nb-send.txt 2>/dev/null
  wait $rp
  port=$((port + 1))
  local s r
  s=$(cat /tmp/nb-send.txt); r=$(cat /tmp/nb-recv.txt)
  echo "$s" | sed 's/^/  /'; echo "$r" | sed 's/^/  /'
  echo "$r" | awk -v goal="$5" '{for(i=1;i<=NF;i++) if($i ~ /^goodput_mbit=/){split($i,g,"="); v=g[2]}}
    END {printf "  goal goodput >= %.1f Mbit/s: %s\n", goal, (v+0 >= goal ? "met" : "MISSED")}'
}

# Both builds, one after the other, in the same round.
nolt_both() {  # ns_a ns_b host sndbuf goal_mbit
  echo " NOLTmd (2340559):"; nolt_run "$@" "$x"
  echo " PellixDll build (2209569):"; nolt_run "$@" "$xp"
}

iperf_run() {  # ns_a ns_b host cc
  local pre_a=$1 pre_b=$2 host=$3
  $pre_b iperf3 -s -1 -p 5201 > /dev/null 2>&1 &
  local sp=$!
  sleep 0.5
  $pre_a iperf3 -c "$host" -p 5201 -t "$secs" -C "$4" -J > /tmp/nb-iperf.json 2>/dev/null
  wait $sp
  python3 - "$4" <<'PY'
import json,sys
j=json.load(open('/tmp/nb-iperf.json'))
e=j['end']; bps=e['sum_received']['bits_per_second']; b=e['sum_received']['bytes']
cpu=j['end'].get('cpu_utilization_percent',{})
secs=e['sum_received']['seconds']
print("  iperf3 %s goodput_mbit=%.1f cpu_host_pct=%.1f cpu_remote_pct=%.1f bytes=%d seconds=%.1f" % (sys.argv[1], bps/1e6, cpu.get('host_total',0), cpu.get('remote_total',0), b, secs))
PY
}

echo "== loopback, one connection, no impairment =="
nolt_both "" "" 127.0.0.1 4000000 1000
iperf_run "" "" 127.0.0.1 cubic

for loss in 0 0.01 0.05; do
  echo "== path 25 ms one way, 100 Mbit/s, loss $loss =="
  bash "$netlab" down $p >/dev/null 2>&1
  bash "$netlab" up $p 25 "$loss" 100 || { echo "netlab up failed"; exit 1; }
  A="ip netns exec ${p}a"; B="ip netns exec ${p}b"
  nolt_both "$A" "$B" 10.90.2.2 1500000 "$(awk -v l="$loss" 'BEGIN {print 0.9 * 100 * (1 - l)}')"
  iperf_run "$A" "$B" 10.90.2.2 cubic
  iperf_run "$A" "$B" 10.90.2.2 bbr
  bash "$netlab" down $p
done
