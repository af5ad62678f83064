// Where the request/answer exchanges with the servers, and the LAN query to
// the devices, read the time and wait for an answer: monotonic milliseconds
// and the socket's own wait, unless a test installs a clock of its own (one
// for the whole process, like the link clock).
#pragma once

#include <cstdint>

#include "Net/Socket.h"

namespace Vornex {
namespace Tou {

class ExchangeClock {
 public:
  virtual ~ExchangeClock() = default;
  virtual uint64_t nowMs() = 0;
  // Waits up to waitMs for a datagram on `socket`; true when one is there.
  virtual bool waitReadable(DAZEzaruz::Socket& socket, unsigned waitMs) = 0;
};

// The installed clock, else the real one.
ExchangeClock& exchangeClock();
// Null brings back the real clock.
void setExchangeClock(ExchangeClock* clock);

}  // namespace Tou
}  // namespace Vornex
