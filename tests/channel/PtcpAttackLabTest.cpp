// Two PTCP channels between hosts of a test network (namespaces on one LAN
// segment: A 192.0.2.2, B 192.0.2.3) and a third host, 192.0.2.4, that forges
// resets from each channel's peer address and port (raw IPv4 datagrams it
// writes itself), aimed at stream positions near and far from the one each
// side expects next. The channels carry on byte-exact; a forged reset at the
// exact next position still ends one, so the forgeries did reach the engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "ChannelTestSupport.h"
#include "P2PSDK/LinkRecords.h"
#include "PTCP/P2pChannelMng.h"
#include "lab/NetLab.h"

using namespace ChannelTest;
using namespace Vornex::Tou;
using stuntest::NatLab;
using stuntest::RouterOptions;

namespace {

constexpr int kBufferBytes = 256 * 1024;
typedef std::vector<uint8_t> Bytes;

void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// A raw IPv4 socket (the test writes the IP header) made inside `ns`.
int rawSocketIn(const std::string& ns) {
    int fd = -1;
    std::thread maker([&] {
        int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0) return;
        bool entered = ::setns(nsfd, CLONE_NEWNET) == 0;
        ::close(nsfd);
        if (entered) fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    });
    maker.join();
    return fd;
}

// A 24-byte PTCP reset at stream position seq, inside a UDP datagram from
// (srcIp, srcPort) to (dstIp, dstPort), inside an IPv4 packet. The kernel
// fills the IP checksum and id; UDP over IPv4 may go without a checksum.
Bytes forgedReset(const char* srcIp, uint16_t srcPort, const char* dstIp, uint16_t dstPort, uint32_t seq) {
    Bytes p(20 + 8 + 24, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    inet_pton(AF_INET, srcIp, &p[12]);
    inet_pton(AF_INET, dstIp, &p[16]);
    put16(p, 20, srcPort);
    put16(p, 22, dstPort);
    put16(p, 24, 8 + 24);
    put32(p, 28, 0x50544350);  // "PTCP"
    put32(p, 32, seq);
    p[41] = 0x04;              // RST
    put16(p, 42, 0xFFFF);
    return p;
}

struct Host {
    std::string ns;
    std::string ip;
    uint16_t port;
    PathEnd end;
    P2PChannelPtr channel;
    uint64_t sent = 0, received = 0;  // this side's stream, the peer's stream
    uint64_t sentHash = kFnvStart, receivedHash = kFnvStart;
};

void noReadable(uint64_t, uint32_t) {}

class PtcpAttackLab : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason = NatLab::unsupportedReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
    void TearDown() override {
        for (Host* h : {&a, &b}) {
            if (!h->channel) continue;
            h->channel->stopRecvTimer();
            CP2pChannelMng::removeChannel(h->channel);
            h->channel.reset();
        }
    }

    bool open(Host& h, const Host& peer) {
        int fd = stuntest::udpSocketIn(h.ns, h.port);
        if (fd < 0) return false;
        h.end.socket = SocketPtr(new Socket(fd, true));
        h.end.info.fd = fd;
        snprintf(h.end.info.local.ip, sizeof h.end.info.local.ip, "%s", h.ip.c_str());
        h.end.info.local.port = h.port;
        snprintf(h.end.info.remote.ip, sizeof h.end.info.remote.ip, "%s", peer.ip.c_str());
        h.end.info.remote.port = peer.port;
        CP2pChannelMng::create(h.channel, 0, kBufferBytes, kBufferBytes, ChannelReadable::fromFunction(&noReadable),
                               &h.end.info, h.end.socket, "pid@serial", linkThroughP2P, 0, transTypePtcp, "pid", "", 0,
                               true, 0);
        return h.channel != nullptr;
    }

    // Moves `bytes` more each way and takes them off the other side, checked
    // by hash. False when nothing moved for 20 s.
    bool carry(uint64_t bytes) {
        uint64_t target[2] = {a.sent + bytes, b.sent + bytes};
        auto lastMoved = std::chrono::steady_clock::now();
        Host* ends[2] = {&a, &b};
        while (a.received < b.sent || b.received < a.sent || a.sent < target[0] || b.sent < target[1]) {
            bool moved = false;
            for (int i = 0; i < 2; ++i) {
                Host& from = *ends[i];
                Host& to = *ends[1 - i];
                while (from.sent < target[i]) {
                    size_t n = static_cast<size_t>(std::min<uint64_t>(1200, target[i] - from.sent));
                    CPacket packet = makePacket(static_cast<uint32_t>(i + 1), from.sent, n);
                    if (from.channel->send(packet) != static_cast<int>(n)) break;
                    from.sentHash = fnv1a(from.sentHash, packet.getBuffer(), n);
                    from.sent += n;
                    moved = true;
                }
                CPacket packet;
                while (to.channel->recv(packet) > 0) {
                    to.receivedHash = fnv1a(to.receivedHash, packet.getBuffer(), packet.size());
                    to.received += packet.size();
                    to.channel->popRecv();
                    moved = true;
                }
            }
            if (moved) {
                lastMoved = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - lastMoved > std::chrono::seconds(20)) {
                return false;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return a.receivedHash == b.sentHash && b.receivedHash == a.sentHash;
    }

    // The next stream position `h` expects: its peer's CONNECT took 4, then
    // every byte the peer sent (all of it read by now).
    static uint32_t nextExpected(const Host& h) { return static_cast<uint32_t>(4 + h.received); }

    Host a, b;
    std::unique_ptr<NatLab> lab;  // outlives the channels (TearDown runs first)
};

TEST_F(PtcpAttackLab, ForgedResetsFromThePeersAddressLeaveTheStreamRunning) {
    RouterOptions lan;
    lan.lanHosts = 2;
    lab = std::make_unique<NatLab>(std::vector<RouterOptions>{lan});
    ASSERT_TRUE(lab->ok());
    const NatLab::Side& side = lab->side(0);
    a.ns = lab->clientNs(), a.ip = side.clientIp, a.port = 41000;
    b.ns = side.lanHosts[0].ns, b.ip = side.lanHosts[0].ip, b.port = 41001;
    int attacker = rawSocketIn(side.lanHosts[1].ns);
    ASSERT_GE(attacker, 0);
    auto forge = [&](const Host& victim, const Host& posingAs, uint32_t seq) {
        Bytes p = forgedReset(posingAs.ip.c_str(), posingAs.port, victim.ip.c_str(), victim.port, seq);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, victim.ip.c_str(), &to.sin_addr);
        return sendto(attacker, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(p.size());
    };

    ASSERT_TRUE(open(a, b) && open(b, a));
    ASSERT_TRUE(b.channel->listen());
    ASSERT_TRUE(a.channel->connect());
    ASSERT_TRUE(waitFor([&] { return a.channel->getState() == ptcpChannelStateConnSuccess &&
                                      b.channel->getState() == ptcpChannelStateConnSuccess; },
                        10000));
    ASSERT_TRUE(carry(1u << 20));

    // Near the expected position inside the window, just before it, far
    // past the window and at the start of the stream; several rounds, with
    // data moving in between.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (auto [victim, peer] : {std::pair<Host*, Host*>{&a, &b}, {&b, &a}}) {
            uint32_t next = nextExpected(*victim);
            for (uint32_t seq : {next + 1, next + 1000, next - 1, next + 0x40000000u, 0u}) {
                ASSERT_TRUE(forge(*victim, *peer, seq));
            }
        }
        ASSERT_TRUE(carry(512u << 10));
        EXPECT_EQ(ptcpChannelStateConnSuccess, a.channel->getState());
        EXPECT_EQ(ptcpChannelStateConnSuccess, b.channel->getState());
    }

    // The same forgery at the exact next position is taken for the peer's.
    ASSERT_TRUE(forge(a, b, nextExpected(a)));
    EXPECT_TRUE(waitFor([&] { return a.channel->getState() == ptcpChannelStateDisconnect; }, 10000));
    EXPECT_EQ(ptcpChannelStateConnSuccess, b.channel->getState());
    close(attacker);
}

}  // namespace
