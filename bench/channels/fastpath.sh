#!/usr/bin/env bash
# The fast path: one transfer at a time, one way, between two network
# namespaces joined by a veth pair (no delay, no loss, no rate limit), for
#   - one-datagram-per-call UDP (iperf3 -u, 1400-byte datagrams) and kernel TCP
#     (iperf3, CUBIC): the anchors;
#   - a PTCP channel and a nolt channel (ptcp_channel_check, 1400-byte
#     packets: one datagram each) and raw nolt (noltxfer, the stand-alone
#     build), each with segmentation offload and receive coalescing where
#     the system offers them and with the plain batched calls
#     (VX_UDP_OFFLOAD=0);
#   - optionally the same three from a second build (the anchor build, e.g.
#     main before this work).
# Columns: goodput at the receiver; CPU seconds per GB of each end; system
# calls per datagram of the receiving process (perf, from its start; the
# datagrams are the bytes over 1400) with its futex calls among them.
#   bench/channels/fastpath.sh [build dir] [anchor build dir]   (as root)
# BYTES (default 1 GB: the nolt channel's figures are 32-bit and stop counting
# past about 1 GB) per transfer; needs root, perf and iperf3 (./dev.sh bench
# installs them).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-bench}
anchor=${2:-}
bytes=${BYTES:-1000000000}
ns=fp$$
A="ip netns exec ${ns}a"
B="ip netns exec ${ns}b"
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
command -v perf >/dev/null && command -v iperf3 >/dev/null ||
  { echo "needs perf and iperf3 (./dev.sh bench installs them: Debian packages linux-perf and iperf3)" >&2; exit 2; }
tmp=$(mktemp -d)
down() { ip netns del "${ns}a" 2>/dev/null; ip netns del "${ns}b" 2>/dev/null; rm -rf "$tmp"; }
trap down EXIT
ip netns add "${ns}a" && ip netns add "${ns}b"
ip link add "${ns}A" type veth peer name "${ns}B"
ip link set "${ns}A" netns "${ns}a"; ip link set "${ns}B" netns "${ns}b"
$A ip addr add 10.92.0.1/24 dev "${ns}A"; $B ip addr add 10.92.0.2/24 dev "${ns}B"
for n in a b; do ip -n "${ns}$n" link set lo up; done
$A ip link set "${ns}A" up; $B ip link set "${ns}B" up
events=raw_syscalls:sys_enter,syscalls:sys_enter_futex
perf=$(command -v perf)

# "syscalls futex" of a perf stat CSV file.
perf_counts() { awk -F, '$3 ~ /raw_syscalls/ {s=$1} $3 ~ /futex/ {f=$1} END {print s+0, f+0}' "$1"; }

# One table row from: label, goodput (Mbit/s), CPU seconds of the sender and
# of the receiver, the receiver's system calls and futex calls, and the
# bytes delivered (datagrams: bytes / 1400).
row() {
  python3 - "$@" <<'PY'
import sys
label, g, cs, cr, sc, fx, b = sys.argv[1:]
n = lambda s: float(s) if s not in ('', '-') else float('nan')
gb, dg = n(b) / 1e9, n(b) / 1400
per = lambda v: '%.3f' % (n(v) / dg) if v not in ('', '-') else '-'
print('| %s | %.1f | %.2f | %.2f | %s | %s |' % (label, n(g), n(cs) / gb, n(cr) / gb, per(sc), per(fx)))
PY
}

iperf_row() {  # label [-u]
  $B $perf stat -x, -o "$tmp/perf" -e $events -- iperf3 -s -1 -p 5401 -J >"$tmp/server.json" 2>/dev/null &
  local sp=$!; sleep 0.5
  # TCP with CUBIC named: the system's default may be another.
  local extra=(-C cubic); [ "${2:-}" = -u ] && extra=(-u -b 0 -l 1400)
  $A iperf3 -c 10.92.0.2 -p 5401 -n "$bytes" "${extra[@]}" -J >"$tmp/client.json" 2>/dev/null
  wait $sp
  read -r sc fx < <(perf_counts "$tmp/perf")
  local fields; fields=$(python3 - "$tmp/client.json" "$tmp/server.json" "${2:-}" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))['end']; s = json.load(open(sys.argv[2]))['end']
if sys.argv[3] == '-u':  # what the receiver took: the datagrams that were not lost
    secs = s['sum']['seconds'] or 1
    got = (s['sum']['packets'] - s['sum']['lost_packets']) * 1400
else:
    secs = s['sum_received']['seconds'] or 1
    got = s['sum_received']['bytes']
cpu_c = c['cpu_utilization_percent']['host_total'] / 100 * secs
cpu_s = s['cpu_utilization_percent']['host_total'] / 100 * secs
print('%.1f %.3f %.3f %d' % (got * 8 / secs / 1e6, cpu_c, cpu_s, got))
PY
)
  read -r g cc cs got <<<"$fields"
  [ "${2:-}" = -u ] || { sc=-; fx=-; }
  row "$1" "$g" "$cc" "$cs" "$sc" "$fx" "$got"
}

check_row() {  # label build kind offload
  local check=$2/tools/ptcpchan/ptcp_channel_check
  [ -x "$check" ] || return
  rm -f "$tmp/perf"
  # The receiving (connecting) end runs under perf; a check that does not
  # know the prefix (an older build) gets perf attached once its end runs.
  PTCP_CHECK_CONNECT_PREFIX="$perf stat -x, -o $tmp/perf -e $events --" VX_UDP_OFFLOAD=$4 timeout 600 \
    "$check" --kind "$3" --one-way --bytes "$bytes" --buffer 4194304 --limit-ms 300000 \
    --listen-ip 10.92.0.1 --connect-ip 10.92.0.2 --listen-netns "${ns}a" --connect-netns "${ns}b" >"$tmp/check" 2>/dev/null &
  local cp=$! pp=""
  if ! grep -q PTCP_CHECK_CONNECT_PREFIX "$check"; then
    local pid=""
    for _ in $(seq 1000); do pid=$(pgrep -f -- "^$check --role connect" | head -1); [ -n "$pid" ] && break; sleep 0.005; done
    if [ -n "$pid" ]; then $perf stat -x, -o "$tmp/perf" -e $events -p "$pid" >/dev/null 2>&1 & pp=$!; fi
  fi
  wait $cp
  [ -n "$pp" ] && wait $pp
  local sc=- fx=-
  [ -s "$tmp/perf" ] && read -r sc fx < <(perf_counts "$tmp/perf")
  local out; out=$(cat "$tmp/check")
  f() { sed -n "s/^$1.* $2=\([^ ]*\).*/\1/p" <<<"$out" | head -1; }
  local lu ls cu cs
  lu=$(f "CPU listen" userS); ls=$(f "CPU listen" sysS); cu=$(f "CPU connect" userS); cs=$(f "CPU connect" sysS)
  row "$1" "$(f 'RESULT connect' goodputMbit)" "$(python3 -c "print(${lu:-0}+${ls:-0})")" \
    "$(python3 -c "print(${cu:-0}+${cs:-0})")" "$sc" "$fx" "$bytes"
  grep -q '^VERDICT ok' <<<"$out" || echo "| $1: $(grep -o '^VERDICT.*' <<<"$out") | | | | | |"
}

xfer_row() {  # label build offload
  local x=$2/tools/noltxfer/noltxfer
  [ -x "$x" ] || return
  VX_UDP_OFFLOAD=$3 $B $perf stat -x, -o "$tmp/perf" -e $events -- "$x" recv --port 47800 --host 10.92.0.2 >"$tmp/recv" 2>/dev/null &
  local rp=$!; sleep 0.5
  VX_UDP_OFFLOAD=$3 $A "$x" send --port 47800 --host 10.92.0.2 --bytes "$bytes" --sndbuf 4000000 >"$tmp/send" 2>/dev/null
  wait $rp
  read -r sc fx < <(perf_counts "$tmp/perf")
  g() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$2" | head -1; }
  row "$1" "$(g goodput_mbit "$tmp/recv")" "$(g cpu_s "$tmp/send")" "$(g cpu_s "$tmp/recv")" "$sc" "$fx" "$bytes"
}

echo "| run | goodput (Mbit/s) | CPU s/GB sender | CPU s/GB receiver | syscalls per datagram, receiver | futex per datagram, receiver |"
echo "|---|---|---|---|---|---|"
iperf_row "UDP, one datagram per call (iperf3 -u)" -u
iperf_row "kernel TCP (iperf3, CUBIC)"
for b in "$build" ${anchor:+"$anchor"}; do
  tag=""; [ "$b" = "$anchor" ] && tag=" [anchor build]"
  offloads="1 0"; [ "$b" = "$anchor" ] && offloads="1"
  for o in $offloads; do
    ot=", offload"; [ "$o" = 0 ] && ot=", plain batched calls"
    [ "$b" = "$anchor" ] && ot=""
    check_row "PTCP channel$ot$tag" "$b" ptcp "$o"
    check_row "nolt channel$ot$tag" "$b" nolt "$o"
    xfer_row "noltxfer$ot$tag" "$b" "$o"
  done
done
