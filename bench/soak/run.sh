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
[ "$(id -u)" -eq 0 ] || { echo "the namespaces need root" >&2; exit 1; }
for tool in socat curl python3; do
  command -v "$tool" > /dev/null || { echo "$tool is needed (./dev.sh bench installs it)" >&2; exit 1; }
done
if [ ! -x "$BUILD/bench/soak/pellix_soak" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_SANITIZE=OFF
  cmake --build "$BUILD" -j"$(nproc)" --target pellix_soak
fi
exec timeout $(( (${MINUTES%.*} + 10) * 60 )) "$BUILD/bench/soak/pellix_soak" --minutes "$MINUTES" "$@"
