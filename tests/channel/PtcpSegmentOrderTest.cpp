// PTCP segments leave in the order they were written. Two PTCP channels move
// data both ways at once through a relay of ours that records every segment
// one of them sends: that channel's application thread writes data while its
// reactor thread writes acknowledgements for what comes in. A segment
// without payload carries the engine's next send position when written, so
// on the wire it must never fall below a position already sent (a
// zero-window probe, which repeats the last position sent, aside). The same
// transfers run with segmentation offload and receive coalescing, and with
// the plain batched calls the switch forces, and stay byte-exact.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/P2pChannelMng.h"
#include "PTCP/PtcpChannel.h"
#include "PTCP/PtcpWire.h"
#include "Infra3/Time.h"
#include "platform/datagram_batch.h"

using namespace ChannelTest;
using namespace Vornex::Tou;

namespace {

constexpr int kBufferBytes = 256 * 1024;
constexpr size_t kPacketBytes = 1400;
constexpr uint64_t kStreamBytes = 3 << 20;
constexpr int64_t kStallLimitMs = 20000;  // no byte moved for this long fails the run

struct Segment {
    uint32_t seq;
    uint32_t payload;  // 0: an acknowledgement (with or without a hole list)
};

// Two sockets between the channels: `nearA` is what channel A talks to,
// `nearB` what channel B talks to. Datagrams are carried across, each way
// dropped with the given probability, and A's are recorded.
class CapturingRelay {
public:
    explicit CapturingRelay(double loss) : m_loss(loss), m_rng(7) {
        nearA = bindLoopback();
        nearB = bindLoopback();
    }
    ~CapturingRelay() { stop(); }

    void start(int portA, int portB) {
        m_portA = portA;
        m_portB = portB;
        m_thread = std::thread([this] { run(); });
    }
    void stop() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<Segment> segmentsOfA() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_fromA;
    }
    // Datagrams that came from neither channel: counted and dropped.
    size_t strangers() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_strangers;
    }
    std::string strangerNote() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_strangerNote;
    }
    // A datagram from another port, as another test's stray would come.
    void sendStrangerTo(const PathEnd& end, const std::vector<uint8_t>& bytes) {
        PathEnd stranger = bindLoopback();
        sockaddr_in to = loopback(end.port);
        sendto(stranger.socket->getFd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }

    PathEnd nearA, nearB;

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        return to;
    }

    void run() {
        std::vector<char> buf(70000);
        pollfd fds[2] = {{nearA.socket->getFd(), POLLIN, 0}, {nearB.socket->getFd(), POLLIN, 0}};
        sockaddr_in toA = loopback(m_portA), toB = loopback(m_portB);
        std::uniform_real_distribution<double> coin(0, 1);
        while (!m_stop.load()) {
            if (poll(fds, 2, 20) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if ((fds[side].revents & POLLIN) == 0) continue;
                for (;;) {
                    sockaddr_in from{};
                    socklen_t fromLen = sizeof from;
                    ssize_t n = recvfrom(fds[side].fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
                    if (n <= 0) break;
                    // The relay's ports are ordinary loopback ports: on a busy
                    // machine another test's datagram may land on one (a port
                    // that was someone else's a moment ago). Only what the
                    // channel at this end sent is carried and judged.
                    const sockaddr_in& expected = side == 0 ? toA : toB;
                    if (from.sin_port != expected.sin_port || from.sin_addr.s_addr != expected.sin_addr.s_addr) {
                        noteStranger(from, buf.data(), static_cast<size_t>(n));
                        continue;
                    }
                    if (side == 0) record(buf.data(), static_cast<size_t>(n));
                    if (coin(m_rng) < m_loss) continue;
                    const sockaddr_in& to = side == 0 ? toB : toA;
                    sendto(fds[1 - side].fd, buf.data(), static_cast<size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
                }
            }
        }
    }

    void noteStranger(const sockaddr_in& from, const char* data, size_t len) {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_strangers;
        if (m_strangerNote.empty()) {
            char text[160];
            const auto* bytes = reinterpret_cast<const uint8_t*>(data);
            std::snprintf(text, sizeof text, "%zu bytes from port %u, first bytes %02x%02x%02x%02x %02x%02x%02x%02x", len,
                          ntohs(from.sin_port), len > 0 ? bytes[0] : 0, len > 1 ? bytes[1] : 0, len > 2 ? bytes[2] : 0,
                          len > 3 ? bytes[3] : 0, len > 4 ? bytes[4] : 0, len > 5 ? bytes[5] : 0,
                          len > 6 ? bytes[6] : 0, len > 7 ? bytes[7] : 0);
            m_strangerNote = text;
        }
    }

    void record(const char* data, size_t len) {
        if (len < kPtcpHeaderSize) return;
        const auto* bytes = reinterpret_cast<const uint8_t*>(data);
        bool holeList = bytes[hdrExt] != 0;
        uint32_t payload = holeList ? 0 : static_cast<uint32_t>(len - kPtcpHeaderSize);
        std::lock_guard<std::mutex> guard(m_lock);
        m_fromA.push_back(Segment{getBe32(bytes + hdrSeq), payload});
    }

    double m_loss;
    std::mt19937 m_rng;
    int m_portA = 0, m_portB = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<Segment> m_fromA;
    size_t m_strangers = 0;
    std::string m_strangerNote;
};

P2PChannelPtr openChannel(PathEnd& end) {
    P2PChannelPtr channel;
    CP2pChannelMng::create(channel, 0, kBufferBytes, kBufferBytes, ChannelReadable(), &end.info, end.socket,
                           "pid@serial", linkThroughP2P, 0, transTypePtcp, "pid", "", 0, true, 0);
    return channel;
}

// One side's application thread: writes its stream and takes the other's,
// checking every byte, until both are complete or nothing moved for too long.
struct StreamEnd {
    P2PChannelPtr channel;
    uint32_t sendSeed = 0, recvSeed = 0;
    std::atomic<uint64_t> sent{0}, received{0};
    std::atomic<bool> corrupt{false};

    void run(const std::atomic<bool>& abandon) {
        while (!abandon.load() && (sent.load() < kStreamBytes || received.load() < kStreamBytes)) {
            bool moved = false;
            while (sent.load() < kStreamBytes) {
                size_t n = static_cast<size_t>(std::min<uint64_t>(kPacketBytes, kStreamBytes - sent.load()));
                CPacket packet = makePacket(sendSeed, sent.load(), n);
                if (channel->send(packet) != static_cast<int>(n)) break;
                sent.fetch_add(n);
                moved = true;
            }
            CPacket packet;
            for (int size = channel->recv(packet); size > 0; size = channel->recv(packet)) {
                uint64_t at = received.load();
                for (size_t i = 0; i < packet.size(); ++i) {
                    if (packet.getBuffer()[i] != streamByte(recvSeed, at + i)) corrupt.store(true);
                }
                received.fetch_add(packet.size());
                channel->popRecv();
                moved = true;
            }
            if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

struct OrderCase {
    const char* name;
    bool aConnects;  // A opens the connection (else B does)
    double loss;
    bool offload;    // segmentation offload and receive coalescing allowed
};

struct OffloadSwitch {
    explicit OffloadSwitch(bool on) : was(vxplat::udpOffloadAllowed()) { vxplat::setUdpOffloadAllowed(on); }
    ~OffloadSwitch() { vxplat::setUdpOffloadAllowed(was); }
    bool was;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SegmentOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SegmentOrder, NoSegmentWithoutPayloadFallsBelowAPositionAlreadySent) {
    const OrderCase& c = GetParam();
    OffloadSwitch offload(c.offload);
    CapturingRelay relay(c.loss);
    PathEnd a = bindLoopback(), b = bindLoopback();
    pointAt(a, relay.nearA);
    pointAt(b, relay.nearB);
    relay.start(a.port, b.port);

    StreamEnd endA, endB;
    endA.channel = openChannel(a);
    endB.channel = openChannel(b);
    ASSERT_TRUE(endA.channel && endB.channel);
    endA.sendSeed = endB.recvSeed = 11;
    endB.sendSeed = endA.recvSeed = 22;
    P2PChannelPtr& opener = c.aConnects ? endA.channel : endB.channel;
    P2PChannelPtr& waiter = c.aConnects ? endB.channel : endA.channel;
    ASSERT_TRUE(waiter->listen());
    ASSERT_TRUE(opener->connect());
    ASSERT_TRUE(waitFor([&] { return endA.channel->getState() == ptcpChannelStateConnSuccess &&
                                      endB.channel->getState() == ptcpChannelStateConnSuccess; },
                        kStallLimitMs));

    uint64_t offloadedBefore = vxplat::udpOffloadFigures().offloadedRuns;
    std::atomic<bool> abandon{false};
    std::thread threadA([&] { endA.run(abandon); });
    std::thread threadB([&] { endB.run(abandon); });
    bool strangerSent = false;
    // What another test's datagram looked like when it landed on the relay's
    // port on a loaded machine: PTCP's header with a hole-list flag and a
    // position of no stream here, in the middle of A's stream. It is no
    // segment of A's.
    int64_t strangerAt = 0;
    auto sendStranger = [&] {
        relay.sendStrangerTo(relay.nearA, {0x50, 0x54, 0x43, 0x50, 0xde, 0xed, 0x5b, 0xbd, 0, 0, 0, 0,
                                           1,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0});
        strangerAt = static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds());
    };
    // A datagram is lost like any other when the relay's socket queue is full
    // (a starved relay thread behind A's burst): send it again until it is seen.
    auto resendStrangerIfLost = [&] {
        if (!strangerSent || relay.strangers() > 0) return;
        if (static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds()) - strangerAt >= 200) sendStranger();
    };
    // Fails only when nothing moves for the stall limit, however long the
    // whole transfer takes on a busy machine.
    uint64_t lastTotal = 0;
    int64_t lastMove = static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds());
    for (;;) {
        uint64_t total = endA.sent + endA.received + endB.sent + endB.received;
        if (total == 4 * kStreamBytes) break;
        if (!strangerSent && endA.sent.load() >= kStreamBytes / 4) {
            sendStranger();
            strangerSent = true;
        }
        resendStrangerIfLost();
        if (total != lastTotal) {
            lastTotal = total;
            lastMove = static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds());
        } else if (static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds()) - lastMove > kStallLimitMs) {
            abandon.store(true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    threadA.join();
    threadB.join();
    // A stream that ended between two looks still gets its stray, and the
    // relay reads it before it stops.
    if (!strangerSent && !abandon.load()) {
        sendStranger();
        strangerSent = true;
    }
    for (int64_t waitFrom = strangerAt; strangerSent && relay.strangers() == 0;) {
        if (static_cast<int64_t>(Vornex::Infra::monotonicMilliseconds()) - waitFrom > kStallLimitMs) break;
        resendStrangerIfLost();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    relay.stop();
    uint64_t offloaded = vxplat::udpOffloadFigures().offloadedRuns - offloadedBefore;
    for (P2PChannelPtr* channel : {&endA.channel, &endB.channel}) {
        (*channel)->stopRecvTimer();
        CP2pChannelMng::removeChannel(*channel);
        channel->reset();
    }
    EXPECT_FALSE(abandon.load()) << "stalled: A sent " << endA.sent << " got " << endA.received << ", B sent "
                                 << endB.sent << " got " << endB.received;
    EXPECT_FALSE(endA.corrupt.load() || endB.corrupt.load());
    if (!c.offload) {
        EXPECT_EQ(0u, offloaded);
    }
    if (c.offload && vxplat::udpSegmentationOffered()) {
        EXPECT_GT(offloaded, 0u);
    }

    std::vector<Segment> segments = relay.segmentsOfA();
    bool anyData = false;
    uint32_t highest = 0;  // the end of the highest position A sent so far
    size_t acks = 0, late = 0;
    std::string examples;
    for (const Segment& s : segments) {
        if (s.payload > 0) {
            uint32_t end = s.seq + s.payload;
            if (!anyData || seqLess(highest, end)) highest = end;
            anyData = true;
            continue;
        }
        ++acks;
        // A zero-window probe (a receive buffer filled by segments held
        // behind a loss) repeats the last position sent, by design.
        if (anyData && s.seq + 1 == highest) continue;
        if (anyData && seqLess(s.seq, highest)) {
            if (++late <= 5) examples += " seq " + std::to_string(s.seq) + " after " + std::to_string(highest) + ";";
        }
    }
    EXPECT_GT(relay.strangers(), 0u) << "the stray datagram never reached the relay";
    std::printf("[ %s ] %zu datagrams from elsewhere dropped by the relay (first: %s)\n", c.name, relay.strangers(),
                relay.strangerNote().c_str());
    EXPECT_GT(acks, 0u);
    EXPECT_EQ(0u, late) << late << " of " << acks << " segments without payload below a position already sent:"
                        << examples;
}

INSTANTIATE_TEST_SUITE_P(RolesAndLoss, SegmentOrder,
                         ::testing::Values(OrderCase{"connects", true, 0, true}, OrderCase{"listens", false, 0, true},
                                           OrderCase{"connects_lossy", true, 0.01, true},
                                           OrderCase{"listens_lossy", false, 0.01, true},
                                           OrderCase{"connects_without_offload", true, 0, false},
                                           OrderCase{"listens_lossy_without_offload", false, 0.01, false}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
