// One agent of the simulated UDP relay (SimRelay.h): its socket, the agent
// request it answers, and the pair it carries. The serving thread's alone.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace sim {

// A UDP socket for the relay's own use: 4 MiB buffers, receive coalescing
// where the system has it, bound to ip:port (0: any free port). -1 when it
// cannot bind; boundPort gets the port.
int bindRelaySocket(const std::string& ip, int port, int& boundPort);

void sendDatagram(int fd, const std::string& bytes, const sockaddr_in& to);
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b);
std::string addressText(const sockaddr_in& address);

struct SimRelayAgent {
  enum class Stage { issued, started, paired };

  SimRelayAgent() = default;
  ~SimRelayAgent();  // closes the socket
  SimRelayAgent(const SimRelayAgent&) = delete;
  SimRelayAgent& operator=(const SimRelayAgent&) = delete;

  // The datagram's other end, once paired: the device for the client and
  // the client for the device; null for any other sender.
  const sockaddr_in* partnerOf(const sockaddr_in& from) const;

  int fd = -1;
  int port = 0;
  std::string token;
  std::string dev;  // the Dev of the agent request
  // The agent request it answers, so that a resend gets it again (within
  // the client's relay window of issuedMs).
  std::string asker;
  long long askCseq = 0;
  uint64_t issuedMs = 0;
  Stage stage = Stage::issued;
  uint64_t sinceMs = 0;  // issued, started or last seen carrying
  bool carried = false;  // since the last expiry sweep
  sockaddr_in client = {}, device = {};
};

}  // namespace sim
