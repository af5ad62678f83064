// Two honest PTCP engines over an in-memory network whose every decision
// (lose, deliver, duplicate, and the delay of each copy, which reorders) is
// taken from the input. The input is a set-up byte, a packet count, the
// packet sizes (two bytes each), then one fate byte per datagram (and one
// more for a duplicate's delay); once it runs out the network delivers
// everything.
// Property: every packet read is the peer's next one, intact; the receive
// stores' books agree with what they hold; and unless a side gave up on a
// shut window, all packets arrive and nothing stays counted once read; the
// acknowledged point never passes what was sent.
#include <algorithm>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "PtcpPair.h"

using namespace Vornex::Tou;
using namespace ptcptest;
using vxfuzz::fail;

namespace {

// The fate of the next datagram. Low two bits: 0 lost, 1 or 2 one copy, 3
// two copies; the rest: the delay. A clean delivery once the input is used up.
LinkFate nextFate(vxfuzz::Input& in) {
    LinkFate f;
    if (in.left() == 0) return f;
    uint8_t b = in.byte();
    f.copies = (b & 3) == 0 ? 0 : (b & 3) == 3 ? 2 : 1;
    f.delayMs[0] = 1 + (b >> 2);
    if (f.copies == 2) f.delayMs[1] = 1 + in.byte() % 128;
    return f;
}

// Mostly packets of up to a datagram; a first byte with its high bit set
// asks for a large one, 0xFFFF for the largest.
uint32_t packetSize(uint8_t hi, uint8_t lo) {
    uint32_t v = uint32_t(hi) << 8 | lo;
    if (v == 0xFFFF) return CPhonyTcp::kMaxPacket;
    if (hi & 0x80) return std::min(CPhonyTcp::kMaxPacket, 1 + (v & 0x7FFF) * 2);
    return 1 + v % 1500;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (vxfuzz::quietLogs(), true);
    (void)quiet;
    vxfuzz::Input in(data, size);
    uint8_t setup = in.byte();
    uint8_t countByte = in.byte();
    uint32_t count = 1 + countByte % 6;
    std::vector<uint32_t> sizes[2];
    for (auto& side : sizes)
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t hi = in.byte();
            side.push_back(packetSize(hi, in.byte()));
        }

    PtcpLink link;
    link.keepTrace = false;
    link.fate = [&in](int) { return nextFate(in); };
    const int ackDelays[] = {0, 10, 80, 10};
    for (int side : {0, 1}) {
        link.engine[side]->setOption(ptcpOptAckDelay, ackDelays[(setup >> (2 * side)) & 3]);
        if (setup & (0x10 << side)) link.engine[side]->setOption(ptcpOptRcvBuf, 262144);
    }
    link.engine[0]->connect();
    if (setup & 0x40) link.engine[1]->connect();

    const PacketStream fromA(sizes[0], 1), fromB(sizes[1], 2);
    // The top bit picks a reader that peeks (and, with the count's top bit,
    // leaves the peeked packet for the next pump, as the tunnel does).
    const Reader reader = !(setup & 0x80) ? Reader::take
                          : (countByte & 0x80) ? Reader::peekLeaveThenPop
                                               : Reader::peekThenPop;
    PairTraffic traffic(link, fromA, fromB, reader);
    // Once the network is clean, any back-off is over well within this.
    const uint64_t settleMs = 10 * 60 * 1000;
    uint64_t cleanSince = 0;
    while (!traffic.done()) {
        if (in.left() == 0 && cleanSince == 0) cleanSince = link.clock.ms;
        if (cleanSince != 0 && link.clock.ms - cleanSince > settleMs) break;
        if (!traffic.pump()) fail(traffic.failure.c_str());
        for (int side : {0, 1}) {
            if (std::string fault = PtcpTestAccess::receiveStoreFault(*link.engine[side]); !fault.empty())
                fail(fault.c_str());
            if (std::string fault = PtcpTestAccess::sendPointsFault(*link.engine[side]); !fault.empty())
                fail(fault.c_str());
        }
        // The only way an honest engine gives up: the peer's window stayed
        // shut while nothing came back for 15 s.
        bool closed = false;
        for (int side : {0, 1}) {
            if (link.events[side].closed.empty()) continue;
            if (PtcpTestAccess::sendWindow(*link.engine[side]) != 0) fail("closed with the window open");
            closed = true;
        }
        if (closed) return 0;
        link.skipIdle();
    }
    if (!traffic.done()) fail("packets still missing on a clean network");
    for (int side : {0, 1}) {
        uint32_t buffered = 1;
        link.engine[side]->getOption(ptcpOptRcvBuffered, &buffered);
        if (buffered != 0 || link.refused[side] != 0) fail("bytes counted after all was read, or a datagram refused");
    }
    return 0;
}
