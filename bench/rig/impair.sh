#!/usr/bin/env bash
# Delay, loss and a rate limit on every packet namespace NS forwards between
# its interfaces DEV1 and DEV2, both ways: each is routed into the TUN device
# dly0, delaybox holds it ONEWAY_MS and drops it with probability LOSS, writes
# it to dly1, and the kernel routes it on; tbf limits each of DEV1 and DEV2 to
# RATE_MBIT on the way out (0: no limit). Packets to or from NS itself are
# left alone. The path's one bottleneck queue is tbf's, drop-tail, of one
# bandwidth-delay product (RATE_MBIT x 2 x ONEWAY_MS, at least 64 KB): the
# packets a burst puts above the rate wait, or are dropped, there and
# nowhere else. The TUN devices get queues of 10000 packets (the kernel's
# default, 500, dropped a sender's burst at dly0 before the box had read it,
# as often as the machine's load kept the box from reading); drops anywhere
# are counted (tc -s qdisc for the bottleneck, ip -s link for the devices,
# the box's counts for LOSS). The script then becomes delaybox (its pid is
# the box's; stopping it by pid ends the impairment, deleting NS removes the
# rest) and prints "delaybox: ready" on stderr once the path is impaired.
#   bench/rig/impair.sh BOX NS DEV1 DEV2 ONEWAY_MS LOSS RATE_MBIT [SECONDS]
# BOX: the built delaybox (bench/rig/ in the build). SECONDS (default 7200):
# the box stops by itself after that long, should nobody stop it.
# RIG_QUEUE_BYTES (environment): another size for the bottleneck queue.
set -euo pipefail
usage="usage: $0 BOX NS DEV1 DEV2 ONEWAY_MS LOSS RATE_MBIT [SECONDS]"
[ $# -ge 7 ] && [ $# -le 8 ] || { echo "$usage" >&2; exit 2; }
box=$1 ns=$2 dev1=$3 dev2=$4 delay=$5 loss=$6 rate=$7 secs=${8:-7200}
[[ $delay =~ ^[0-9]+$ ]] || { echo "ONEWAY_MS must be whole milliseconds, not \"$delay\"" >&2; exit 2; }
[[ $rate =~ ^[0-9]+$ ]] || { echo "RATE_MBIT must be a whole number, not \"$rate\"" >&2; exit 2; }
source "$(dirname "$0")/../lab.sh"
need_root
need_tools ip tc
need_tun
[ -x "$box" ] || { echo "no delaybox at $box: build the target delaybox" >&2; exit 1; }
in_ns() { ip netns exec "$ns" "$@"; }

in_ns ip tuntap add dev dly0 mode tun
in_ns ip tuntap add dev dly1 mode tun
ip -n "$ns" link set dly0 up txqueuelen 10000
ip -n "$ns" link set dly1 up txqueuelen 10000
# The box writes what came in on DEV1 to dly1 with DEV1's source addresses:
# no reverse-path check may drop it.
in_ns sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
  net.ipv4.conf.dly0.rp_filter=0 net.ipv4.conf.dly1.rp_filter=0
# Forwarded packets only: NS's own addresses stay in the local table, which
# is looked up first.
ip -n "$ns" route add default dev dly0 table 100
ip -n "$ns" rule add iif "$dev1" lookup 100
ip -n "$ns" rule add iif "$dev2" lookup 100
if [ "$rate" != 0 ]; then
  queue=${RIG_QUEUE_BYTES:-$((rate * 1000000 / 8 * 2 * delay / 1000))}
  [[ $queue =~ ^[0-9]+$ ]] || { echo "RIG_QUEUE_BYTES must be a whole number of bytes, not \"$queue\"" >&2; exit 2; }
  [ "$queue" -ge 65536 ] || queue=65536
  echo "impair: bottleneck queue $queue bytes (drop-tail) at $rate Mbit/s on $dev1 and $dev2" >&2
  for dev in "$dev1" "$dev2"; do
    tc -n "$ns" qdisc add dev "$dev" root tbf rate "${rate}mbit" burst 64kb limit "$queue" ||
      { echo "tc tbf failed on $dev in $ns (is sch_tbf available?)" >&2; exit 1; }
  done
fi
exec ip netns exec "$ns" "$box" dly0 dly1 "$delay" "$loss" 0 "$secs"
