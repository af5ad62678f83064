// The NAT prober's readers of server and probe-service answers, in both
// dialects. The first byte picks the dialect and the reader.
#include <cstddef>
#include <cstdint>

#include "LinkThrough/NatProbeWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int protoType = (data[0] & 1) != 0 ? 2 : 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);
  if ((data[0] & 2) != 0) {
    Vornex::Tou::StunProbeAnswer probe;
    if (Vornex::Tou::readStunProbeAnswer(text, length, protoType, probe) &&
        (probe.mappedPort < 1 || probe.mappedPort > 65535))
      __builtin_trap();
  } else {
    Vornex::Tou::StunServerAnswer server;
    if (Vornex::Tou::readStunServerAnswer(text, length, protoType, server) &&
        (server.portCount > Vornex::Tou::natProbeMaxPorts || server.stunPort < 1 ||
         server.stunPort + server.portCount > 65536))
      __builtin_trap();
  }
  return 0;
}
