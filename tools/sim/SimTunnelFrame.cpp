/*
 * Turns tunnel messages into fields and back, keeping no state between calls. On the way in,
 * simTouFrameSize gives the one size a message may have, simTouParse refuses any other and splits
 * header from body, and simTouReadSyn takes a Syn's body apart. On the way out, the helpers build
 * a body and simTouWrite puts the header before it.
 */
#include "SimTunnelFrame.h"

namespace sim {

namespace {

uint32_t be32(const uint8_t* p) {
  // The cast comes before the shift because a byte of 0x80 or more, promoted to int, would
  // overflow when shifted by 24.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

int simTouFrameSize(const uint8_t* h) {
  const int type = h[0] & 0x0F;
  const int length = (h[2] << 8) | h[3];
  switch (type) {
    case 0: return 12 + length;
    // 28 is the header plus a 16-byte body, whose last 8 bytes are the mss and connId.
    case 1: return length == 16 ? 28 : 20;
    case 2: return length == 12 ? 24 : 16;
    case 3: case 4: case 7: case 11: return 12;
    case 5: return 20 + length;
    case 6: return 20;
    case 8: case 9: case 10: return 16;
    default: return -1;
  }
}

bool simTouParse(const uint8_t* bytes, size_t size, SimTouFrame& out) {
  if (size < 12) return false;
  const int expected = simTouFrameSize(bytes);
  // An exact match refuses trailing bytes as well as a cut message, and out is still untouched
  // here.
  if (expected < 0 || static_cast<size_t>(expected) != size) return false;
  out.version = bytes[0] >> 4;
  out.type = bytes[0] & 0x0F;
  out.length = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  out.session = be32(bytes + 4);
  out.body.assign(reinterpret_cast<const char*>(bytes) + 12, size - 12);
  return true;
}

// The length is written as given and not checked against the body, which lets flood send messages
// whose two sizes disagree.
std::string simTouWrite(int type, uint32_t session, uint16_t length, const std::string& body) {
  std::string out;
  out.push_back(static_cast<char>(0x10 | (type & 0x0F)));
  out.push_back(0);
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  put32(out, session);
  out.append(4, '\0');
  return out + body;
}

std::string simTouAckMessage(uint32_t session, const char* code) {
  return simTouWrite(simTouAck, session, 0, std::string(code, 4));
}

std::string simTouConnWithHandshake(uint32_t session, uint32_t mss, uint32_t connId) {
  std::string body("CONN");
  put32(body, mss);
  put32(body, connId);
  return simTouWrite(simTouAck, session, 12, body);
}

// The length field holds 16 bits, so a payload must stay within 65535 bytes; 100 bytes give a
// message of 112.
std::string simTouDataMessage(uint32_t session, const std::string& payload) {
  return simTouWrite(simTouData, session, static_cast<uint16_t>(payload.size()), payload);
}

bool simTouReadSyn(const SimTouFrame& frame, SimSyn& out) {
  if (frame.type != simTouSyn || frame.body.size() < 8) return false;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(frame.body.data());
  out.priority = b[0] & 0x0F;
  out.port = static_cast<uint16_t>((b[2] << 8) | b[3]);
  for (int i = 0; i < 4; ++i) out.ip[i] = b[4 + i];
  out.handshake = frame.body.size() >= 16;
  // Without the handshake part, mss and connId keep what the caller had in them.
  if (out.handshake) {
    out.mss = be32(b + 8);
    out.connId = be32(b + 12);
  }
  return true;
}

std::string simHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xF0 gives index 15 and not a negative one.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace sim
