// The hole list of a PTCP extension block. The input is read twice:
// - as an extension block's option bytes, which the reader must walk within
//   their bounds and whose gaps must lie where the entries say;
// - as a description of received ranges (a base, then gap/length pairs),
//   which the writer turns into a block that must read back as exactly the
//   gaps between them (at most 62, offsets cut to 16 bits).
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "PTCP/PtcpWire.h"

using namespace Vornex::Tou;

namespace {

void readArbitraryBlock(const uint8_t* data, size_t size) {
    uint32_t extLen = static_cast<uint32_t>(size < kPtcpHoleExtMax ? size : kPtcpHoleExtMax);
    std::vector<uint8_t> block(data, data + extLen);  // exactly the bytes the reader may touch
    uint32_t gaps = 0;
    parseHoleList(block.data(), extLen, [&](uint32_t, uint32_t) { ++gaps; });
    if (gaps > extLen / 4) vxfuzz::fail("more gaps than the block holds");
}

void roundTrip(const uint8_t* data, size_t size) {
    if (size < 4) return;
    uint32_t rcvNxt = getLe32(data);
    std::list<PtcpRange> ranges;
    std::vector<std::pair<uint32_t, uint32_t>> expected;
    uint32_t next = rcvNxt;
    bool first = true;
    for (size_t i = 4; i + 1 < size; i += 2) {
        // A gap of 0 bytes joins a range to the one before (never the first).
        uint32_t gap = data[i] % 64 + (first ? 1 : 0);
        uint32_t len = 1 + data[i + 1] * 16u;
        uint32_t seq = next + gap;
        if (gap > 0 && expected.size() < kPtcpMaxHoleEntries)
            expected.push_back({(next - rcvNxt) & 0xFFFF, (seq - rcvNxt - 1) & 0xFFFF});
        ranges.push_back({seq, len});
        next = seq + len;
        first = false;
    }
    uint8_t ext[kPtcpHoleExtMax];
    uint32_t written = buildHoleList(ranges, rcvNxt, ext);
    if (ranges.empty()) {
        if (written != 0) vxfuzz::fail("a block written without ranges");
        return;
    }
    if (written != 7 + 4 * expected.size() || ext[0] != written - 1) vxfuzz::fail("written block size");
    std::vector<std::pair<uint32_t, uint32_t>> read;
    bool ok = parseHoleList(ext + 1, ext[0], [&](uint32_t lo, uint32_t hi) {
        read.push_back({(lo - rcvNxt) & 0xFFFF, (hi - rcvNxt) & 0xFFFF});
    });
    if (!ok || read != expected) vxfuzz::fail("written gaps read back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readArbitraryBlock(data, size);
    roundTrip(data, size);
    return 0;
}
