#include "PTCP/TouStreamCutter.h"

#include <algorithm>
#include <cstring>

#include "PTCP/ChannelLog.h"
#include "Proxy/TouFrame.h"

namespace Vornex {
namespace Tou {

// The stream is cut by the sizes the tunnel reader checks every message
// against, so a Syn or Ack that carries its handshake block (28 and 24
// bytes) leaves the stream whole.
int getTouPacketLen(const uint8_t* header) {
    int length = touExpectedSize(header);
    if (length < 0) CHANNEL_LOG(2, "unknown tou type:%d\n", header[0] & 0x0F);
    return length;
}

CTouStreamCutter::CTouStreamCutter() : m_bytes(kInitialCapacity) {}

int CTouStreamCutter::prepareTouPacket(const CReceiverBuffer& cache) {
    if (m_held < static_cast<int>(kTouHeaderSize)) return touCutNeedMore;
    if ((m_bytes[0] >> 4) != kTouVersion) {
        CHANNEL_LOG(1, "Invalid tou message, wrong version[%u]\n", static_cast<unsigned>(m_bytes[0] >> 4));
        return touCutBadVersion;
    }
    int length = getTouPacketLen(m_bytes.data());
    if (length < 0) {
        CHANNEL_LOG(1, "invalid tou packet len\n");
        return touCutBadType;
    }
    // Waiting for a frame the cache can never take would stall the stream.
    if (static_cast<uint32_t>(length) > cache.capacity()) {
        CHANNEL_LOG(1, "%p tou frame of %d bytes is larger than the recv buff[%u]\n", static_cast<const void*>(this),
                    length, cache.capacity());
        return touCutTooLarge;
    }
    if (m_held < length) {
        if (length > capacity()) m_bytes.resize(static_cast<size_t>(length));
        return touCutNeedMore;
    }
    if (cache.remaining() < static_cast<uint32_t>(length)) {
        // A slow reader keeps the cache short of room for a long while:
        // said once, until the reader has emptied the cache.
        if (!m_shortOfRoom) {
            CHANNEL_LOG(1, "%p recv buff not enough, remaining:%u, need:%d\n", static_cast<const void*>(this),
                        cache.remaining(), length);
            m_shortOfRoom = true;
        }
        return touCutNoRoom;
    }
    return length;
}

uint32_t CTouStreamCutter::readTouPacket(CReceiverBuffer& cache, int length) {
    Memory::CPacket packet(static_cast<size_t>(length), 0);
    if (!packet.valid()) return 0;
    memcpy(packet.getBuffer(), m_bytes.data(), static_cast<size_t>(length));
    uint32_t written = 0;
    if (cache.writeOffset(packet, 0, &written) != fifoOk) written = 0;
    if (written != 0) cache.consumeWriteBuffer(written);
    if (written < static_cast<uint32_t>(length)) {
        CHANNEL_LOG(2, "%p not write complete, need:%d, actual:%u\n", static_cast<const void*>(this), length, written);
    }
    if (written != 0) {
        memmove(m_bytes.data(), m_bytes.data() + written, static_cast<size_t>(m_held) - written);
        m_held -= static_cast<int>(written);
    }
    return written;
}

int CTouStreamCutter::readRecvCache(CReceiverBuffer& cache, uint64_t* moved) {
    if (cache.used() == 0) m_shortOfRoom = false;
    int sum = 0;
    while (m_held > 0) {
        int length = prepareTouPacket(cache);
        if (length == touCutNeedMore) break;
        if (length < 0) return length;
        uint32_t written = readTouPacket(cache, length);
        // A cache that takes nothing is as good as full: never loop on it.
        if (written == 0) return touCutNoRoom;
        sum += static_cast<int>(written);
        if (moved != nullptr) *moved += written;
    }
    return sum;
}

}  // namespace Tou
}  // namespace Vornex
