// The texts the NAT prober exchanges with the P2P server and the platform's
// probe service: the server query, the probe, and the readers of their
// answers. The readers refuse values that would make the prober spend
// resources the server chose (too many ports, ports past 65535).
#pragma once

#include <cstdint>
#include <string>

namespace Vornex {
namespace Tou {

enum : uint32_t { natProbeMaxPorts = 256 };

// What a usable server answer carries.
struct StunServerAnswer {
  std::string stunHost;       // before the first ':' of STUN
  uint32_t stunPort = 0;      // 1..65535
  uint32_t portCount = 0;     // 0..256, stunPort + count - 1 <= 65535
  bool hasCheckSpace = false; // present and its milliseconds fit 32 bits
  uint32_t checkSpaceSeconds = 0;
};

struct StunProbeAnswer {
  uint32_t seq = 0;
  uint32_t mappedPort = 0;  // 1..65535
};

// "<GET> <online stun path> HTTP/1.1\r\n<ToUType>: <clientType>\r\n\r\n".
// False (out empty) for an unknown dialect or a client type that may not
// stand in a header line.
bool buildStunServerQuery(int protoType, const std::string& clientType, std::string& out);
// The probe with its XML body (seq, replaceHost 0, replacePort 0).
bool buildStunProbe(int protoType, const std::string& clientType, uint32_t seq,
                    std::string& out);

// A 200 answer with a body holding STUN and PortNum within the limits above.
bool readStunServerAnswer(const char* bytes, int length, int protoType, StunServerAnswer& out);
// A 200 answer with a body holding ip, port (1..65535) and seq.
bool readStunProbeAnswer(const char* bytes, int length, int protoType, StunProbeAnswer& out);

}  // namespace Tou
}  // namespace Vornex
