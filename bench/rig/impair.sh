#!/usr/bin/env bash
# Delay, loss and a rate limit on every packet namespace NS forwards between
# its interfaces DEV1 and DEV2, both ways: each is routed into the TUN device
# dly0, delaybox holds it ONEWAY_MS and drops it with probability LOSS, writes
# it to dly1, and the kernel routes it on; tbf limits each of DEV1 and DEV2 to
# RATE_MBIT on the way out (0: no limit). Packets to or from NS itself are
# left alone. The script then becomes delaybox (its pid is the box's; stopping
# it by pid ends the impairment, deleting NS removes the rest) and prints
# "delaybox: ready" on stderr once the path is impaired.
#   bench/rig/impair.sh BOX NS DEV1 DEV2 ONEWAY_MS LOSS RATE_MBIT [SECONDS]
# BOX: the built delaybox (bench/rig/ in the build). SECONDS (default 7200):
# the box stops by itself after that long, should nobody stop it.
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
ip -n "$ns" link set dly0 up
ip -n "$ns" link set dly1 up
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
  for dev in "$dev1" "$dev2"; do
    tc -n "$ns" qdisc add dev "$dev" root tbf rate "${rate}mbit" burst 64kb latency "$((delay * 4 + 100))ms" ||
      { echo "tc tbf failed on $dev in $ns (is sch_tbf available?)" >&2; exit 1; }
  done
fi
exec ip netns exec "$ns" "$box" dly0 dly1 "$delay" "$loss" 0 "$secs"
