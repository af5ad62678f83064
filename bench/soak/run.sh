#!/usr/bin/env bash
# A mapped port in mixed use for N minutes in the namespace lab, beside
# socat (root). Release build in build-bench/ when missing. Not run by the
# tests.
#   bench/soak/run.sh [minutes] [pellix_soak options...]   (default 30 minutes)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${BUILD:-build-bench}"
MINUTES="${1:-30}"
[ $# -gt 0 ] && shift
source bench/lab.sh
need_root
need_tools socat curl python3
build_if_missing "$BUILD" bench/soak/pellix_soak pellix_soak
exec timeout $(( (${MINUTES%.*} + 10) * 60 )) "$BUILD/bench/soak/pellix_soak" --minutes "$MINUTES" "$@"
