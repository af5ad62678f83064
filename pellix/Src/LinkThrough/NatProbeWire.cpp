/*
 * Builds the request texts for the probe service and turns the answers back into checked numbers.
 * Both builders share one request head, and both readers go through one body reader that fills a
 * key-to-text map. No call leaves anything behind for the next, so an answer is matched to its
 * probe through the seq it carries. A failed builder leaves its output empty, while a failed
 * reader leaves its output untouched.
 */
#include "LinkThrough/NatProbeWire.h"

#include <cerrno>
#include <cstdlib>

#include "P2PSDK/SignalMessage.h"
#include "P2PSDK/StaticTable.h"
#include "P2PSDK/XmlBody.h"

namespace Vornex {
namespace Tou {

namespace {

// The request head up to and including the ToUType line.
bool requestHead(int protoType, int path, const std::string& clientType, std::string& out) {
  out.clear();
  const char* token = dialectGetToken(protoType);
  const char* url = dialectUrlPath(protoType, path);
  const char* touType = productHeaderName(protoType, headerToUType);
  SignalMessage probe;
  // The scratch message exists only so that setSignalField can accept or refuse the client type
  // before it goes into a header line.
  if (token == nullptr || url == nullptr || touType == nullptr ||
      !setSignalField(probe.touType, clientType))
    return false;
  out = std::string(token) + " " + url + " HTTP/1.1\r\n" + touType + ": " + clientType + "\r\n";
  return true;
}

// atoi-like reading of a decimal text, but without overflow: false when the
// text is not a number at all.
bool readNumber(const std::string& text, long long& value) {
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would make
  // a good number look bad. Trailing text is ignored: "80abc" reads as 80, while "abc" leaves end
  // at the start and is refused.
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && errno != ERANGE;
}

// A 200 answer with a body, read into its fields.
bool readAnswerBody(const char* bytes, int length, int protoType, MsgKeyMap& fields) {
  if (bytes == nullptr || length <= 0) return false;
  std::string text(bytes, static_cast<size_t>(length));
  SignalMessage answer;
  if (parseSignalMessage(&answer, text.c_str(), length, protoType) <= 0) return false;
  if (answer.status != 200 || answer.contentLength <= 0 || answer.body == nullptr) return false;
  std::string body(answer.body, static_cast<size_t>(answer.contentLength));
  parseXmlBody(body, fields);
  return true;
}

bool findField(const MsgKeyMap& fields, int key, std::string& value) {
  auto it = fields.find(key);
  if (it == fields.end()) return false;
  value = it->second;
  return true;
}

}  // namespace

bool buildStunServerQuery(int protoType, const std::string& clientType, std::string& out) {
  if (!requestHead(protoType, urlOnlineStun, clientType, out)) return false;
  out += "\r\n";
  return true;
}

bool buildStunProbe(int protoType, const std::string& clientType, uint32_t seq,
                    std::string& out) {
  MsgKeyMap fields;
  fields[msgKeySeq] = std::to_string(seq);
  fields[msgKeyReplaceHost] = "0";
  fields[msgKeyReplacePort] = "0";
  std::string body;
  if (!buildXmlBody(fields, body, protoType) ||
      !requestHead(protoType, urlStunProbe, clientType, out)) {
    // buildXmlBody can fail before requestHead has cleared out, which would leave the caller's
    // earlier text in place.
    out.clear();
    return false;
  }
  out += "Content-Type: \r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return true;
}

bool readStunServerAnswer(const char* bytes, int length, int protoType, StunServerAnswer& out) {
  MsgKeyMap fields;
  std::string stun, portNum, checkSpace;
  if (!readAnswerBody(bytes, length, protoType, fields) || !findField(fields, msgKeySTUN, stun) ||
      !findField(fields, msgKeyPortNum, portNum))
    return false;
  size_t colon = stun.find(':');
  if (colon == std::string::npos || colon + 1 == stun.size()) return false;
  long long port = 0, count = 0;
  if (!readNumber(stun.substr(colon + 1), port) || port < 1 || port > 65535) return false;
  // The last port probed is port + count - 1: port 65530 with count 6 ends at 65535 and passes,
  // with count 7 it is refused. A count of 0 passes without the range test.
  if (!readNumber(portNum, count) || count < 0 || count > natProbeMaxPorts ||
      (count > 0 && port + count - 1 > 65535))
    return false;
  StunServerAnswer answer;
  answer.stunHost = stun.substr(0, colon);
  answer.stunPort = static_cast<uint32_t>(port);
  answer.portCount = static_cast<uint32_t>(count);
  long long seconds = 0;
  // This field is optional, so a bad value leaves hasCheckSpace false without refusing the answer.
  // The limit is 4294967 seconds, whose 4294967000 ms still fit 32 bits.
  if (findField(fields, msgKeyCheckSpace, checkSpace) && readNumber(checkSpace, seconds) &&
      seconds >= 0 && seconds <= 0xffffffffLL / 1000) {
    answer.hasCheckSpace = true;
    answer.checkSpaceSeconds = static_cast<uint32_t>(seconds);
  }
  out = answer;
  return true;
}

bool readStunProbeAnswer(const char* bytes, int length, int protoType, StunProbeAnswer& out) {
  MsgKeyMap fields;
  std::string ip, port, seq;
  if (!readAnswerBody(bytes, length, protoType, fields) || !findField(fields, msgKeyIp, ip) ||
      !findField(fields, msgKeyPort, port) || !findField(fields, msgKeySeq, seq))
    return false;
  long long mapped = 0, number = 0;
  if (!readNumber(port, mapped) || mapped < 1 || mapped > 65535) return false;
  if (!readNumber(seq, number)) return false;
  out.seq = static_cast<uint32_t>(number);
  out.mappedPort = static_cast<uint32_t>(mapped);
  return true;
}

}  // namespace Tou
}  // namespace Vornex
