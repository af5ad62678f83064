/*
 * Forwards socket-style calls to one transport, which owns the engine and wraps the UDP handle,
 * and derives traffic rates from the engine's counters. A handle must be bound before connect or
 * listen, which otherwise return -1. close() ends the object's life along with its transport's.
 */
#include "PTCP/Ptcp.h"

#include "Infra3/Time.h"
#include "Infra3/TouLog.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/PhonyTcpTransport.h"

namespace Vornex {
namespace Tou {

namespace {

// kbit/s of a byte count over a span of ms; 0 for an empty span.
double kbitRate(uint64_t bytes, uint64_t elapsedMs) {
    if (elapsedMs == 0) return 0;
    // A kbit is 1024 bits here: 128000 bytes in 1000 ms give 1000.
    return static_cast<double>(bytes) * 8 * 1000 / (static_cast<double>(elapsedMs) * 1024);
}

}  // namespace

CPtcp::CPtcp(IPtcpNotify* notify, int value) : m_transport(new CPhonyTcpTransport*(new CPhonyTcpTransport(notify, value))) {}

CPtcp::~CPtcp() {
    CHANNEL_LOG(4, "~~CPtcp [%p]\r\n", static_cast<void*>(this));
    // Frees just the cell holding the pointer; the transport itself is deleted by its own close().
    delete m_transport;
}

int CPtcp::bind(int udpFd) { return (*m_transport)->bind(udpFd); }

int CPtcp::connect(const char* peerIp, int port) { return (*m_transport)->connect(peerIp, port); }

int CPtcp::listen(const char* peerIp, int port) { return (*m_transport)->doConnect(peerIp, port); }

int CPtcp::setsockopt(int option, const int* value, int len) {
    // The transport reads a whole int through value, so a shorter buffer is refused first.
    if (len < static_cast<int>(sizeof(int))) return -1;
    return (*m_transport)->setsockopt(option, value);
}

int CPtcp::getsockopt(int option, uint32_t* value) { return (*m_transport)->getsockopt(option, value); }

int CPtcp::send(Memory::CPacket& packet) { return (*m_transport)->send(packet); }

int CPtcp::writev(Memory::CPacket* packets, int count, int* sent) {
    return (*m_transport)->sendv(packets, count, sent);
}

int CPtcp::peek(Memory::CPacket& packet) { return (*m_transport)->recv(packet, true); }

void CPtcp::pop() { (*m_transport)->pop(); }

void CPtcp::getTraceInfo(ChannelTrace& trace) { (*m_transport)->engine()->getTraceInfo(trace); }

int CPtcp::perform(PtcpStat* stat, bool reset) {
    if (stat == nullptr) {
        CHANNEL_LOG(1, "%s %d Invalid param!\n", Infra::touLogFileName(__FILE__), __LINE__);
        return -1;
    }
    CPhonyTcp* engine = (*m_transport)->engine();
    uint64_t windowStart = 0;
    engine->getStat(*stat, &windowStart);
    uint64_t now = Infra::monotonicMilliseconds();
    // The subtraction is unsigned: a window start later than now would wrap to a huge span, so it
    // counts as 0 and both rates become 0.
    uint64_t elapsed = now > windowStart ? now - windowStart : 0;
    stat->sendRate = kbitRate(stat->bytesSent, elapsed);
    stat->recvRate = kbitRate(stat->bytesRecv, elapsed);
    if (reset) engine->resetStat();
    return 0;
}

uint64_t CPtcp::droppedDatagrams() { return (*m_transport)->droppedDatagrams(); }

void CPtcp::stopRecvTimer() { (*m_transport)->stopTimer(); }

// The transport leaves the reactor and timer threads before deleting itself. This object must come
// from new, and callers must not touch it afterwards.
void CPtcp::close() {
    (*m_transport)->close();
    *m_transport = nullptr;
    delete this;
}

}  // namespace Tou
}  // namespace Vornex
