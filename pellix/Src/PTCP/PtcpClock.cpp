#include "PTCP/PtcpClock.h"

#include <chrono>

namespace Vornex {
namespace Tou {

namespace {
class MonotonicClock : public IPtcpClock {
public:
    uint64_t nowMs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
};
}  // namespace

IPtcpClock* monotonicPtcpClock() {
    static MonotonicClock clock;
    return &clock;
}

}  // namespace Tou
}  // namespace Vornex
