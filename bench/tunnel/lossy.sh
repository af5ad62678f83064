#!/usr/bin/env bash
# The mapped port over a delayed, lossy path (25 ms each way, 1% loss, 100
# Mbit/s by default; the rig's impairment, bench/rig): one fetch, 8 parallel
# fetches and 8 parallel uploads over P2P/PTCP and P2P/nolt, beside kernel TCP
# (CUBIC and BBR) through socat over the same path, in one run. Root
# (namespaces). Release build in build-bench/ when missing. Not run by the
# tests. Extra arguments go to pellix_lossy (--delay-ms, --loss, --rate-mbit,
# --bytes, --parallel, --transports, --limit-s, --trace).
#   bench/tunnel/lossy.sh [build-dir] [pellix_lossy options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build-bench}"
shift || true
source bench/lab.sh
need_root
need_tools socat curl python3 ip tc
need_tun
build_if_missing "$BUILD" bench/tunnel/pellix_lossy pellix_lossy
exec "$BUILD/bench/tunnel/pellix_lossy" "$@"
