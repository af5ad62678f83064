/*
 * Encodes the gaps between received ranges as pairs of 16-bit offsets from rcvNxt.
 */
#include "PTCP/PtcpWire.h"

namespace Vornex {
namespace Tou {

uint32_t buildHoleList(const std::list<PtcpRange>& ooo, uint32_t rcvNxt, uint8_t (&ext)[kPtcpHoleExtMax]) {
    uint32_t i = 3;
    uint32_t prevEnd = 0;
    bool first = true;
    for (const PtcpRange& range : ooo) {
        // With rcvNxt 1000 and ranges 1100+50 and 1200+50, the entries report 1000 to 1099 and
        // 1150 to 1199, both ends included.
        uint32_t high = (range.seq - rcvNxt - 1) & 0xFFFF;
        if (first) {
            ext[1] = kPtcpExtHoleList;
            putLe32(ext + 3, rcvNxt);
            putLe32(ext + 7, high << 16);
            i = 11;
            first = false;
        } else if (range.seq != prevEnd) {
            uint32_t low = (prevEnd - rcvNxt) & 0xFFFF;
            putLe32(ext + i, high << 16 | low);
            i += 4;
            // Full at 62 entries (11 + 61 * 4 = 255 bytes); later gaps go unreported.
            if (i + 4 > kPtcpHoleExtMax) break;
        }
        prevEnd = range.seq + range.len;
    }
    if (i == 3) return 0;
    ext[0] = uint8_t(i - 1);
    ext[2] = uint8_t(i - 3);
    return i;
}

}  // namespace Tou
}  // namespace Vornex
