#!/usr/bin/env bash
# The mapped port of every kind and transport (pellix_mapbench: bulk both
# ways, bursts of small fetches, the idle client, each beside socat), then the
# added round trip of each channel kind (tunnelbench), with the load average
# before and after each part. Root (namespaces). Release build in build-bench/
# when missing. Not run by the tests.
#   bench/tunnel/mapbench.sh [build-dir] [bulk bytes] [idle seconds] [bursts] [until-close 0|1] [rtt 0|1]
#   (default build-bench, 256 MiB, 15, 1,8,64,256, 0, 1; until-close 1: the bursts' fetches read
#   until the server closes; rtt 0 leaves out tunnelbench's round trips)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build-bench}"
BULK="${2:-268435456}"
IDLE="${3:-15}"
BURSTS="${4:-1,8,64,256}"
UNTIL_CLOSE="${5:-0}"
RTT="${6:-1}"
source bench/lab.sh
need_root
need_tools socat curl python3 strace
build_if_missing "$BUILD" bench/tunnel/pellix_mapbench pellix_mapbench
build_if_missing "$BUILD" tools/tunnelbench/tunnelbench tunnelbench
load() { echo "== $(uptime)"; }
# kind, transport (0 PTCP, 1 nolt; the TCP relay has its own channel)
for RUN in "p2p 0" "local 0" "udprelay 0" "tcprelay 0" "p2p 1" "local 1" "udprelay 1"; do
  read -r KIND TRANS <<< "$RUN"
  load
  timeout 1200 "$BUILD/bench/tunnel/pellix_mapbench" --kind "$KIND" --trans-type "$TRANS" --bulk "$BULK" \
    --bursts "$BURSTS" --until-close "$UNTIL_CLOSE" --idle "$IDLE" || echo "pellix_mapbench $KIND $TRANS failed: $?" >&2
done
load
[ "$RTT" = 1 ] || exit 0
# The added round trip: 2000 one-byte ping-pongs through each channel kind on
# loopback, beside socat (the bulk part is kept short).
for KIND in ptcp nolt tcp; do
  echo "kind $KIND"
  timeout 900 "$BUILD/tools/tunnelbench/tunnelbench" --simdevice "$BUILD/tools/sim/simdevice" --kind "$KIND" \
    --bytes 67108864 --pings 2000 --buffer 262144 || echo "tunnelbench $KIND failed: $?" >&2
done
load
