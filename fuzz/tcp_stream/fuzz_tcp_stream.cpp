// The relay's byte stream of a TCP-relay channel, cut into tunnel frames.
// Input: byte 0 picks the receive cache's size (in KB, 1..256), byte 1 the
// read size (1..256 bytes, as a socket might deliver them); the rest is the
// stream. Every frame that comes out must start with version 1 and pass the
// tunnel reader's size check (CProxyChannel::checkTouPacket), so no message
// is cut short or run into the next; the raw buffer never grows past the
// largest frame.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Infra3/TouLog.h"
#include "PTCP/TouStreamCutter.h"
#include "Proxy/ProxyChannel.h"

using namespace Vornex::Tou;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = [] {
        Vornex::Infra::setTouLogLevel(0);
        return true;
    }();
    (void)quiet;
    if (size < 2) return 0;
    CReceiverBuffer cache((static_cast<uint32_t>(data[0]) % 256 + 1) * 1024);
    const size_t step = static_cast<size_t>(data[1]) + 1;
    data += 2;
    size -= 2;
    CTouStreamCutter cutter;
    size_t pos = 0;
    while (pos < size) {
        int room = cutter.freeSpace();
        if (room > 0) {
            size_t n = std::min<size_t>({step, size - pos, static_cast<size_t>(room)});
            memcpy(cutter.freeEnd(), data + pos, n);
            cutter.commit(static_cast<int>(n));
            pos += n;
        }
        uint64_t moved = 0;
        int rc = cutter.readRecvCache(cache, &moved);
        if (touCutIsFatal(rc)) return 0;
        if (cutter.capacity() > kTouMaxStreamFrame) abort();
        // The layer above takes every frame.
        Vornex::Memory::CPacket frame;
        while (cache.read(frame, false) == fifoOk) {
            const uint8_t* b = frame.getBuffer();
            if (frame.size() < 12 || (b[0] >> 4) != 1) abort();
            if (!CProxyChannel::checkTouPacket(frame)) abort();
        }
        if (room == 0 && rc == touCutNoRoom) abort();  // the cache was emptied: never stuck
    }
    return 0;
}
