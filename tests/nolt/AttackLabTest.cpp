// Two nolt connections between hosts of a test network (namespaces on one
// LAN segment: A 192.0.2.2, B 192.0.2.3) and a third host, 192.0.2.4, that
// plays the attacker with datagrams it writes itself: SHUTDOWNs, data, ACKs
// and NAKs aimed at both connections' ids from its own address, while data
// flows both ways. The connections carry on byte-exact and count what they
// dropped; the same SHUTDOWN from the real peer's address still ends the
// link, so the forged bytes were ones the connection would have taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "NoltHeldSocket.h"
#include "NoltLibraryFixture.h"
#include "NoltWire.h"
#include "lab/NetLab.h"

namespace {

using stuntest::NatLab;
using stuntest::RouterOptions;
using stuntest::udpSocketIn;
namespace wire = noltpeer;

bool sendRaw(int fd, const wire::Bytes &bytes, const sockaddr_in &to) {
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

// What the attacker throws at a connection whose id it knows (ids are
// sequential from a base; guessing is the easy part).
std::vector<wire::Bytes> volley(uint32_t id) {
    const uint32_t farAhead[6] = {0x08020405, 20000, 5000, 4096, 0, 0};
    return {
        wire::control(2, id, wire::Shutdown, 0, 0, {}),
        wire::control(1, id, wire::Shutdown, 0, 0, {}),
        wire::control(1, id, wire::Ack, 0, 0, wire::Bytes{0x08, 0x02, 0x04, 0x05}),  // light ACK
        wire::control(2, id, wire::Ack, 1, 0, wire::ackBody(farAhead)),
        wire::control(2, id, wire::Nak, 0, 0, wire::nakBody(1, 0x100)),
        wire::control(2, id, wire::KeepAlive, 0, 0, {}),
        wire::dataV2(id, 0x10, 3, 1, 1, 0, wire::Bytes(600, 0xEE)),
        wire::dataV1(id, 0x11, 3, 1, 1, 0, wire::Bytes(600, 0xEF)),
    };
}

struct End {
    std::string ns;
    const char *ip;
    uint16_t port;
    int udp = -1;
    int fd = -1;
    sockaddr_in addr() const { return nolttest::loopbackAddr(port, ip); }  // any IPv4 text
};

uint32_t foreignDrops(int fd) {
    nolttest::ConnRef c(fd);
    return c ? c->bufmgnt->stats.foreign_drops.load() : 0;
}

class NoltAttackLab : public nolttest::LibraryFixture {
protected:
    void SetUp() override {
        LibraryFixture::SetUp();
        std::string reason = NatLab::unsupportedReason();
        if (!reason.empty()) GTEST_SKIP() << reason;
    }
};

TEST_F(NoltAttackLab, AThirdHostCannotEndOrDisturbAConnection) {
    RouterOptions lan;
    lan.lanHosts = 2;
    NatLab lab({lan});
    ASSERT_TRUE(lab.ok());
    const NatLab::Side &side = lab.side(0);
    start(2);
    int attacker = udpSocketIn(side.lanHosts[1].ns, 0);
    ASSERT_GE(attacker, 0);

    struct Case {
        const char *name;
        bool rendezvous;  // else opened without handshake, completed with the handshake record
        uint16_t portA, portB;
    } cases[] = {{"rendezvous handshake", true, 40100, 40200}, {"opened without handshake", false, 40101, 40201}};
    std::vector<ino_t> handedOver;  // the sockets given to the library
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        End a{lab.clientNs(), side.clientIp, c.portA}, b{side.lanHosts[0].ns, side.lanHosts[0].ip.c_str(), c.portB};
        for (End *e : {&a, &b}) {
            e->udp = udpSocketIn(e->ns, e->port);
            ASSERT_GE(e->udp, 0);
            e->fd = nolt_socket(2, 2, 0);
            ASSERT_EQ(nolt_bind_udp(e->fd, e->udp), 0);
        }
        for (auto [self, other] : {std::pair<End *, End *>{&a, &b}, {&b, &a}}) {
            sockaddr_in peer = other->addr();
            if (c.rendezvous) {
                int on = 1;
                ASSERT_EQ(nolt_setsockopt(self->fd, 0, 3, &on, sizeof on), 0);
                ASSERT_EQ(nolt_connect(self->fd, reinterpret_cast<sockaddr *>(&peer), 16), 0);
            } else {
                nolttest::openWithoutHandshake(self->fd, peer, other->fd);
            }
        }
        ASSERT_TRUE(nolttest::eventually([&] {
            return nolt_getsockstatus(a.fd) == NOLT_STATUS_CONNECTED && nolt_getsockstatus(b.fd) == NOLT_STATUS_CONNECTED;
        }, 10000));

        // Data both ways; a volley at each connection at the start and after
        // every further third of the way. A round that moves nothing for 20 s
        // is a stall.
        const size_t total = 3u << 20;
        nolttest::TransferWay ab(a.fd, b.fd, 1, total), ba(b.fd, a.fd, 2, total);
        int volleys = 0;
        size_t sentPerConnection = 0;
        auto lastMoved = std::chrono::steady_clock::now();
        while (!ab.done() || !ba.done()) {
            if (volleys < 3 && ab.received >= volleys * total / 3) {
                for (End *target : {&a, &b}) {
                    for (const wire::Bytes &d : volley(static_cast<uint32_t>(target->fd))) {
                        ASSERT_TRUE(sendRaw(attacker, d, target->addr()));
                    }
                }
                sentPerConnection += volley(0).size();
                ++volleys;
            }
            bool moved = ab.pump();
            moved = ba.pump() || moved;
            if (moved) {
                lastMoved = std::chrono::steady_clock::now();
            } else {
                ASSERT_LT(std::chrono::steady_clock::now() - lastMoved, std::chrono::seconds(20))
                    << "stalled at " << ab.received << " / " << ba.received;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        EXPECT_TRUE(ab.exact());
        EXPECT_TRUE(ba.exact());
        for (End *e : {&a, &b}) {
            EXPECT_EQ(nolt_getsockstatus(e->fd), NOLT_STATUS_CONNECTED);
            EXPECT_GE(foreignDrops(e->fd), sentPerConnection);
        }

        // The first forged SHUTDOWN, word for word, from B's own socket: A
        // breaks (and, with nothing queued to accept, closes 10 ms later).
        ASSERT_TRUE(sendRaw(b.udp, volley(static_cast<uint32_t>(a.fd))[0], a.addr()));
        EXPECT_TRUE(nolttest::eventually([&] {
            int state = nolt_getsockstatus(a.fd);
            return state == NOLT_STATUS_BROKEN || state == NOLT_STATUS_CLOSED;
        }, 10000));
        for (End *e : {&a, &b}) nolt_close(e->fd);
        // The sockets are the library's: its receive threads may still poll
        // them, and it closes them when the links are released.
        handedOver.push_back(nolttest::socketInode(a.udp));
        handedOver.push_back(nolttest::socketInode(b.udp));
    }
    EXPECT_EQ(nolt_deinitialization(), 0);
    for (ino_t socket : handedOver) EXPECT_FALSE(nolttest::processHoldsSocket(socket));
    close(attacker);
}

}  // namespace
