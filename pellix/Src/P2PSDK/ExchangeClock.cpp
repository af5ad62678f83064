/*
 * Holds one process-wide clock pointer that is read on each exchangeClock call, so a replacement
 * takes effect at the next call.
 */
#include "P2PSDK/ExchangeClock.h"

#include <sys/time.h>

#include <atomic>

#include "Infra3/Time.h"

namespace Vornex {
namespace Tou {
namespace {

class RealExchangeClock : public ExchangeClock {
 public:
  uint64_t nowMs() override { return Infra::monotonicMilliseconds(); }
  bool waitReadable(DAZEzaruz::Socket& socket, unsigned waitMs) override {
    if (socket.getFd() < 0) return false;
    // 2500 ms becomes 2 s and 500000 us.
    timeval wait = {static_cast<time_t>(waitMs / 1000),
                    static_cast<suseconds_t>((waitMs % 1000) * 1000)};
    return socket.select(1, &wait) > 0;
  }
};

RealExchangeClock gRealClock;
// Not owned: an installed clock must outlive its use.
std::atomic<ExchangeClock*> gInstalled{nullptr};

}  // namespace

ExchangeClock& exchangeClock() {
  ExchangeClock* installed = gInstalled.load();
  return installed ? *installed : gRealClock;
}

void setExchangeClock(ExchangeClock* clock) { gInstalled.store(clock); }

}  // namespace Tou
}  // namespace Vornex
