#!/usr/bin/env bash
# The mapped port over a delayed, lossy path (25 ms each way, 1% loss, 100
# Mbit/s by default): one fetch and 8 parallel fetches over P2P/PTCP and
# P2P/nolt, beside kernel TCP (CUBIC and BBR) through socat over the same
# path, in one run. Root (namespaces). Release build in build-bench/ when
# missing. Not run by the tests. Extra arguments go to pellix_lossy
# (--delay-ms, --loss, --rate-mbit, --bytes, --parallel, --transports,
# --limit-s, --trace).
#   bench/tunnel/lossy.sh [build-dir] [pellix_lossy options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build-bench}"
shift || true
[ "$(id -u)" -eq 0 ] || { echo "the namespaces need root" >&2; exit 1; }
for tool in socat curl python3 gcc; do
  command -v "$tool" > /dev/null || { echo "$tool is needed (./dev.sh bench installs it)" >&2; exit 1; }
done
if [ ! -x "$BUILD/bench/tunnel/pellix_lossy" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_SANITIZE=OFF
  cmake --build "$BUILD" -j"$(nproc)" --target pellix_lossy
fi
BOX="$BUILD/bench/tunnel/delaybox"
# The rig's packet delayer (the one netlab.sh builds its router with).
[ -x "$BOX" ] || gcc -O2 -o "$BOX" "${NETLAB_TOOLS:-/work/shared/tools}/delaybox.c"
exec "$BUILD/bench/tunnel/pellix_lossy" --delaybox "$BOX" "$@"
