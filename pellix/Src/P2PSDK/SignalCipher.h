// Whole-datagram encryption of signalling texts and the socket calls that
// apply it. Mode 0 sends in clear; modes 1 to 3 send a 16-byte random vector
// followed by the AES-128-OFB cipher of the text under the mode's key (the
// settings of Util/SignalKeys.h). Every caller passes its ProtoType as mode.
#pragma once

#include <string>
#include <vector>

#include "Net/Socket.h"

namespace Vornex {
namespace Tou {

enum : int { signalVectorLength = 16 };

// Vector + cipher of `length` text bytes into `out` (length + 16 bytes).
// False when no random vector can be drawn, the key is missing or the cipher
// fails ("aes encrypt fail").
bool aesOfb128Encrypt(const char* text, int length, std::vector<char>& out,
                      const std::string& key);
// Deciphers `buffer` in place: the text moves to the start, is followed by a
// NUL (the buffer holds at least length + 1 bytes) and `length` becomes the
// text length. False for 16 bytes or fewer, or when the cipher fails.
bool aesOfb128Decrypt(char* buffer, int& length, const std::string& key);

// Sends over a connected socket with the given budget. Returns `length` when
// the whole (enciphered) message went out, fewer when only part did, -1 on
// failure or when encryption fails.
int sendWithMode(DAZEzaruz::Socket& socket, const char* bytes, int length, unsigned budgetMs,
                 int mode);
// Sends one datagram to `to`: `length` when it went out whole, else -1.
int sendToWithMode(DAZEzaruz::Socket& socket, const char* bytes, int length,
                   const DAZEzaruz::Address& to, int mode);
// Receives at most size - 1 bytes, deciphers them in place in modes 1 to 3
// and NUL-terminates. Bytes of text, 0 for nothing, -1 for a failure or a
// read that cannot be deciphered.
int recvWithMode(DAZEzaruz::Socket& socket, char* buffer, int size, unsigned waitMs, int mode);
int recvFromWithMode(DAZEzaruz::Socket& socket, char* buffer, int size,
                     DAZEzaruz::Address& from, unsigned waitMs, int mode);

}  // namespace Tou
}  // namespace Vornex
