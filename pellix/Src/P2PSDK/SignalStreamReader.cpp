/*
 * Collects raw stream bytes in one buffer and hands out each signalling message once it is
 * complete. feed appends and then calls nextMessage until the front message is incomplete or
 * hopeless; after each hit it erases exactly the raw bytes used, so the next message starts at the
 * front of the buffer. Input that can never become a message empties the buffer.
 */
#include "P2PSDK/SignalStreamReader.h"

#include <algorithm>
#include <cstring>

#include "P2PSDK/SigLog.h"
#include "P2PSDK/SignalCipher.h"
#include "P2PSDK/SignalMessage.h"
#include "Util/SignalKeys.h"

namespace Vornex {
namespace Tou {
namespace {

bool holdsEndOfHead(const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; }

}  // namespace

CSignalStreamReader::CSignalStreamReader(int protoType)
    : protoType_(protoType), enciphered_(protoType >= 1 && protoType <= 3) {}

int CSignalStreamReader::capacity() const {
  // The vector bytes come on top, so the text limit stays 8192 with or without enciphering.
  return maxTextBytes + (enciphered_ ? signalVectorLength : 0);
}

int CSignalStreamReader::freeSpace() const { return capacity() - static_cast<int>(raw_.size()); }

void CSignalStreamReader::drop(const char* why) {
  SIG_LOG(1, "drop %d stream bytes, %s\n", static_cast<int>(raw_.size()), why);
  raw_.clear();
}

int CSignalStreamReader::nextMessage(std::string& text, int& rawLength) {
  int offset = 0;
  if (enciphered_) {
    if (raw_.size() <= static_cast<size_t>(signalVectorLength)) return 0;
    std::string key;
    if (!CSignalKeys::modeKey(protoType_, key)) return -1;
    // Deciphering a prefix of an OFB stream gives a prefix of the text.
    std::vector<char> plain(raw_.begin(), raw_.end());
    plain.push_back('\0');
    int length = static_cast<int>(raw_.size());
    if (!aesOfb128Decrypt(plain.data(), length, key)) return -1;
    text.assign(plain.data(), static_cast<size_t>(length));
    offset = signalVectorLength;
  } else {
    text.assign(raw_.begin(), raw_.end());
  }
  SignalMessage message;
  int total = parseSignalMessage(&message, text.data(), static_cast<int>(text.size()), protoType_);
  if (total > 0) {
    // Cuts off whatever followed, which in an enciphered stream is the next message deciphered
    // under the wrong vector.
    text.resize(static_cast<size_t>(total));
    rawLength = offset + total;
    return 1;
  }
  if (total == -2) {
    // Head complete, body short: it can still come unless it cannot fit.
    long long needed = static_cast<long long>(message.headLength) + message.contentLength;
    // A head of 200 bytes with contentLength 8000 needs 8200, over 8192, and is given up at once.
    return needed > maxTextBytes ? -1 : 0;
  }
  // The parser's -1 means malformed or merely unfinished; only a head whose empty line has arrived
  // is surely malformed.
  if (holdsEndOfHead(text)) return -1;  // a whole head that does not read
  return raw_.size() >= static_cast<size_t>(capacity()) ? -1 : 0;
}

// Messages completed before a failure stay in the vector although false is returned.
bool CSignalStreamReader::feed(const char* bytes, int length, std::vector<std::string>& messages) {
  if (bytes && length > 0)
    raw_.insert(raw_.end(), bytes, bytes + std::min(length, freeSpace()));
  for (;;) {
    std::string text;
    int rawLength = 0;
    int found = nextMessage(text, rawLength);
    if (found == 0) return true;
    if (found < 0) {
      drop(raw_.size() >= static_cast<size_t>(capacity()) ? "incomplete message fills the buffer"
                                                          : "malformed message head");
      return false;
    }
    messages.push_back(std::move(text));
    raw_.erase(raw_.begin(), raw_.begin() + rawLength);
  }
}

}  // namespace Tou
}  // namespace Vornex
