#!/usr/bin/env bash
# PTCP channel throughput beside kernel TCP (iperf3), in one run.
#   bench/ptcp/run.sh [loopback|rig|all] [build dir, default build-bench]
# Needs root: every run happens in network namespaces this script creates and
# removes (bench/rig). Prints one markdown table per part on standard output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
part=${1:-all}
build=${2:-$root/build-bench}
check=$build/tools/ptcpchan/ptcp_channel_check
[ -x "$check" ] || { echo "missing $check: build the bench targets first" >&2; exit 2; }
source "$root/bench/rig/rig.sh"
rig_init "$build"
need_tools iperf3 python3

# Receive-buffer errors of UDP in a namespace.
rcvbuf_errors() { ip netns exec "$1" awk '/^Udp:/{n++; if (n == 2) print $6}' /proc/net/snmp; }

# field NAME LINE: the value of NAME=... in a report line.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

# One PTCP run: prints "goodput a->b | goodput b->a | cpu s/GB listen | connect | rcvbuf errors | longest gap".
ptcp_run() {  # ns_for_errors bytes packet oneway(0/1) buffer extra-args...
  local ns=$1 bytes=$2 packet=$3 oneway=$4 buffer=$5; shift 5
  local before after out args=(--bytes "$bytes" --packet "$packet" --buffer "$buffer" --limit-ms 120000 "$@")
  [ "$oneway" = 1 ] && args+=(--one-way)
  before=$(rcvbuf_errors "$ns")
  # The check's log stays for a failed run; its row names it.
  local log status=0; log=$(mktemp "${TMPDIR:-/tmp}/ptcp-bench-XXXXXX.log")
  out=$(timeout 300 "$check" "${args[@]}" 2>"$log") || status=$?
  after=$(rcvbuf_errors "$ns")
  local rl rc cl cc
  rl=$(grep '^RESULT listen' <<<"$out" || true); rc=$(grep '^RESULT connect' <<<"$out" || true)
  cl=$(grep '^CPU listen' <<<"$out" || true); cc=$(grep '^CPU connect' <<<"$out" || true)
  local verdict; verdict=$(grep -o '^VERDICT [a-zA-Z]*' <<<"$out" | cut -d' ' -f2 || true)
  if [ "$verdict" = ok ] && [ "$status" = 0 ]; then
    rm -f "$log"
  else
    # Why, in the row: the check's own reasons, else how it ended.
    local why; why=$(sed -n 's/^VERDICT FAILED: //p' <<<"$out" | head -1 | tr '|' '/')
    [ "$status" = 124 ] && why="${why:+$why; }stopped by timeout after 300 s"
    verdict="FAILED: ${why:-no verdict} (exit $status, log $log)"
  fi
  python3 - "$bytes" "$oneway" "$(field goodputMbit "$rc")" "$(field goodputMbit "$rl")" \
      "$(field userS "$cl")" "$(field sysS "$cl")" "$(field userS "$cc")" "$(field sysS "$cc")" \
      "$((after - before))" "$(field gapMs "$rc")" "$(field gapMs "$rl")" "${verdict:-none}" <<'PY'
import sys
b, oneway, g_lc, g_cl, lu, ls, cu, cs, errs, gap_c, gap_l, verdict = sys.argv[1:]
num = lambda s: float(s) if s else float('nan')
gb = int(b) * (1 if oneway == '1' else 2) / 1e9   # bytes through each end
gap = max(num(gap_c), num(gap_l) if oneway != '1' else 0)
back = '-' if oneway == '1' else '%.1f' % num(g_cl)
print('| %.1f | %s | %.2f | %.2f | %s | %.0f | %s |' % (num(g_lc), back, (num(lu) + num(ls)) / gb,
      (num(cu) + num(cs)) / gb, errs, gap, verdict))
PY
}

# One iperf3 run between two namespaces (or one): same columns, from its JSON.
iperf_run() {  # server_ns client_ns server_ip bytes write_size bidir(0/1) [congestion]
  local sns=$1 cns=$2 ip=$3 bytes=$4 len=$5 bidir=$6 cc=${7:-}
  local before after json extra=()
  [ "$bidir" = 1 ] && extra+=(--bidir)
  [ -n "$cc" ] && extra+=(-C "$cc")
  ip netns exec "$sns" iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
  local server=$!
  sleep 0.3
  before=$(rcvbuf_errors "$sns")
  json=$(ip netns exec "$cns" timeout 300 iperf3 -c "$ip" -p 5299 -n "$bytes" -l "$len" -J "${extra[@]}" 2>/dev/null || true)
  after=$(rcvbuf_errors "$sns")
  wait "$server" 2>/dev/null || true
  python3 - "$bytes" "$bidir" "$((after - before))" <<PY
import json, sys
bytes_, bidir, errs = int(sys.argv[1]), sys.argv[2] == '1', sys.argv[3]
try:
    j = json.loads('''$json''')
    end = j['end']
    secs = end['sum_sent']['seconds'] or 1
    fwd = end['sum_received']['bits_per_second'] / 1e6
    back = end.get('sum_received_bidir_reverse', {}).get('bits_per_second', 0) / 1e6
    gb = bytes_ * (2 if bidir else 1) / 1e9
    cpu = end['cpu_utilization_percent']
    host, remote = cpu['host_total'] / 100 * secs / gb, cpu['remote_total'] / 100 * secs / gb
    print("| %.1f | %s | %.2f | %.2f | %s | - | ok |" % (fwd, "%.1f" % back if bidir else "-", host, remote, errs))
except Exception as e:
    why = type(e).__name__
    try:
        why = json.loads('''$json''').get('error', why)   # iperf3's own reason
    except Exception:
        why = 'iperf3 printed no result' if not '''$json'''.strip() else why
    print('| - | - | - | - | %s | - | FAILED: %s |' % (errs, str(why).replace('|', '/')))
PY
}

header() {
  echo
  echo "$1"
  echo
  echo "| run | goodput → (Mbit/s) | goodput ← (Mbit/s) | CPU s/GB sender/listen side | CPU s/GB receiver/connect side | receive-buffer errors | longest gap (ms) | verdict |"
  echo "|---|---|---|---|---|---|---|---|"
}

loopback() {
  rig_ns lo
  local lo_ns=${RIG_PREFIX}lo
  header "Loopback, one channel, 512 KB channel buffers (own network namespace; machine shared, figures noisy)"
  for way in 1 0; do
    for packet in 16 1400 8192; do
      local bytes=200000000
      [ "$packet" = 16 ] && bytes=1000000
      local name; name="PTCP $([ $way = 1 ] && echo one way || echo both ways), $packet B, $((bytes / 1000000)) MB"
      echo -n "| $name "
      ptcp_run "$lo_ns" "$bytes" "$packet" "$way" 524288 --listen-netns "$lo_ns" --connect-netns "$lo_ns"
      echo -n "| iperf3 TCP $([ $way = 1 ] && echo one way || echo both ways), writes of $packet B "
      # The iperf3 client sends: its CPU is the first column.
      iperf_run "$lo_ns" "$lo_ns" 127.0.0.1 "$bytes" "$packet" "$((1 - way))"
    done
  done
}

rig() {
  echo
  echo "Rig: 25 ms one way, 100 Mbit/s, bottleneck queue of one BDP (625 KB), 1400-byte packets, 2 MB channel buffers, one way: 40 MB without loss, 10 MB at 1%, 4 MB at 5%"
  echo
  echo "| run | goodput (Mbit/s) | CPU s/GB sender | CPU s/GB receiver | receive-buffer errors | longest gap (ms) | verdict $RIG_REPORT_HEADER"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for loss in 0 0.01 0.05; do
    local bytes=40000000 row
    [ "$loss" = 0.01 ] && bytes=10000000
    [ "$loss" = 0.05 ] && bytes=4000000
    rig_up 25 "$loss" 100
    rig_mark
    row=$(ptcp_run "$RIG_B" "$bytes" 1400 1 2097152 --listen-ip "$RIG_A_IP" --connect-ip "$RIG_B_IP" \
      --listen-netns "$RIG_A" --connect-netns "$RIG_B")
    rig_report
    echo "| PTCP, loss $loss $(rig_row "$row")$RIG_CELLS"
    for cc in cubic bbr; do
      rig_mark
      row=$(iperf_run "$RIG_B" "$RIG_A" "$RIG_B_IP" "$bytes" 1400 0 "$cc")
      rig_report
      echo "| iperf3 TCP $cc, loss $loss $(rig_row "$row")$RIG_CELLS"
    done
    rig_down
  done
}

# A row of the loopback table for the rig's: one way (no "goodput ←" cell),
# and without its closing bar (the rig's cells follow).
rig_row() {  # row
  local cells; IFS='|' read -r -a cells <<< "$1"
  printf '|%s|%s|%s|%s|%s|%s' "${cells[1]}" "${cells[3]}" "${cells[4]}" "${cells[5]}" "${cells[6]}" "${cells[7]}"
}

case "$part" in
  loopback) loopback ;;
  rig) rig ;;
  all) loopback; rig ;;
  *) echo "usage: $0 [loopback|rig|all] [build dir]" >&2; exit 2 ;;
esac
