// The device's own reading and writing of tunnel messages, written from the
// message tables (12-byte big-endian header, then a body whose size the type
// fixes or the length field gives). It shares no code with the library's
// tunnel, so a misreading is never shared by both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

enum SimTouType {
  simTouData = 0,
  simTouSyn = 1,
  simTouAck = 2,
  simTouKeepAlive = 3,
  simTouFin = 4,
  simTouPause = 7,
  simTouPauseAck = 8,
  simTouResume = 9,
  simTouResumeAck = 10,
  simTouResumeSuccess = 11,
};

struct SimTouFrame {
  int version = 0;
  int type = 0;
  uint16_t length = 0;
  uint32_t session = 0;
  std::string body;  // everything after the 12-byte header
};

// Total size a message must have, from its first 12 bytes; -1 for types 12-15.
int simTouFrameSize(const uint8_t* header);
// One whole message; false when shorter than a header or not the size its
// type and length give.
bool simTouParse(const uint8_t* bytes, size_t size, SimTouFrame& out);

std::string simTouWrite(int type, uint32_t session, uint16_t length, const std::string& body);
std::string simTouAckMessage(uint32_t session, const char* code);  // four letters
// The 24-byte "CONN" (length 12) carrying the device's sub channel: its mss
// and connId, big-endian.
std::string simTouConnWithHandshake(uint32_t session, uint32_t mss, uint32_t connId);
std::string simTouDataMessage(uint32_t session, const std::string& payload);

struct SimSyn {
  int priority = 0;
  uint16_t port = 0;
  uint8_t ip[4] = {0, 0, 0, 0};
  bool handshake = false;
  uint32_t mss = 0;
  uint32_t connId = 0;
};
bool simTouReadSyn(const SimTouFrame& frame, SimSyn& out);

std::string simHex(const std::string& bytes);

}  // namespace sim
