/*
 * Serves the engine's clock interface from one static object, which every caller shares and none
 * may delete.
 */
#include "PTCP/PtcpClock.h"

#include "Infra3/Time.h"

namespace Vornex {
namespace Tou {

namespace {
class MonotonicClock : public IPtcpClock {
public:
    uint64_t nowMs() override { return Infra::monotonicMilliseconds(); }
};
}  // namespace

IPtcpClock* monotonicPtcpClock() {
    static MonotonicClock clock;
    return &clock;
}

}  // namespace Tou
}  // namespace Vornex
