// Messages a device should not send, against a device end in the test
// process: each is dropped with its log line and the tunnel goes on; a storm
// of random and mutated messages leaves a running session byte-exact.
#include <gtest/gtest.h>

#include <random>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "TcpServers.h"
#include "TouLogLines.h"

using namespace ChanClientTest;
using tunnelbench::LocalTcpPair;

namespace {

// Header of type, length and session id, then `body` zero bytes.
std::string message(int type, int length, uint32_t id, size_t body)
{
    std::string out(kTouHeaderSize + body, '\0');
    touWriteHeader(reinterpret_cast<uint8_t*>(&out[0]), static_cast<TouType>(type), static_cast<uint16_t>(length), id);
    return out;
}

bool connectTunnel(ScriptedTunnel& t)
{
    return t.client && t.device.connected() && testsupport::eventually([&] {
               t.client->heartbeat();
               return t.client->getState() == proxyChannelStateConnSuccess;
           });
}

// One local connection through the tunnel, answered by the device end.
std::unique_ptr<LocalTcpPair> openSession(ScriptedTunnel& t, uint32_t* id)
{
    std::unique_ptr<LocalTcpPair> pair(new LocalTcpPair());
    if (!t.client->createTcpSession(pair->session, 0, "127.0.0.1", 7)) return nullptr;
    std::vector<ProxySessionPtr> s = t.client->sessions();
    if (s.size() != 1 || !testsupport::eventually([&] { return s[0]->getState() == sessionConnSuccess; }))
        return nullptr;
    *id = s[0]->getSessionId();
    return pair;
}

// Writes `total` seeded bytes and reads the device's echo; true when it
// came back byte-exact.
bool echoesExactly(LocalTcpPair& pair, uint32_t seed, uint64_t total)
{
    std::thread writer([&] { ProxyTest::sendStream(pair.peer, seed, total); });
    uint64_t got = 0;
    const std::string hash = ProxyTest::receiveStream(pair.peer, total, &got);
    writer.join();
    return got == total && hash == ProxyTest::streamHash(seed, total);
}

struct HostileCase {
    const char* name;
    std::string bytes;
    const char* log;  // the line it must leave; null: none of the dispatcher's lines
    size_t lines;     // how often (each of the two message checks logs a short packet)
};

}  // namespace

TEST(ChanClientHostile, EachStrayMessageIsDroppedWithItsLogLine)
{
    const std::vector<HostileCase> cases = {
        {"data for an unknown session", message(touTypeData, 4, 0xDEADBEEF, 4), nullptr, 0},
        {"acknowledgement for an unknown session", message(touTypeAck, 0, 0xDEADBEEF, 4), nullptr, 0},
        {"data shorter than its length", message(touTypeData, 10, 5, 4), "packet.size()[16] != [22]packetLength", 1},
        {"keep-alive with a body", message(touTypeKeepAlive, 0, 0, 4), "packet.size()[16] != [12]packetLength", 1},
        {"short packet", std::string(11, '\x10'), "unkown message packet! size:11", 2},
        {"type 12", message(12, 0, 0, 0), "[-1]packetLength message type[12]", 1},
        {"session request", message(touTypeSyn, 8, 9, 8), "recv error msg[touTypeSyn]", 1},
        {"type 6", message(6, 0, 0, 8), "invalid tou message[6]", 1},
        {"pause", message(touTypePause, 0, 0, 0), "invalid tou message[7]", 1},
        {"resume", message(touTypeResume, 0, 0, 4), "invalid tou message[9]", 1},
        {"resume success", message(touTypeResumeSuccess, 0, 0, 0), "invalid tou message[11]", 1},
        {"pause acknowledgement without a pause", message(touTypePauseAck, 0, 0, 4),
         "recv touTypePauseAck in switch state[0]", 1},
    };
    ScriptedTunnel t(kP2P);
    ASSERT_TRUE(connectTunnel(t));
    uint32_t id = 0;
    std::unique_ptr<LocalTcpPair> pair = openSession(t, &id);
    ASSERT_TRUE(pair);
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChannelTest::TouLogLines log;
        t.device.send(c.bytes);
        if (c.log != nullptr) {
            EXPECT_TRUE(testsupport::eventually([&] { return log.count(c.log) == c.lines; }));
        }
        // The session behind it still answers, so the message was handled.
        EXPECT_TRUE(echoesExactly(*pair, 0x0A, 1000));
        EXPECT_EQ(log.count("invalid tou message") + log.count("recv error msg") + log.count("packetLength") +
                      log.count("unkown message") + log.count("touTypePauseAck in switch"),
                  c.lines);
        EXPECT_EQ(t.client->getState(), proxyChannelStateConnSuccess);
        EXPECT_EQ(t.client->getSwitchState(), switchStateInit);
    }
    // A resume acknowledgement outside a switch changes nothing either.
    t.device.send(message(touTypeResumeAck, 0, 0, 4));
    EXPECT_TRUE(echoesExactly(*pair, 0x0B, 1000));
    EXPECT_EQ(t.client->getSwitchState(), switchStateInit);
    EXPECT_EQ(t.client->sessions().size(), 1u);
}

// 10000 random and mutated messages from the device while a session moves
// 1 MiB each way: the session stays byte-exact, the tunnel stays up.
TEST(ChanClientHostile, RandomAndMutatedMessagesLeaveTheSessionExact)
{
    ScriptedTunnel t(kP2P);
    ASSERT_TRUE(connectTunnel(t));
    uint32_t id = 0;
    std::unique_ptr<LocalTcpPair> pair = openSession(t, &id);
    ASSERT_TRUE(pair);

    std::mt19937 rng(0xC4A7);
    const std::vector<std::string> seeds = {
        message(touTypeData, 100, 77, 100), message(touTypeAck, 0, 77, 4), message(touTypeAck, 12, 77, 12),
        message(touTypeSyn, 16, 78, 16),    message(5, 8, 79, 16),         message(6, 0, 0, 8),
        message(touTypePauseAck, 0, 0, 4),  message(touTypeResumeAck, 0, 0, 4), message(touTypeKeepAlive, 0, 0, 0),
    };
    std::thread storm([&] {
        for (int i = 0; i < 10000; ++i) {
            std::string m;
            if (rng() % 2 == 0) {
                m.resize(1 + rng() % (rng() % 8 == 0 ? 2000 : 64));
                for (char& c : m) c = static_cast<char>(rng());
            } else {
                m = seeds[rng() % seeds.size()];
                for (int flips = 1 + rng() % 4; flips > 0; --flips) m[rng() % m.size()] ^= static_cast<char>(1 << (rng() % 8));
                if (rng() % 4 == 0) m.resize(1 + rng() % (m.size() + 8));
            }
            // A well-formed Fin would end the tunnel for good, and messages
            // for the running session would rightly change its stream.
            if ((uint8_t(m[0]) & 0x0F) == touTypeFin) continue;
            if (m.size() >= 8 && be32(reinterpret_cast<const uint8_t*>(m.data()) + 4) == id) continue;
            t.device.send(m);
            if (t.device.queued() > 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(echoesExactly(*pair, 0x5EED, 1024 * 1024));
    storm.join();
    ASSERT_TRUE(testsupport::eventually([&] { return t.device.queued() == 0; }));
    EXPECT_TRUE(echoesExactly(*pair, 0x5EEE, 4096));
    EXPECT_EQ(t.client->getState(), proxyChannelStateConnSuccess);
}
