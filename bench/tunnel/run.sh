#!/usr/bin/env bash
# One tunnel session on loopback beside socat and the direct path: builds the
# release targets when missing and prints the table. Not run by the tests.
#   bench/tunnel/run.sh [build-dir] [bytes]      (default build-bench, 1 GiB)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build-bench}"
BYTES="${2:-1073741824}"
command -v socat > /dev/null || { echo "socat is needed (apt-get install socat)" >&2; exit 1; }
if [ ! -x "$BUILD/tools/tunnelbench/tunnelbench" ] || [ ! -x "$BUILD/tools/sim/simdevice" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_SANITIZE=OFF
  cmake --build "$BUILD" -j"$(nproc)" --target tunnelbench simdevice
fi
# The nolt main channel, nolt sub channels (a device of version 1.0.0) and PTCP; KINDS picks others.
for KIND in ${KINDS:-nolt nolt-sub ptcp}; do
  for BUFFER in 262144 4194304; do
    echo "kind $KIND"
    timeout 900 "$BUILD/tools/tunnelbench/tunnelbench" --simdevice "$BUILD/tools/sim/simdevice" --kind "$KIND" \
      --bytes "$BYTES" --pings 2000 --buffer "$BUFFER"
    echo
  done
done
# Eight connections at once to an echo and a file server, 16 MiB each way, checked by SHA-256.
cmake --build "$BUILD" -j"$(nproc)" --target proxy_real_path_tests
TUNNEL_PATH_BYTES=16777216 timeout 900 "$BUILD/tests/proxy/proxy_real_path_tests" \
  --gtest_filter='Kinds/TunnelEachKind.EightConnectionsToEchoAndFileServers/*' | grep -E '^\[ *(OK|FAILED) '
