// The tunnel's message checks and the writers of its channel messages.
#include <arpa/inet.h>

#include "P2PSDK/SigLog.h"
#include "Proxy/ProxyChannel.h"
#include "Proxy/TouFrame.h"

namespace Vornex {
namespace Tou {

namespace {

const char kShortPacket[] = "unkown message packet! size:%d, dropping\n";

}  // namespace

// Tells session payload from the tunnel's other messages by the low four bits of the first byte;
// the high four are ignored, so 0x15 counts as type 5. The size test has to come before that byte
// is read. A true result says nothing about the packet's full length, which checkTouPacket
// compares.
bool CProxyChannel::isSessionData(const Memory::CPacket& packet)
{
    if (packet.size() < kTouHeaderSize) {
        SIG_LOG(2, kShortPacket, static_cast<int>(packet.size()));
        return false;
    }
    const uint8_t type = packet.getBuffer()[0] & 0x0F;
    return type == touTypeData || type == 5;
}

// Accepts a packet only if its size equals the length worked out from its header, so both
// truncated packets and ones with trailing bytes are dropped.
bool CProxyChannel::checkTouPacket(const Memory::CPacket& packet)
{
    const int size = static_cast<int>(packet.size());
    if (packet.size() < kTouHeaderSize) {
        SIG_LOG(2, kShortPacket, size);
        return false;
    }
    // touExpectedSize gets a bare pointer without a size, so the short-packet return above must
    // stay ahead of this call.
    const int expected = touExpectedSize(packet.getBuffer());
    if (expected == size) return true;
    SIG_LOG(2,
            "CProxyChannel::onTouPacket: recv error packet! packet.size()[%d] != [%d]packetLength message type[%d]!\n",
            size, expected, packet.getBuffer()[0] & 0x0F);
    return false;
}

int CProxyChannel::sendData(Memory::CPacket& packet)
{
    // Shared lock, held through the send so that the main channel is not swapped out meanwhile.
    // Sessions also come here through their send callback, at times with this lock already held
    // for reading by readSessions.
    Infra::CReadWriteMutexGuard guard(m_mainLock, true);
    if (!m_mainChannel) {
        SIG_LOG(2, "channel has closed!\n");
        return 0;
    }
    const int rc = m_mainChannel->send(packet);
    if (rc == -1) SIG_LOG(1, "send ret == -1, error!!!!\n");
    return rc;
}

// A result of 0 (nothing taken) or below (an error) is a failure.
bool CProxyChannel::sendMessage(Memory::CPacket message, const char* writer)
{
    // A builder that yields an invalid packet takes the same failure path as a closed channel: the
    // result is 0 and the channel is not touched.
    const int rc = message.valid() ? sendData(message) : 0;
    if (rc > 0) return true;
    Infra::touLog("libVevOride", "", __FILE__, __LINE__, writer, 1, "call sendData failed.\r\n");
    return false;
}

bool CProxyChannel::sendKeepAlive()
{
    return sendMessage(touBuildBare(touTypeKeepAlive), "CProxyChannel::sendKeepAlive");
}

bool CProxyChannel::sendPause()
{
    return sendMessage(touBuildBare(touTypePause), "CProxyChannel::sendPause");
}

bool CProxyChannel::sendFin()
{
    return sendMessage(touBuildBare(touTypeFin), "CProxyChannel::sendFin");
}

bool CProxyChannel::sendResumeSuccess()
{
    return sendMessage(touBuildBare(touTypeResumeSuccess), "CProxyChannel::sendResumeSuccess");
}

bool CProxyChannel::sendResume(uint32_t value)
{
    return sendMessage(touBuildResume(value), "CProxyChannel::sendResume");
}

bool CProxyChannel::sendAck(uint32_t sessionId, int codeIndex)
{
    return sendMessage(touBuildAck(sessionId, codeIndex), "CProxyChannel::sendAck");
}

bool CProxyChannel::sendSyn(uint32_t sessionId, const char* host, uint16_t remotePort, int priority,
                            const uint8_t* handshake)
{
    uint8_t ipv4[4];
    if (host == nullptr || inet_pton(AF_INET, host, ipv4) != 1) {
        SIG_LOG(1, "sendSyn: peer host is not an IPv4 address, sessoin[%u] not opened.\r\n", sessionId);
        return false;
    }
    SIG_LOG(4, "sendSyn connect remote [%s:%u] sessoin[%u] priority[%d].\r\n", host, remotePort, sessionId, priority);
    return sendMessage(touBuildSyn(sessionId, ipv4, remotePort, priority, handshake), "CProxyChannel::sendSyn");
}

}  // namespace Tou
}  // namespace Vornex
