// Cuts signalling messages out of a TCP byte stream. Bytes of a message that
// has not fully arrived are kept for the next read (up to 8192 bytes of
// text), and every message that a read completes is handed out, so a split
// answer and two answers in one read both arrive. In modes 1 to 3 each
// message on the stream is its own 16-byte vector followed by its cipher;
// the raw bytes are kept and deciphered from that vector on every try.
#pragma once

#include <string>
#include <vector>

namespace Vornex {
namespace Tou {

class CSignalStreamReader {
 public:
  enum : int { maxTextBytes = 8192 };

  // `protoType` is the dialect of the messages and the encryption mode.
  explicit CSignalStreamReader(int protoType);

  // Room left for the next read.
  int freeSpace() const;
  // Appends what was read (at most freeSpace() bytes are taken) and moves
  // every complete message text into `messages`. A malformed head, or a
  // message still incomplete with the buffer full, drops the kept bytes
  // with a level-1 log line; false then.
  bool feed(const char* bytes, int length, std::vector<std::string>& messages);
  // Bytes kept for the next read.
  int pending() const { return static_cast<int>(raw_.size()); }

 private:
  int capacity() const;
  // The text of the message at the front: its length in `textLength` and
  // the raw bytes it takes; 0 when it is incomplete, -1 when it never can be.
  int nextMessage(std::string& text, int& rawLength);
  void drop(const char* why);

  int protoType_;
  bool enciphered_;
  std::vector<char> raw_;
};

}  // namespace Tou
}  // namespace Vornex
