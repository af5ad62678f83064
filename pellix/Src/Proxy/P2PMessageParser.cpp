/*
 * Converts in both directions between message body texts and the ICE candidate record, and reads
 * and writes relay agent addresses. Incoming lists all pass through string2Addr, which appends to
 * the record, so the fill order local, port map, public decides each candidate's index. Bad input
 * is logged and mostly skipped, so a partly readable message still yields candidates. No state is
 * kept between calls: results go into the record or body the caller passes in.
 */
#include "Proxy/P2PMessageParser.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "P2PSDK/Common.h"
#include "P2PSDK/SigLog.h"

namespace Vornex {
namespace Tou {
namespace {

using DAZEzaruz::ICEConfig;
using DAZEzaruz::kICEIdLength;
using DAZEzaruz::kICEMaxCandidates;

// Bounds one comma-separated piece. A longer one makes string2Addr give up on the whole text,
// while a shorter piece that is no address is only skipped.
const size_t kMaxPieceLength = 127;
// The three limits add up to 12 + 2 + 2 = 16, the record's capacity, so full local and port map
// lists still leave room for the public addresses.
const int kMaxLocal = 12;
const int kMaxPortMap = 2;
const int kMaxPublic = 2;

bool isIpv4Literal(const std::string& text) {
  in_addr parsed;
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

// 1..65535 written with digits only.
bool readPort(const std::string& text, int& port) {
  // Five digits keep the value at 99999 or less, so the sum below cannot overflow. Leading zeros
  // pass: "00080" reads as 80. On failure the caller's port is left as it was.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = value;
  return true;
}

void logWrongMessage(const std::string& text) {
  // The text comes from a message, so it is logged as Base64 and control characters or line breaks
  // in it cannot disturb the log.
  SIG_LOG(1, "wrong message: %s!\n", encodeBase64Text(text).c_str());
}

std::string textOf(const MsgKeyMap& body, int key) {
  auto it = body.find(key);
  return it == body.end() ? std::string() : it->second;
}

// Up to 8 hexadecimal numbers separated by whitespace; the low byte of each.
void readIdentify(const std::string& text, uint8_t id[kICEIdLength]) {
  std::istringstream in(text);
  std::string word;
  for (int i = 0; i < kICEIdLength && in >> word; ++i) {
    char* end = nullptr;
    unsigned long value = std::strtoul(word.c_str(), &end, 16);
    // Bytes not reached keep their earlier value, which is zero after the memset in fillFromLists.
    // For example "a 1ff" gives 0x0a, 0xff and then zeros.
    if (end == word.c_str()) return;  // the first word that does not read ends the list
    id[i] = static_cast<uint8_t>(value & 0xff);
  }
}

std::string identifyText(const uint8_t id[kICEIdLength]) {
  std::string text;
  // Room for two hexadecimal digits and the terminator. There is no zero padding, so 0x0a is
  // written as "a", which readIdentify reads back.
  char part[4];
  for (int i = 0; i < kICEIdLength; ++i) {
    std::snprintf(part, sizeof part, "%x", id[i]);
    if (i) text += ' ';
    text += part;
  }
  return text;
}

std::string entryIp(const DAZEzaruz::ICEAddrEntry& entry) {
  // The length is bounded by the field, so an address that fills it without a terminator is not
  // read past its end.
  return std::string(entry.ip, strnlen(entry.ip, sizeof entry.ip));
}

// A non-null localAddr replaces the body's LocalAddr entirely, even when it is empty. A list that
// fails is logged and the next one is still tried; only the final candidate count decides the
// result.
bool fillFromLists(const MsgKeyMap& body, const std::string* localAddr, ICEConfig& config) {
  // string2Addr appends at candidateCount, so the count has to start from zero here.
  std::memset(&config, 0, sizeof config);
  if (localAddr) {
    if (!localAddr->empty() && !CP2PMessageParser::string2Addr(*localAddr, config, kMaxLocal))
      SIG_LOG(2, "message to localAddr fail, [%s]\n", encodeBase64Text(*localAddr).c_str());
  } else if (body.count(msgKeyLocalAddr)) {
    std::string text = textOf(body, msgKeyLocalAddr);
    if (!CP2PMessageParser::string2Addr(text, config, kMaxLocal))
      SIG_LOG(2, "message to localAddr fail, [%s]\n", encodeBase64Text(text).c_str());
  }
  if (body.count(msgKeyPortMapAddr)) {
    std::string text = textOf(body, msgKeyPortMapAddr);
    if (!CP2PMessageParser::string2Addr(text, config, kMaxPortMap))
      SIG_LOG(2, "message to portMapAddr fail, [%s]\n", encodeBase64Text(text).c_str());
  }
  std::string pub = textOf(body, msgKeyPubAddr);
  if (!CP2PMessageParser::string2Addr(pub, config, kMaxPublic))
    SIG_LOG(2, "message to pubAddr fail, [%s]\n", encodeBase64Text(pub).c_str());
  if (body.count(msgKeyIdentify)) readIdentify(textOf(body, msgKeyIdentify), config.localId);
  return config.candidateCount > 0;
}

}  // namespace

bool CP2PMessageParser::string2Addr(const std::string& text, ICEConfig& config, int max) {
  if (text.empty()) {
    SIG_LOG(1, "val is empty!\n");
    return false;
  }
  size_t colon = text.rfind(':');
  int port = 0;
  if (colon == std::string::npos || !readPort(text.substr(colon + 1), port)) {
    logWrongMessage(text);
    return false;
  }
  // The count serves as an array index below, so a record with a count out of range is refused
  // before anything is written.
  if (config.candidateCount < 0 || config.candidateCount > kICEMaxCandidates) return false;
  int taken = 0;
  size_t start = 0;
  const std::string list = text.substr(0, colon);
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string piece = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
    // Stepping past the end finishes the loop after the last piece. A trailing comma still yields
    // one empty piece, which is logged and skipped.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    // Once a limit is reached the remaining pieces are passed over without being checked, so even
    // an overlong one no longer fails the call.
    if (taken >= max || config.candidateCount >= kICEMaxCandidates) continue;
    if (piece.size() > kMaxPieceLength) {
      SIG_LOG(1, "addr len is out of range\n");
      // Entries appended before this piece stay in the record although the call returns false.
      return false;
    }
    if (!isIpv4Literal(piece)) {
      logWrongMessage(piece);
      continue;
    }
    DAZEzaruz::ICEAddrEntry& entry = config.candidates[config.candidateCount];
    std::memset(entry.ip, 0, sizeof entry.ip);
    std::memcpy(entry.ip, piece.data(), piece.size());
    entry.port = port;
    ++config.candidateCount;
    ++taken;
  }
  // True means the text was well formed, not that an address was taken; callers look at
  // candidateCount for that.
  return true;
}

bool CP2PMessageParser::msg2Addr(const MsgKeyMap& body, ICEConfig& config) {
  return fillFromLists(body, nullptr, config);
}

bool CP2PMessageParser::msg2Addr(const MsgKeyMap& body, const std::string& localAddr,
                                 ICEConfig& config) {
  return fillFromLists(body, &localAddr, config);
}

bool CP2PMessageParser::addr2Msg(const ICEConfig& config, const std::set<std::string>& localIps,
                                 MsgKeyMap& body, int max) {
  body[msgKeyIdentify] = identifyText(config.localId);
  std::string list;
  int taken = 0;
  for (const std::string& ip : localIps) {
    // The set is sorted as text, so when there are more than max IPs the ones first in that order
    // are sent.
    if (taken++ >= max) break;
    if (!list.empty()) list += ',';
    list += ip;
  }
  // Without any IP the value is just ":port", which string2Addr accepts but takes no candidate
  // from.
  body[msgKeyLocalAddr] = list + ":" + std::to_string(static_cast<unsigned>(config.candidates[0].port));
  if (config.candidateCount > 1)
    body[msgKeyPubAddr] = entryIp(config.candidates[1]) + ":" +
                          std::to_string(static_cast<unsigned>(config.candidates[1].port));
  return true;
}

bool CP2PMessageParser::addr2Msg(const ICEConfig& config, const std::string& publicIp,
                                 int publicPort, MsgKeyMap& body) {
  body[msgKeyIdentify] = identifyText(config.localId);
  body[msgKeyPubAddr] = publicIp + ":" + std::to_string(publicPort);
  return true;
}

bool CP2PMessageParser::agentAddr2Msg(const std::string& ip, int port, MsgKeyMap& body) {
  body[msgKeyAgentAddr] = ip + ":" + std::to_string(port);
  return true;
}

int CP2PMessageParser::parseAgentAddr(const std::string& text, AgentRecord& agent) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return -1;
  std::string ip = text.substr(0, colon);
  int port = 0;
  if (!isIpv4Literal(ip) || !readPort(text.substr(colon + 1), port)) return -1;
  agent.ip = ip;
  agent.port = port;
  return 1;
}

bool CP2PMessageParser::setAgentToken(const std::string& token, AgentRecord& agent) {
  agent.token = token;
  return true;
}

std::string CP2PMessageParser::ipOfAddr(const std::string& text) {
  size_t colon = text.find(':');
  return colon == std::string::npos ? std::string() : text.substr(0, colon);
}

}  // namespace Tou
}  // namespace Vornex
