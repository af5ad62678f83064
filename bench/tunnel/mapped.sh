#!/usr/bin/env bash
# The mapped-port path end to end, in network namespaces (root): pellixmap maps
# a port to simdevice's HTTP server and curl fetches through it, beside curl
# through socat next to the device in the same run, for P2P and local over
# nolt (and PTCP); then the time from Pellix_Connect to the first byte for each
# kind. Release build in build-bench/ when missing. Not run by the tests.
#   bench/tunnel/mapped.sh [build-dir] [bytes] [rounds]   (default build-bench, 256 MiB, 3)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build-bench}"
BYTES="${2:-268435456}"
ROUNDS="${3:-3}"
source bench/lab.sh
need_root
need_tools socat curl python3
build_if_missing "$BUILD" tools/demo/pellix_demo pellix_demo
DEMO="$BUILD/tools/demo/pellix_demo"
for TRANS in 1 0; do
  echo "== throughput, transport $([ $TRANS = 1 ] && echo nolt || echo PTCP), $BYTES bytes"
  timeout 1800 "$DEMO" --kinds p2p,local --trans-type "$TRANS" --bytes "$BYTES" --socat 2>/dev/null |
    grep -E '^\[(p2p|local)\] (through|Use|Pellix_Connect|curl)|^(kind|p2p|local) '
  echo
done
echo "== Pellix_Connect to first byte, $ROUNDS rounds per kind (PTCP)"
timeout 1800 "$DEMO" --kinds p2p,udprelay,local,tcprelay --bytes 1048576 --rounds "$ROUNDS" 2>/dev/null |
  grep -E '^(kind|p2p|udprelay|local|tcprelay) '
