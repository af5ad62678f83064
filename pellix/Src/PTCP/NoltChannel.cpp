/*
 * Runs one nolt connection as a P2P channel. The constructor creates the library handle and sets
 * its options; start binds it to the UDP socket, connects and registers it with the handler
 * manager, whose callbacks then move the channel state. Reading takes two steps: recv peeks the
 * next packet and popRecv removes it, and readTrace takes the peeked bytes back out of the
 * library's count. Statistics are read per interval, so the running totals are kept here under
 * m_counterLock. The periodic calls heartbeat and longTimeTaskDeal watch over connecting and over
 * silence once connected.
 */
#include "PTCP/NoltChannel.h"

#include <cinttypes>
#include <cstring>

#include "Infra3/Time.h"
#include "Net/Address.h"
#include "P2PSDK/LinkRecords.h"
#include "P2PSDK/ReportStat.h"
#include "P2PSDK/VersionCompare.h"
#include "PTCP/ChannelLog.h"
#include "PTCP/NoltChannelHandler.h"
#include "core/nolt_peer_end.h"
#include "core/nolt_room.h"
#include "core/nolt_send_many.h"

namespace Vornex {
namespace Tou {

namespace {

// Connection options of the library (level 0).
enum NoltChannelOption {
    kOptSndBuf = 1,
    kOptRendezvous = 3,
    kOptMss = 5,
    kOptSndBufAvail = 6,
    // Takes a pair of ints, as kOptPathMtu does; the other options set here take one.
    kOptLinkId = 9,
    kOptHsPadding = 10,
    kOptHsMssNego = 11,
    kOptPathMtu = 12,
    kOptPathMtuAdaptive = 13,
    kOptFastRetransmission = 14,
};

// That is 20 bytes of IPv4 header and 8 of UDP, so a size of 1400 gives an m_mss of 1428.
constexpr int kMssOverhead = 28;  // IP and UDP headers on top of the payload size
// Windows' own numbers for AF_INET6 and AF_INET; other platforms number IPv6 differently.
constexpr int kFamilyIpv6 = 23;
constexpr int kFamilyIpv4 = 2;
// Has to hold a whole packet, for the peek and for the drop; the largest payload is 1484 bytes
// (see kRecvBufferBytes).
constexpr int kRecvBytes = 2048;
constexpr int kRecvPeek = 2;  // copy the next whole packet, keep it
constexpr int kRecvDrop = 1;  // take the next whole packet and drop it
// What a read of an ended link answers: broken, closed, released.
constexpr int kLinkBroken = -(NOLT_ERR_LINK_STATE_BASE + NOLT_STATUS_BROKEN);
// Negated because the library returns its errors as negative values, so recv can compare its
// result directly.
constexpr int kLinkClosed = -(NOLT_ERR_LINK_STATE_BASE + NOLT_STATUS_CLOSED);
constexpr int kLinkGone = -NOLT_ERR_CONN_NOT_FOUND;
constexpr int kPathMtuProbes = 30;
constexpr uint32_t kMainLinkId = 0xFFFFFFFFu;
constexpr int kLinkRelay = 2;
// Gates the path-MTU options and also, in start, the connect without a handshake.
constexpr int kPathMtuFeature = 1;

// Fields of the library's trace record, by byte offset.
enum TraceOffset {
    // These have to match the library's record layout, and the type given to traceField has to
    // match the field's width: the two rates are doubles and kTraceOldestUnacked is 64 bits wide.
    kTraceRetransmitted = 4,
    kTraceFreeRecvBytes = 20,
    kTraceFreeSendBytes = 24,
    kTraceSendBufBytes = 32,
    kTraceInFlight = 36,
    kTraceNakLoss = 40,
    kTraceCongestionWindow = 48,
    kTraceFlowWindow = 52,
    kTraceRtt = 56,
    kTraceRto = 60,
    kTraceBandwidth = 64,
    kTraceUserBytesSent = 72,
    kTraceUserBytesRecv = 76,
    kTraceOldestUnacked = 80,
    kTraceSendRate = 88,
    kTraceRecvRate = 96,
    kTraceSendLossPercent = 104,
    kTraceRecvLossPercent = 108,
    kTraceRecvSpeed = 112,
};

// The record as the library writes it: 200 bytes, 8-byte aligned.
struct TraceRecord {
    // The alignment lets the library write its own struct, with 8-byte fields, straight into the
    // array.
    alignas(8) unsigned char bytes[CNoltChannel::kTraceBytes];
    TraceRecord() { memset(bytes, 0, sizeof bytes); }
    nolt_traceinfo_t* library() { return reinterpret_cast<nolt_traceinfo_t*>(bytes); }
};

// Copies the bytes instead of casting the pointer, which keeps clear of the alignment and aliasing
// rules. The offset is not checked against the record's size.
template <class T>
T traceField(const unsigned char* record, int offset) {
    T value;
    memcpy(&value, record + offset, sizeof value);
    return value;
}

}  // namespace

// Only builds the list; the constructor applies it. A sub channel with priority 1 and a peer that
// knows path MTU gets 8 entries: the 5 common ones, adaptive discovery, fast retransmission and
// the link id. A main channel over a relay gets 6.
std::vector<NoltOptionSetting> noltChannelOptions(int mss, int sendBufSize, int linkType, const std::string& sVersion,
                                                  int sessionId, int priority) {
    const int intLen = sizeof(int);
    std::vector<NoltOptionSetting> options = {
        {kOptMss, {mss, 0}, intLen},       {kOptRendezvous, {1, 0}, intLen},      {kOptHsPadding, {0, 0}, intLen},
        {kOptHsMssNego, {0, 0}, intLen},   {kOptSndBuf, {sendBufSize, 0}, intLen},
    };
    const bool peerKnowsPathMtu = isSVersionSupport(sVersion, kPathMtuFeature);
    uint32_t linkId = static_cast<uint32_t>(sessionId);
    if (sessionId != 0) {
        if (peerKnowsPathMtu) options.push_back({kOptPathMtuAdaptive, {1, 0}, intLen});
        if (priority == 1) options.push_back({kOptFastRetransmission, {1, 0}, intLen});
    } else {
        // A relay does not carry the probes' sizes as the path would.
        if (peerKnowsPathMtu && linkType != kLinkRelay) options.push_back({kOptPathMtu, {1, kPathMtuProbes}, 2 * intLen});
        linkId = kMainLinkId;
    }
    // Both halves carry the same id. The cast to int keeps the bits, so the main channel's
    // 0xFFFFFFFF travels as -1.
    options.push_back({kOptLinkId, {static_cast<int>(linkId), static_cast<int>(linkId)}, 2 * intLen});
    return options;
}

// A failed nolt_socket does not stop construction: m_noltfd stays negative, and start turns that
// into the connect-failed state. The -1 in m_handlerIndex means not registered yet. recvBufSize
// goes to the base class and the log, not to the library.
CNoltChannel::CNoltChannel(int sendBufSize, int recvBufSize, const ChannelReadable& readable,
                           const DAZEzaruz::ConnInfo* path, SocketPtr socket, const char* deviceKey, int linkType,
                           int size, const char* pid, const std::string& sVersion, int sessionId, int priority)
    : CP2PChannel(sendBufSize, recvBufSize, readable, path, socket, deviceKey, linkType, pid),
      m_handlerIndex(-1),
      m_mss(size + kMssOverhead),
      m_noltfd(-1),
      m_sessionId(sessionId),
      m_priority(priority),
      m_recvBalance(0),
      m_totalSent(0),
      m_sVersion(sVersion) {
    CNoltChannelHandlerManager::instance();
    // The nolt engine goes on using the UDP handle: the Socket must not close it.
    if (m_socket) m_socket->setOwnsFd(false);
    // Without a socket the family falls back to IPv4.
    int family = m_socket && m_socket->isIPv6() ? kFamilyIpv6 : kFamilyIpv4;
    m_noltfd = nolt_socket(family, 1, 0);
    if (m_noltfd < 0) {
        CHANNEL_LOG(1, "%p nolt_socket failed[%d] %s\n", static_cast<void*>(this), m_noltfd, nolt_strerror(m_noltfd));
    } else {
        // The options are set here, before start binds and connects the handle.
        for (const NoltOptionSetting& setting :
             noltChannelOptions(m_mss, sendBufSize, linkType, sVersion, sessionId, priority)) {
            setOption(setting.option, setting.values, setting.len);
        }
        // The library says when a send that met a full buffer can go on.
        nolt_set_room_notify(m_noltfd, &CNoltChannel::roomNotice, this);
    }
    CHANNEL_LOG(4,
                "create NoltChannel[%p][%u][%d] mtu[%d] sendBufferSize[%d] recvBufferSize[%d] priority[%d] "
                "sVersion[%s]\n",
                static_cast<void*>(this), static_cast<unsigned>(m_sessionId), m_noltfd, m_mss, sendBufSize,
                recvBufSize, m_priority, m_sVersion.c_str());
}

// The order matters. The channel first leaves the handler manager, then clears the room notice,
// which holds a raw pointer to this object, and closes the handle last because both earlier steps
// still name it.
CNoltChannel::~CNoltChannel() {
    CHANNEL_LOG(4, "~CNoltChannel [%p][%u][%u][%d]\n", static_cast<void*>(this), static_cast<unsigned>(m_sessionId),
                getChannelId(), m_noltfd);
    if (CNoltChannelHandlerManager* manager = CNoltChannelHandlerManager::instance())
        manager->unregistChannel(m_handlerIndex, m_noltfd);
    if (m_noltfd >= 0) {
        nolt_set_room_notify(m_noltfd, nullptr, nullptr);
        nolt_close(m_noltfd);
    }
}

// The cast is right only because the constructor registers a CNoltChannel pointer as the context.
void CNoltChannel::roomNotice(void* channel) { static_cast<CNoltChannel*>(channel)->onWritable(); }

// A refused option is logged and skipped, so one the library does not accept does not keep the
// channel from starting.
void CNoltChannel::setOption(int option, const void* value, int len) {
    int rc = nolt_setsockopt(m_noltfd, 0, option, value, len);
    if (rc < 0) {
        CHANNEL_LOG(2, "%p nolt option[%d] refused[%d] %s\n", static_cast<void*>(this), option, rc, nolt_strerror(rc));
    }
}

// Returns its own reference, taken under the lock, so the Socket stays alive for the caller even
// if linkMigration replaces m_socket meanwhile.
SocketPtr CNoltChannel::currentSocket() {
    Infra::CMutexGuard guard(m_connInfoLock);
    return m_socket;
}

int CNoltChannel::socketFd() {
    SocketPtr socket = currentSocket();
    return socket ? socket->getFd() : -1;
}

void CNoltChannel::onClose() { CHANNEL_LOG(2, "%p onClose[%d]\n", static_cast<void*>(this), m_noltfd); }

// Reached from the handler thread and directly from setHandshakeInfo, so it has to tolerate a
// second call.
void CNoltChannel::onConnect() {
    // The handshake record already connected it; this is that OUT, late.
    if (getState() == ptcpChannelStateConnSuccess) return;
    uint64_t now = Infra::monotonicMilliseconds();
    CHANNEL_LOG(4, "%p connect success[%d], sessionId:%u, time:%" PRIu64 "\n", static_cast<void*>(this), m_noltfd,
                static_cast<unsigned>(m_sessionId), now);
    // Set before the state changes: longTimeTaskDeal starts judging silence as soon as the state
    // is connected, and an older time could end the new connection at once.
    setLastRecvTime(channelSilenceNowMs());
    // A channel that already failed stays failed: its owner is tearing it down.
    if (!setConnectedUnlessFailed()) {
        CHANNEL_LOG(2, "%p connect after failure ignored[%d], state[%d]\n", static_cast<void*>(this), m_noltfd,
                    getState());
    }
}

void CNoltChannel::onException() {
    CHANNEL_LOG(2, "%p onException disconnect[%d], sessionId:%u\n", static_cast<void*>(this), m_noltfd,
                static_cast<unsigned>(m_sessionId));
    setState(ptcpChannelStateDisconnect);
}

// Shared by connect and listen. active changes only the log text, since with the rendezvous option
// both ends call connect. Each step that fails sets the connect-failed state and returns false;
// true means that connecting has begun, not that the link is up.
bool CNoltChannel::start(bool active) {
    bool ok = false;
    SocketPtr socket = currentSocket();
    int fd = socket ? socket->getFd() : -1;
    DAZEzaruz::ConnInfo path;
    getConnInfo(path);
    // The address is read as a C string below, so the copy is terminated by force.
    path.remote.ip[sizeof path.remote.ip - 1] = '\0';
    if (m_noltfd < 0) {
        CHANNEL_LOG(1, "ts fd[%d] no nolt socket[%d] %s\n", fd, m_noltfd, nolt_strerror(m_noltfd));
        setState(ptcpChannelStateConnFail);
    } else if (socket && socket->isStream()) {
        // nolt runs over datagrams, so a stream socket is refused before the library sees it.
        CHANNEL_LOG(1, "ts fd[%d] Type error\n", fd);
        setState(ptcpChannelStateConnFail);
    } else if (int rc = nolt_bind_udp(m_noltfd, fd); rc < 0) {
        CHANNEL_LOG(1, "ts bind fd[%d] fail. sessionId:%u [%d]%s\n", fd, static_cast<unsigned>(m_sessionId), rc,
                    nolt_strerror(rc));
        setState(ptcpChannelStateConnFail);
    } else {
        // Set before the connect call and the registration, so a callback that reports the
        // connection finds the state already started and is not overwritten by this line.
        setState(ptcpChannelStateConnStart);
        if (active) {
            CHANNEL_LOG(4, "%p connect[%d] sessionId:%u fd:%d, peer port:%d, time:%" PRIu64 "\n",
                        static_cast<void*>(this), m_noltfd, static_cast<unsigned>(m_sessionId), fd, path.remote.port,
                        Infra::monotonicMilliseconds());
        } else {
            CHANNEL_LOG(3, "%p listen[%d] sessionId:%u fd:%d connInfo.rca.ipAddr:%s port:%d\n",
                        static_cast<void*>(this), m_noltfd, static_cast<unsigned>(m_sessionId), fd, path.remote.ip,
                        path.remote.port);
        }
        DAZEzaruz::Address peer(path.remote.ip, static_cast<unsigned short>(path.remote.port));
        // A sub channel whose peer supports this skips the handshake packets; setHandshakeInfo
        // later supplies the peer's values and completes it. The main channel and older peers take
        // the ordinary connect.
        if (isSVersionSupport(m_sVersion, kPathMtuFeature) && m_sessionId != 0) {
            rc = nolt_connect_without_hs(m_noltfd, peer.getAddrPtr(), peer.getLength());
            if (rc < 0) {
                CHANNEL_LOG(1, "ts nolt_connect_without_hs port:%d fail. sessionId:%u [%d]%s\n", path.remote.port,
                            static_cast<unsigned>(m_sessionId), rc, nolt_strerror(rc));
            }
        } else {
            rc = nolt_connect(m_noltfd, peer.getAddrPtr(), peer.getLength());
            if (rc < 0) {
                CHANNEL_LOG(1,
                            active ? "ts nolt_connect port:%d fail. sessionId:%u [%d]%s\n"
                                   : "ts listen port:%d fail. sessionId:%u [%d]%s\n",
                            path.remote.port, static_cast<unsigned>(m_sessionId), rc, nolt_strerror(rc));
            }
        }
        if (rc < 0) {
            setState(ptcpChannelStateConnFail);
        } else {
            CNoltChannelHandlerManager* manager = CNoltChannelHandlerManager::instance();
            // Registered only after the connect call was accepted. Without a handler index nothing
            // would deliver the connection's events, so a negative one counts as a failed start.
            m_handlerIndex = manager != nullptr ? manager->registChannel(m_noltfd, this) : -1;
            if (m_handlerIndex < 0) {
                setState(ptcpChannelStateConnFail);
            } else {
                ok = true;
            }
        }
    }
    // Both times are set on the failing paths too, and from different clocks: the first dates the
    // connect attempt, the second is what longTimeTaskDeal compares with its nowMs.
    setStartTime(connectClockNowMs());
    setLastRecvTime(channelSilenceNowMs());
    return ok;
}

bool CNoltChannel::connect() { return start(true); }

bool CNoltChannel::listen() { return start(false); }

// Hands the library the peer's handle, MSS and session id, which a connect without handshake did
// not exchange. On failure the negative library code is returned and the state stays as it was.
int CNoltChannel::setHandshakeInfo(const ChannelHandshakeInfo& info) {
    nolt_handshake_info_t block;
    memset(&block, 0, sizeof block);
    block.peer_noltfd = info.connId;
    block.peer_mss = info.mss;
    block.session_id = info.sessionId;
    int rc = nolt_set_handshakeinfo(m_noltfd, &block);
    if (rc < 0) {
        CHANNEL_LOG(1, "ts setHandshakeInfo[%d] fail. sessionId:%u [%d]%s\n", socketFd(),
                    static_cast<unsigned>(m_sessionId), m_noltfd, nolt_strerror(rc));
        return rc;
    }
    // The record completes the connection in the library now. Its OUT
    // reaches us only when a handler thread gets to it, and a busy handler
    // got there after the connect time-out had failed a connection that was
    // already up.
    onConnect();
    return rc;
}

// The library moves first. If it refuses, m_connInfo and m_socket still describe the old path,
// which stays in use.
int CNoltChannel::linkMigration(const DAZEzaruz::ConnInfo& newPath) {
    DAZEzaruz::ConnInfo path = newPath;
    path.remote.ip[sizeof path.remote.ip - 1] = '\0';
    DAZEzaruz::Address peer(path.remote.ip, static_cast<unsigned short>(path.remote.port));
    int rc = nolt_link_migration(m_noltfd, path.fd, peer.getAddrPtr(), peer.getLength());
    if (rc < 0) {
        CHANNEL_LOG(1, "ts linkMigration[%d] fail. sessionId:%u [%d]%s\n", path.fd, static_cast<unsigned>(m_sessionId),
                    m_noltfd, nolt_strerror(rc));
        return -1;
    }
    // The path record and the socket change together, under the path lock.
    Infra::CMutexGuard guard(m_connInfoLock);
    // The caller's record is stored as it came, not the terminated copy, so code that reads the
    // address as a string has to terminate its own copy, as start does.
    m_connInfo = newPath;
    // A new path on the same descriptor keeps the Socket object.
    if (!m_socket || m_socket->getFd() != newPath.fd) m_socket = SocketPtr(new DAZEzaruz::Socket(newPath.fd, false));
    return 0;
}

int CNoltChannel::send(Memory::CPacket& packet) {
    return nolt_send(m_noltfd, reinterpret_cast<const char*>(packet.getBuffer()), static_cast<int>(packet.size()), 0);
}

// Returns the bytes queued and puts the number of whole packets in sent, from which the caller can
// resume. For 300 packets the runs are 128, 128 and 44; if the second takes only 50, sent is 178
// and the loop ends.
int CNoltChannel::writev(Memory::CPacket* packets, int count, int* sent) {
    // The messages go to the library in runs, each queued with one lookup
    // and one wake-up of its send thread (nolt_send_many), not one by one.
    constexpr int kRun = 128;
    // Points into the packets' own buffers, so these have to stay unchanged until nolt_send_many
    // returns.
    const char* data[kRun];
    int len[kRun];
    int sum = 0;
    int whole = 0;
    while (whole < count) {
        const int run = count - whole < kRun ? count - whole : kRun;
        for (int i = 0; i < run; ++i) {
            data[i] = reinterpret_cast<const char*>(packets[whole + i].getBuffer());
            len[i] = static_cast<int>(packets[whole + i].size());
        }
        const int rc = nolt_send_many(m_noltfd, data, len, run, 0);
        // Runs queued earlier still count: sum and whole keep what was accepted before this one
        // failed.
        if (rc <= 0) {
            CHANNEL_LOG(2, "send packet failed![%d] %s\n", m_noltfd, nolt_strerror(rc));
            break;
        }
        for (int i = 0; i < rc; ++i) sum += len[i];
        whole += rc;
        if (rc < run) break;  // the send buffer is full
    }
    if (sent != nullptr) *sent = whole;
    return sum;
}

// Leaves the packet in the library; the caller takes it off with popRecv. Calling recv twice
// without that gives the same packet again.
int CNoltChannel::recv(Memory::CPacket& packet) {
    // The caller's packet again when nothing else holds it (the reader
    // consumed or dropped its last message): no allocation per message.
    Memory::CPacket into = packet.reusableFor(kRecvBytes) ? packet : Memory::CPacket(kRecvBytes, 0);
    if (!into.valid()) return 0;
    into.resize(0);
    int rc = nolt_recv(m_noltfd, reinterpret_cast<char*>(into.getBuffer()), kRecvBytes, kRecvPeek);
    if (rc > 0) {
        // Counted per peek, not per packet, because the library's own count also grows with each
        // read; readTrace subtracts this.
        m_peekedBytes += rc;
        into.resize(static_cast<size_t>(rc < kRecvBytes ? rc : kRecvBytes));
        packet = into;
        return static_cast<int>(packet.size());
    }
    // The meanings swap here: the library's 0 is an empty queue, which callers see as -1, while 0
    // from this method means the end of the stream or an error.
    if (rc == 0) return -1;
    // The link ended: the end of stream only when the peer said goodbye
    // (after its last byte, all read now); a link that broke (a refused
    // acknowledgement, its silence) or is gone without one was cut: the
    // channel is disconnected, with nothing more to read.
    if (rc == kLinkBroken || rc == kLinkClosed || rc == kLinkGone) {
        // The answer is kept because later calls may find the link already released, when the
        // library could no longer tell a goodbye from a cut.
        int end = m_linkEnd.load();
        if (end == linkEndUnknown) {
            end = nolt_peer_said_goodbye(m_noltfd) == 1 ? linkEndGoodbye : linkEndCut;
            m_linkEnd.store(end);
            if (end == linkEndCut)
                CHANNEL_LOG(2, "%p [%d] link broke without the peer's goodbye (%s), sessionId:%u\n",
                            static_cast<void*>(this), m_noltfd, nolt_strerror(rc), static_cast<unsigned>(m_sessionId));
        }
        if (end == linkEndGoodbye) return 0;
        // A channel already disconnected keeps its earlier close reason. The reason goes in before
        // the state, so whoever reacts to the state finds it set.
        if (getState() != ptcpChannelStateDisconnect) {
            setCloseReason(closeReasonException);
            setState(ptcpChannelStateDisconnect);
        }
        return -1;
    }
    return 0;  // a library error
}

// Belongs after a recv that returned a size: the library's result is not looked at, and m_taken
// goes up either way. The relaxed order is enough for a plain counter that publishes no other
// data.
void CNoltChannel::popRecv() {
    char scratch[kRecvBytes];
    nolt_recv(m_noltfd, scratch, kRecvBytes, kRecvDrop);
    m_taken.fetch_add(1, std::memory_order_relaxed);
    CNoltChannelHandler::noteTaken();
}

// If the library refuses the query, value keeps its 0 and the channel reads as having no room.
int CNoltChannel::getWritableSize() {
    int value = 0;
    int len = sizeof(int);
    nolt_getsockopt(m_noltfd, 0, kOptSndBufAvail, &value, &len);
    return value;
}

// Asks the library for the MSS in effect, which can differ from the requested m_mss; 0 means it
// could not tell.
int CNoltChannel::getMSS() {
    int value = 0;
    if (nolt_get_actualMSS(m_noltfd, &value) < 0) return 0;
    return value;
}

int CNoltChannel::setsockopt(int option, const int* value, int len) {
    if (option == kOptMss && value != nullptr) m_mss = *value;
    return nolt_setsockopt(m_noltfd, 0, option, value, len);
}

// Ends the callbacks but leaves the handle open for the destructor to close. m_handlerIndex is not
// reset, so the destructor unregisters the same pair again, and unregistChannel has to accept
// that.
void CNoltChannel::stopRecvTimer() {
    if (CNoltChannelHandlerManager* manager = CNoltChannelHandlerManager::instance())
        manager->unregistChannel(m_handlerIndex, m_noltfd);
    if (m_noltfd >= 0) nolt_set_room_notify(m_noltfd, nullptr, nullptr);
    CHANNEL_LOG(4, "Stop RecvTimer [%p][%u][%d]\r\n", static_cast<void*>(this), getChannelId(), m_noltfd);
}

// The decision is made in checkConnectTimeout; this switch only logs its outcome.
void CNoltChannel::heartbeat(uint64_t nowMs) {
    int state = 0;
    switch (checkConnectTimeout(nowMs, &state)) {
        case connectCheckNothing:
        case connectCheckConnected:
            return;
        case connectCheckTimedOut:
            CHANNEL_LOG(1, "[%d]state[%d:%s] sessionId:%u tsChannel[%p]\n", m_noltfd, ptcpChannelStateConnFail,
                        "ts channel Conn Fail", static_cast<unsigned>(m_sessionId), static_cast<void*>(this));
            return;
        case connectCheckBadState:
            CHANNEL_LOG(1, "error ts channel state[%d]\r\n", state);
            return;
    }
}

bool CNoltChannel::heartbeatDue() { return connectSupervisionLeft(); }

// Ends a connected channel in one of two ways: silence beyond the full time-out, or a shorter
// silence backed by enough refusals from the network. nowMs has to come from the same clock as
// channelSilenceNowMs, which stamps m_lastRecvTime.
void CNoltChannel::longTimeTaskDeal(uint64_t nowMs) {
    if (getState() != ptcpChannelStateConnSuccess) return;
    Infra::CMutexGuard guard(m_recvTimeLock);
    // A packet can arrive after nowMs was taken. With nowMs 5000 and a last receive at 5010 the
    // silence is 0, where the bare unsigned difference would be enormous and end the channel.
    const uint64_t silent = nowMs > m_lastRecvTime ? nowMs - m_lastRecvTime : 0;
    DAZEzaruz::ConnInfo path;
    if (silent <= channelSilenceTimeoutMs.load()) {
        // The network says the peer is gone (ICMP port unreachables for what
        // the link sent, counted by the transport since the peer's last
        // datagram): the channel ends sooner, as a PTCP channel does.
        if (silent < channelPeerRefusedSilenceMs) return;
        const int refusals = nolt_peer_refusals(m_noltfd);
        // A negative count is a library error and decides nothing; the full time-out still
        // applies.
        if (refusals < 0 || !channelPeerRefusedEnds(silent, static_cast<uint32_t>(refusals))) return;
        getConnInfo(path);
        CHANNEL_LOG(2, "[%d]ts channel peer unreachable![%" PRIu64 "] [%" PRIu64 "], %d refusals, sessionId:%u, remote port<%d>\n",
                    m_noltfd, nowMs, m_lastRecvTime, refusals, static_cast<unsigned>(m_sessionId), path.remote.port);
    } else {
        getConnInfo(path);
        CHANNEL_LOG(2, "[%d]ts channel heartbeat timeout![%" PRIu64 "] [%" PRIu64 "], sessionId:%u, remote port<%d>\n",
                    m_noltfd, nowMs, m_lastRecvTime, static_cast<unsigned>(m_sessionId), path.remote.port);
    }
    setState(ptcpChannelStateDisconnect);
}

// The record is cleared first, so callers that ignore the result read zeros after a failed read.
// In that case the totals and m_peekedBytes are left alone.
int CNoltChannel::readTrace(unsigned char* record) {
    memset(record, 0, kTraceBytes);
    int rc = nolt_get_traceinfo(m_noltfd, reinterpret_cast<nolt_traceinfo_t*>(record));
    if (rc != 0) return rc;
    // Each read starts a new interval in the library: count its bytes now,
    // whoever read it.
    int32_t sent = traceField<int32_t>(record, kTraceUserBytesSent);
    int32_t received = traceField<int32_t>(record, kTraceUserBytesRecv);
    // The library counts every read, and recv peeks each packet before
    // popRecv takes it: without the peeks a packet counts once.
    int64_t peeked = m_peekedBytes.exchange(0);
    // A 1000-byte packet peeked once and then popped gives received 2000 and peeked 1000, so half
    // the rate stays: 800 becomes 400. A peek made just after the library filled the record can
    // push peeked above received; the factor is then held at 0.
    if (received > 0) {
        // The interval's receive rate comes from the same count.
        double delivered = static_cast<double>(received - peeked) / received;
        double rate = traceField<double>(record, kTraceRecvRate) * (delivered < 0 ? 0 : delivered);
        memcpy(record + kTraceRecvRate, &rate, sizeof rate);
    }
    Infra::CMutexGuard guard(m_counterLock);
    // The sign check keeps a negative count from becoming a huge unsigned addition.
    if (sent > 0) m_totalSent += static_cast<uint64_t>(sent);
    // Signed on purpose: a peek that lands in the neighbouring interval may pull the balance down
    // for a while, and the next read evens it out.
    m_recvBalance += static_cast<int64_t>(received) - peeked;
    return rc;
}

// Current as of the last trace read; bytes moved since then are not in it.
uint64_t CNoltChannel::totalRecvBytes() {
    Infra::CMutexGuard guard(m_counterLock);
    return receivedLocked();
}

// The caller holds m_counterLock. A balance that is negative for the moment reads as 0.
uint64_t CNoltChannel::receivedLocked() const { return m_recvBalance > 0 ? static_cast<uint64_t>(m_recvBalance) : 0; }

uint64_t CNoltChannel::totalSentBytes() {
    Infra::CMutexGuard guard(m_counterLock);
    return m_totalSent;
}

void CNoltChannel::perform(ChannelPerf& perf, nolt_traceinfo_t& trace) {
    unsigned char* record = reinterpret_cast<unsigned char*>(&trace);
    // Comes before the totals are read, so they include the interval just ended. If it fails, the
    // interval fields are 0 while the totals keep their last values.
    readTrace(record);
    const uint64_t liveMs = liveMilliseconds();
    perf.liveSeconds = liveMs / 1000;
    {
        Infra::CMutexGuard guard(m_counterLock);
        // Whole units of 1024 bytes, rounded down: 5000 bytes give 4.
        perf.recvKBytes = receivedLocked() >> 10;
        perf.sendKBytes = m_totalSent >> 10;
    }
    // Percent to fraction: 5 becomes 0.05.
    perf.lossRatio = traceField<uint32_t>(record, kTraceSendLossPercent) / 100.0;
    perf.recvLossRatio = traceField<uint32_t>(record, kTraceRecvLossPercent) / 100.0;
    perf.recvRate = traceField<double>(record, kTraceRecvRate);
    perf.sendRate = traceField<double>(record, kTraceSendRate);
    // Averages over the channel's whole life, unlike the interval rates above. They use the
    // milliseconds because liveSeconds has already lost its fraction.
    perf.avgRecvRate = averageKbit(perf.recvKBytes, liveMs);
    perf.avgSendRate = averageKbit(perf.sendKBytes, liveMs);
    perf.rtt = traceField<int32_t>(record, kTraceRtt);
    perf.rto = traceField<int32_t>(record, kTraceRto);
    perf.bandwidth = traceField<int32_t>(record, kTraceBandwidth);
    perf.recvSpeed = traceField<int32_t>(record, kTraceRecvSpeed);
    perf.packetsInFlight = traceField<uint32_t>(record, kTraceInFlight);
    perf.transport = transTypeNolt;
}

// Uses up an interval: the next reader, through whichever method, sees only what happened after
// this call.
void CNoltChannel::getPerformance(ChannelPerf& perf) {
    TraceRecord record;
    perform(perf, *record.library());
}

void CNoltChannel::getTraceInfo(ChannelTrace& trace) {
    TraceRecord record;
    readTrace(record.bytes);
    trace.bandwidth = traceField<int32_t>(record.bytes, kTraceBandwidth);
    trace.rtt = traceField<int32_t>(record.bytes, kTraceRtt);
    trace.delayMs = traceField<uint64_t>(record.bytes, kTraceOldestUnacked);
    trace.sendBufSize = traceField<int32_t>(record.bytes, kTraceSendBufBytes);
    trace.freeSendBytes = traceField<int32_t>(record.bytes, kTraceFreeSendBytes);
}

// Reads two records in a row. The second interval starts where the first ended and is very short,
// so the rates and loss figures come from the first record, while RTT, bandwidth, delay and free
// send space come from the second.
void CNoltChannel::getChannelStat(CReportStat& report) {
    ChannelPerf perf;
    TraceRecord record;
    perform(perf, *record.library());
    ChannelTrace trace;
    getTraceInfo(trace);
    const unsigned char* r = record.bytes;
    report.sendRate = traceField<double>(r, kTraceSendRate);
    report.recvRate = traceField<double>(r, kTraceRecvRate);
    report.rtt = static_cast<uint32_t>(trace.rtt);
    report.bandWidth = static_cast<uint32_t>(trace.bandwidth);
    report.lostRate = perf.lossRatio;
    report.delayTime = trace.delayMs;
    report.avgSendRate = perf.avgSendRate;
    report.avgRecvRate = perf.avgRecvRate;
    report.leftSndBuf = static_cast<uint32_t>(trace.freeSendBytes);
    report.recvLostRate = perf.recvLossRatio;
    report.leftCvdBuf = traceField<uint32_t>(r, kTraceFreeRecvBytes);
    // Widened through a signed type: ordinary counts are unchanged, while a negative one is
    // sign-extended, so -1 would appear as the largest 64-bit value.
    report.sendLoss = static_cast<uint64_t>(static_cast<int64_t>(traceField<int32_t>(r, kTraceNakLoss)));
    report.retransTotal = static_cast<uint64_t>(static_cast<int64_t>(traceField<int32_t>(r, kTraceRetransmitted)));
    report.congestWnd = traceField<uint32_t>(r, kTraceCongestionWindow);
    report.unackSize = traceField<uint32_t>(r, kTraceFlowWindow);
    report.rto = traceField<uint32_t>(r, kTraceRto);
    report.liveTime = perf.liveSeconds;
    report.recvBandWidth = static_cast<uint32_t>(perf.recvSpeed);
    report.flightData = perf.packetsInFlight;
    report.transType = transTypeNolt;
}

}  // namespace Tou
}  // namespace Vornex
