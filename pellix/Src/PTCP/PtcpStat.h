// Statistics of one PTCP engine, copied whole by the channel's perform.
#pragma once

#include <cstdint>

namespace Vornex {
namespace Tou {

struct PtcpStat {
    uint64_t bytesSent = 0;     // accepted by send and sendv (resends are not counted again)
    uint64_t bytesRecv = 0;     // taken by recv or by the pop after peeks (each packet once)
    uint64_t lostBytes = 0;     // sent again (each resent byte counts as lost)
    uint64_t retransBytes = 0;  // sent again by time-out and by hole-list retransmission
    uint32_t freeSendBytes = 0;
    uint32_t freeRecvBytes = 0;
    uint32_t reserved0 = 0;
    uint32_t reserved1 = 0;
    uint32_t congestionWindow = 0;  // congestion window at the last send attempt or acknowledgement
    uint32_t peerWindow = 0;
    uint32_t bytesInFlight = 0;
    uint32_t reserved2 = 0;
    uint32_t srtt = 0;
    uint32_t rto = 0;
    double sendRate = 0;  // written by the channel, not by the engine
    double recvRate = 0;
};

}  // namespace Tou
}  // namespace Vornex
