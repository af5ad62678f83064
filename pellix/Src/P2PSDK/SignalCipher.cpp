/*
 * Puts signalling texts on a socket and takes them off again, enciphered or in clear depending on
 * the mode. The send calls build the complete wire image, vector first, before touching the
 * socket; the receive calls decipher in the caller's buffer and end the text with a NUL. Callers
 * deal in text lengths, so the 16 extra bytes do not show when a message goes through whole.
 */
#include "P2PSDK/SignalCipher.h"

#include <openssl/rand.h>

#include <cstring>

#include "P2PSDK/SigLog.h"
#include "Util/AesOfb.h"
#include "Util/SignalKeys.h"

namespace Vornex {
namespace Tou {
namespace {

// Serves both directions: OFB XORs the data with a key stream made from key and vector, so running
// encrypt over cipher bytes gives the text back. Output is as long as input, and a shorter result
// counts as failure.
bool runCipher(const std::string& key, const unsigned char* iv, const unsigned char* in,
               int length, unsigned char* out) {
  CAesOfb aes;
  int written = 0;
  return aes.init(2, reinterpret_cast<const unsigned char*>(key.data()), key.size(), iv,
                  CAesOfb::keyAes128) &&
         aes.encrypt(in, length, out, length, &written) && written == length;
}

bool encrypted(int mode) { return mode >= 1 && mode <= 3; }

// The datagram to put on the wire: the text itself, or vector + cipher.
bool wireBytes(const char* bytes, int length, int mode, std::vector<char>& wire) {
  if (!encrypted(mode)) {
    wire.assign(bytes, bytes + length);
    return true;
  }
  std::string key;
  return CSignalKeys::modeKey(mode, key) && aesOfb128Encrypt(bytes, length, wire, key);
}

// Deciphers a positive read in place; -1 when it cannot be.
int afterRead(char* buffer, int received, int mode) {
  // Zero and negative results pass through untouched, so an idle socket does not look like a
  // cipher failure.
  if (received <= 0) return received;
  if (encrypted(mode)) {
    std::string key;
    if (!CSignalKeys::modeKey(mode, key) || !aesOfb128Decrypt(buffer, received, key)) return -1;
  }
  buffer[received] = '\0';
  return received;
}

}  // namespace

bool aesOfb128Encrypt(const char* text, int length, std::vector<char>& out,
                      const std::string& key) {
  if (!text || length < 0) return false;
  std::vector<char> wire(static_cast<size_t>(length) + signalVectorLength);
  unsigned char* iv = reinterpret_cast<unsigned char*>(wire.data());
  // Each message needs its own vector: two texts under the same key and vector would share one key
  // stream.
  if (RAND_bytes(iv, signalVectorLength) != 1) return false;
  if (!runCipher(key, iv, reinterpret_cast<const unsigned char*>(text), length,
                 iv + signalVectorLength)) {
    SIG_LOG(1, "aes encrypt fail\n");
    return false;
  }
  out.swap(wire);
  return true;
}

bool aesOfb128Decrypt(char* buffer, int& length, const std::string& key) {
  if (!buffer || length <= signalVectorLength) return false;
  int textLength = length - signalVectorLength;
  unsigned char iv[signalVectorLength];
  std::memcpy(iv, buffer, sizeof iv);
  // Deciphering goes to a scratch vector, so a failed cipher leaves buffer and length as they
  // were.
  std::vector<unsigned char> plain(static_cast<size_t>(textLength));
  if (!runCipher(key, iv, reinterpret_cast<const unsigned char*>(buffer) + signalVectorLength,
                 textLength, plain.data())) {
    SIG_LOG(1, "aes decrypt fail\n");
    return false;
  }
  std::memcpy(buffer, plain.data(), plain.size());
  buffer[textLength] = '\0';
  length = textLength;
  return true;
}

int sendWithMode(DAZEzaruz::Socket& socket, const char* bytes, int length, unsigned budgetMs,
                 int mode) {
  std::vector<char> wire;
  if (!bytes || length <= 0 || !wireBytes(bytes, length, mode, wire)) return -1;
  int sent = socket.send(wire.data(), static_cast<int>(wire.size()), budgetMs);
  if (sent < 0) return -1;
  if (sent == static_cast<int>(wire.size())) return length;
  // A partial send is reported in wire bytes but capped below length, so it cannot pass for a
  // whole one. For 100 text bytes the enciphered wire has 116: 50 sent gives 50, 108 sent gives
  // 99.
  return sent < length ? sent : length - 1;
}

int sendToWithMode(DAZEzaruz::Socket& socket, const char* bytes, int length,
                   const DAZEzaruz::Address& to, int mode) {
  std::vector<char> wire;
  if (!bytes || length <= 0 || !wireBytes(bytes, length, mode, wire)) return -1;
  int sent = socket.sendTo(wire.data(), static_cast<int>(wire.size()), to);
  return sent == static_cast<int>(wire.size()) ? length : -1;
}

int recvWithMode(DAZEzaruz::Socket& socket, char* buffer, int size, unsigned waitMs, int mode) {
  if (!buffer || size < 2) return -1;
  return afterRead(buffer, socket.recv(buffer, size - 1, waitMs), mode);
}

int recvFromWithMode(DAZEzaruz::Socket& socket, char* buffer, int size,
                     DAZEzaruz::Address& from, unsigned waitMs, int mode) {
  if (!buffer || size < 2) return -1;
  return afterRead(buffer, socket.recvFrom(buffer, size - 1, from, waitMs), mode);
}

}  // namespace Tou
}  // namespace Vornex
