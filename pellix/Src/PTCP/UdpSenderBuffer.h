// Send store of a PTCP connection: every packet from queueing until it is
// acknowledged, found by the byte offset at which it starts. Takes no lock of
// its own; the engine's lock covers it.
#pragma once

#include "PTCP/FifoBuffer.h"

namespace Vornex {
namespace Tou {

class CUdpSendBuffer : public CFifoBuffer {
public:
    explicit CUdpSendBuffer(uint32_t capacity);

    int write(CPacket& packet, uint32_t* written) override;
    int writeOffsetLocked(CPacket& packet, uint32_t offset, uint32_t* written) override;
    int readOffset(IoVec* out, int* pieceCount, uint32_t len, uint32_t offset, uint32_t* bytes) override;
    bool consumeReadData(uint32_t len) override;

    int readOffsetLocked(IoVec* out, int* pieceCount, uint32_t offset, uint32_t* bytes);
};

}  // namespace Tou
}  // namespace Vornex
