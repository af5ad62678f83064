# Shared by the benchmark scripts that run the namespace lab (sourced, from
# the repository's root): what they need before they start.

# Exits unless root: the lab's namespaces need it.
need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "the namespaces need root" >&2; exit 1; }
}

# Exits naming the first of the given tools that is missing.
need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" > /dev/null || { echo "$tool is needed (./dev.sh bench installs it)" >&2; exit 1; }
  done
}

# Exits unless TUN devices can be made (the rig's delaybox reads and writes them).
need_tun() {
  [ -c /dev/net/tun ] || { echo "/dev/net/tun is missing: the rig needs TUN devices (modprobe tun)" >&2; exit 1; }
}

# Builds TARGET (release, no sanitizers) in BUILD unless BUILD/PROGRAM is there.
build_if_missing() {  # BUILD PROGRAM TARGET
  if [ ! -x "$1/$2" ]; then
    cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_SANITIZE=OFF
    cmake --build "$1" -j"$(nproc)" --target "$3"
  fi
}
