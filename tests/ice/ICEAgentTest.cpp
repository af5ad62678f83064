// The ICE agent end to end on loopback: two agents punching each other, and an
// agent against a test peer that speaks the punch exchange from its wire
// layout and scripts what a real peer would not do.
#include "AgentHarness.h"
#include "ICEAgent/ICEAgentTuning.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <set>

using namespace icetest;
using namespace punchwire;

namespace icetest {
// The count includes the "." and ".." entries and the descriptor opendir itself holds, so it is a
// few too high by a constant amount. Only the difference between two calls means anything. If the
// directory can't be opened the result is 0.
int openFdCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}
}  // namespace icetest

namespace {

const Id kIdA{0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const Id kIdB{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};

// Restores a process-wide tuning value when the test ends.
struct TuningGuard {
    unsigned (*set)(unsigned);
    // Read while the guard is being initialised, so the guard has to be declared before the test
    // calls the setter. Otherwise it would save and restore the test's own value.
    unsigned saved;
    ~TuningGuard() { set(saved); }
};

std::string text(const ICEAddrEntry& e) { return std::string(e.ip) + ":" + std::to_string(e.port); }

// The parameter says whether both agents run with byte inversion. It is set on both or on neither,
// since a plain agent drops an inverted message.
class TwoAgents : public ::testing::TestWithParam<bool> {};

TEST_P(TwoAgents, PunchAndReportTheSamePathFromBothEnds) {
    bool invert = GetParam();
    // The silent socket is bound but never read, so its port stays occupied and swallows the SYNs.
    // The agents must get past a candidate that gives no answer at all.
    UdpEnd a, b, silent;
    ASSERT_TRUE(a.bound && b.bound && silent.bound);
    // Each lists a dead candidate first, then the other side.
    AgentPtr agentA = newAgent(), agentB = newAgent();
    ASSERT_TRUE(agentA->setConfig(makeIceConfig(a.fd(), kIdA, kIdB, kNatNoGuess, kNatNoGuess,
                                                {{"127.0.0.1", silent.port()}, {"127.0.0.1", b.port()}})));
    ASSERT_TRUE(agentB->setConfig(makeIceConfig(b.fd(), kIdB, kIdA, kNatNoGuess, kNatNoGuess,
                                                {{"127.0.0.1", silent.port()}, {"127.0.0.1", a.port()}})));
    HandlerRecord ra, rb;
    // The handler has to be in place before the start, because startConnectCheck refuses an agent
    // that has none.
    ASSERT_TRUE(agentA->setConnInfoHandler(ra.handler(), &ra));
    ASSERT_TRUE(agentB->setConnInfoHandler(rb.handler(), &rb));
    if (invert) {
        agentA->enableByteInversion();
        agentB->enableByteInversion();
    }
    ASSERT_TRUE(agentA->startConnectCheck());
    ASSERT_TRUE(agentB->startConnectCheck());

    ASSERT_TRUE(ra.waitCalled(10000));
    ASSERT_TRUE(rb.waitCalled(10000));
    EXPECT_TRUE(ra.ok);
    EXPECT_TRUE(rb.ok);
    EXPECT_NE(ra.thread, std::this_thread::get_id()) << "the handler runs on the driver thread";
    EXPECT_EQ(ra.info.fd, a.fd());
    EXPECT_EQ(rb.info.fd, b.fd());
    // Each agent's local address is the one the other side saw and reported back, so it must equal
    // the remote address on the other end. Comparing crosswise shows that both ends settled on one
    // path.
    EXPECT_EQ(text(ra.info.remote), text(rb.info.local));
    EXPECT_EQ(text(rb.info.remote), text(ra.info.local));
    EXPECT_EQ(text(ra.info.remote), "127.0.0.1:" + std::to_string(b.port()));

    // The handler is called once; the agents' sockets 0 stay open after release.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ra.callCount(), 1);
    // Destroying the agents must leave the configured descriptors alone, as they belong to the
    // caller. The send below would fail if agentA had closed the socket it was given.
    agentA.reset();
    agentB.reset();
    Address to("127.0.0.1", static_cast<unsigned short>(b.port()));
    EXPECT_GT(a.socket.sendTo("x", 1, to), 0);
}

INSTANTIATE_TEST_SUITE_P(Plain, TwoAgents, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Inverted, TwoAgents, ::testing::Values(true));

// An agent punching towards the test peer; the peer decides what comes back.
class AgentVsPeer : public ::testing::Test {
protected:
    // A failed ASSERT in here only leaves this helper, not the test that called it. The agent gets
    // the peer's socket as its single candidate, so whatever it sends on its own initiative
    // arrives there.
    void start(int32_t localNat = kNatNoGuess, int32_t peerNat = kNatNoGuess, int timeoutMs = 5000) {
        ASSERT_TRUE(mine.bound && peer.bound);
        agent = newAgent();
        agent->setConfig(makeIceConfig(mine.fd(), kIdA, kIdB, localNat, peerNat, {{"127.0.0.1", peer.port()}},
                                       timeoutMs));
        ASSERT_TRUE(agent->setConnInfoHandler(record.handler(), &record));
        ASSERT_TRUE(agent->startConnectCheck());
    }
    Address mineAddr() { return Address("127.0.0.1", static_cast<unsigned short>(mine.port())); }

    UdpEnd mine, peer;
    AgentPtr agent;
    HandlerRecord record;
};

// The test first waits for the agent's SYN to learn its transaction id. Nearly every bad message
// then carries the right transaction and has to be rejected for its own particular defect.
TEST_F(AgentVsPeer, ForeignAndMalformedMessagesDoNotDisturbTheExchange) {
    start();
    Address from;
    Punch syn1 = peer.expect(Kind::Syn, 3000, &from);
    ASSERT_EQ(syn1.kind, Kind::Syn);
    EXPECT_EQ(syn1.id, kIdA);
    EXPECT_EQ(syn1.sourcePort, unsigned(peer.port()));

    Bytes good = synAck(syn1.tid, kIdB, "198.51.100.7", 4242);
    Bytes tooLong(3000, 0x5A);
    Bytes lengthPastEnd = good;
    // Byte 3 is the low byte of the STUN length field, so the header now claims 64 bytes of
    // attributes and runs past the end of the datagram.
    lengthPastEnd[3] = 0x40;
    // The length of 12 is correct for the one address attribute that follows, 4 bytes of attribute
    // header and 8 of value. Only the id is missing.
    Bytes noId = header(0x0101, 12, syn1.tid);
    sourceAttr(noId, "198.51.100.7", 4242);
    // The length is consistent again: 4 bytes of attribute header plus 4 of value make 8. The
    // value is the true beginning of the peer's id, so comparing only the bytes present would
    // wrongly accept it.
    Bytes shortId = header(0x0101, 8, syn1.tid);   // ICE-CONTROLLED of 4 bytes
    put16(shortId, 0x8029);
    put16(shortId, 4);
    for (int i = 0; i < 4; ++i) shortId.push_back(kIdB[i]);
    const std::vector<Bytes> junk = {
        synAck(syn1.tid, kIdA, "198.51.100.7", 4242),          // our own id, not the peer's
        synAck(syn1.tid, Id{}, "198.51.100.7", 4242),          // wrong id
        syn(syn1.tid, Id{9, 9, 9, 9, 9, 9, 9, 9}, "198.51.100.7", 4242),
        Bytes(good.begin(), good.begin() + 30),                 // truncated
        Bytes(good.begin(), good.begin() + 19),                 // shorter than a header
        lengthPastEnd, noId, shortId, tooLong, inverted(good),  // inverted on a plain agent
        Bytes{},
    };
    for (const Bytes& b : junk) peer.send(b, mineAddr());
    UdpEnd stranger("127.0.0.3");
    stranger.send(synAck(syn1.tid, Id{}, "198.51.100.7", 4242), mineAddr());

    // Nothing above was answered or reported.
    EXPECT_EQ(peer.expect(Kind::Ack, 400).kind, Kind::Other);
    EXPECT_EQ(peer.expect(Kind::SynAck, 10).kind, Kind::Other);
    EXPECT_EQ(record.callCount(), 0);

    // The untouched answer is sent last and must still work, which shows that none of the junk
    // used up the transaction or ended the session.
    peer.send(good, mineAddr());
    Punch ackP = peer.expect(Kind::Ack, 2000);
    ASSERT_EQ(ackP.kind, Kind::Ack);
    EXPECT_EQ(ackP.tid, syn1.tid);
    ASSERT_TRUE(record.waitCalled(3000));
    EXPECT_TRUE(record.ok);
    // No socket in the test has this address, so the agent can only have taken it from the
    // SYN-ACK.
    EXPECT_EQ(text(record.info.local), "198.51.100.7:4242");
    EXPECT_EQ(text(record.info.remote), "127.0.0.1:" + std::to_string(peer.port()));
}

TEST_F(AgentVsPeer, AnswersAPeerThatStartsAndReportsOnlyAfterItsAck) {
    start();
    Tid tid{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    peer.send(syn(tid, kIdB, "127.0.0.1", mine.port()), mineAddr());
    Punch answer = peer.expect(Kind::SynAck, 2000);
    ASSERT_EQ(answer.kind, Kind::SynAck);
    EXPECT_EQ(answer.tid, tid);
    EXPECT_EQ(answer.sourcePort, unsigned(peer.port()));

    // The pause gives a premature report time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(record.callCount(), 0) << "five unanswered SYN-ACKs are no path";
    peer.send(ack(tid, kIdB), mineAddr());
    ASSERT_TRUE(record.waitCalled(3000));
    EXPECT_TRUE(record.ok);
    // Here the local address comes from the peer's SYN, not from a SYN-ACK, since the peer opened
    // the exchange.
    EXPECT_EQ(text(record.info.local), "127.0.0.1:" + std::to_string(mine.port()));
}

TEST_F(AgentVsPeer, OnlyThePeerItAnsweredConfirmsThePath) {
    start();
    Tid tid{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    peer.send(syn(tid, kIdB, "127.0.0.1", mine.port()), mineAddr());
    ASSERT_EQ(peer.expect(Kind::SynAck, 2000).kind, Kind::SynAck);

    // The right id and transaction, from a second loopback address and from
    // another socket of the peer's host: neither answered anything.
    UdpEnd otherHost("127.0.0.2"), otherSocket;
    ASSERT_TRUE(otherHost.bound && otherSocket.bound);
    otherHost.send(ack(tid, kIdB), mineAddr());
    otherSocket.send(ack(tid, kIdB), mineAddr());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(record.callCount(), 0) << "an ACK from elsewhere confirms nothing";

    // The same ACK from the right socket still completes the exchange, so the stray ones were
    // dropped without disturbing it.
    peer.send(ack(tid, kIdB), mineAddr());
    ASSERT_TRUE(record.waitCalled(3000));
    EXPECT_TRUE(record.ok);
    EXPECT_EQ(text(record.info.remote), "127.0.0.1:" + std::to_string(peer.port()));
}

// The sender is recognised by the id in its SYN although its address is no candidate. The reported
// remote must be where the SYN came from, not the listed address.
TEST_F(AgentVsPeer, SenderAtAnUnlistedAddressIsAnsweredWhereItIs) {
    start();
    ASSERT_EQ(peer.expect(Kind::Syn, 3000).kind, Kind::Syn);
    UdpEnd elsewhere("127.0.0.5");
    ASSERT_TRUE(elsewhere.bound);
    Tid tid{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
    elsewhere.send(syn(tid, kIdB, "127.0.0.1", mine.port()), mineAddr());
    ASSERT_EQ(elsewhere.expect(Kind::SynAck, 2000).kind, Kind::SynAck);
    elsewhere.send(ack(tid, kIdB), mineAddr());
    ASSERT_TRUE(record.waitCalled(3000));
    EXPECT_TRUE(record.ok);
    EXPECT_EQ(text(record.info.remote), "127.0.0.5:" + std::to_string(elsewhere.port()));
}

TEST_F(AgentVsPeer, ReportsFailureOnceWhenEverySessionTimesOut) {
    // The clock is read before the start so the whole wait is measured. The check below asks for
    // 900 ms of the configured 1000, which leaves slack for timing granularity.
    auto started = std::chrono::steady_clock::now();
    start(kNatNoGuess, kNatNoGuess, 1000);
    ASSERT_TRUE(record.waitCalled(5000));
    EXPECT_FALSE(record.ok);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(record.callCount(), 1);
}

TEST(AgentSockets, ExtraSocketsFacingAConeTakeConsecutivePortsAndTheWinnerOutlivesTheAgent) {
    TuningGuard g{&setIceExtraSocketCount, getIceExtraSocketCount()};
    setIceExtraSocketCount(5);
    UdpEnd mine, peer;
    ASSERT_TRUE(mine.bound && peer.bound);
    // Five ports in a row that were free a moment ago; the third gets taken.
    int base = 0;
    for (int tries = 0; tries < 50 && base == 0; ++tries) {
        int candidate = UdpEnd().port();   // released again at once
        // The five ports after the candidate must exist: 65530 is the highest that passes, giving
        // 65531 to 65535. A port of 0 means the probe socket got none.
        if (candidate == 0 || candidate + 5 > 65535) continue;
        // The sockets are kept until the end of the round so the five ports are proven free
        // together, then closed so the agent can bind them.
        std::vector<std::unique_ptr<Socket>> held;
        bool free = true;
        for (int j = 1; j <= 5 && free; ++j) {
            held.emplace_back(new Socket(1));
            Address at("0.0.0.0", static_cast<unsigned short>(candidate + j));
            free = held.back()->bind(at) == 0;
        }
        if (free) base = candidate + 1;
    }
    ASSERT_NE(base, 0);
    // Stays bound for the rest of the test, so the agent finds the third port of its range
    // occupied and must fall back for that one socket.
    Socket taken(1);
    Address takenAt("0.0.0.0", static_cast<unsigned short>(base + 2));
    ASSERT_EQ(taken.bind(takenAt), 0);

    int fdsBefore = openFdCount();
    AgentPtr agent = newAgent();
    ICEConfig cfg = makeIceConfig(mine.fd(), kIdA, kIdB, 3, 0, {{"127.0.0.1", peer.port()}});
    cfg.extraSocketBasePort = base;
    ASSERT_TRUE(agent->setConfig(cfg));
    // The extra sockets are opened by setConfig, before the check starts, and the occupied port
    // does not reduce their number.
    EXPECT_EQ(openFdCount(), fdsBefore + 5);
    HandlerRecord record;
    agent->setConnInfoHandler(record.handler(), &record);
    ASSERT_TRUE(agent->startConnectCheck());

    // A SYN from socket 0 (listed) and one from each extra socket.
    std::set<int> senders;
    Address from, winner;
    // Six SYNs are read, one for socket 0 and five for the extras. The size check below needs six
    // different senders, so no socket may send twice before the others have sent once.
    for (int i = 0; i < 6; ++i) {
        Punch p = peer.expect(Kind::Syn, 3000, &from);
        ASSERT_EQ(p.kind, Kind::Syn);
        senders.insert(from.getPort());
        if (from.getPort() == base + 4) winner = from;
    }
    // Five senders have known ports. The sixth is the socket that fell back, whose port can't be
    // predicted and is covered only by the total of six.
    std::set<int> want = {mine.port(), base, base + 1, base + 3, base + 4};
    for (int port : want) EXPECT_EQ(senders.count(port), 1u) << port;
    EXPECT_EQ(senders.count(base + 2), 0u) << "the taken port fell back to any port";
    EXPECT_EQ(senders.size(), 6u);

    ASSERT_EQ(winner.getPort(), base + 4);
    Tid tid{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    // The exchange goes through one extra socket, so the reported descriptor must be that socket's
    // and not the caller's.
    peer.send(syn(tid, kIdB, "127.0.0.1", base + 4), winner);
    ASSERT_EQ(peer.expect(Kind::SynAck, 2000).kind, Kind::SynAck);
    peer.send(ack(tid, kIdB), winner);
    ASSERT_TRUE(record.waitCalled(3000));
    ASSERT_TRUE(record.ok);
    EXPECT_NE(record.info.fd, mine.fd());

    // Of the five extra sockets four are closed with the agent. The winner's descriptor passes to
    // whoever received the report, who must close it.
    agent.reset();
    EXPECT_EQ(openFdCount(), fdsBefore + 1) << "only the winning extra socket stays open";
    Socket handedOver(record.info.fd, true);   // now ours; closes it
    Address peerAt("127.0.0.1", static_cast<unsigned short>(peer.port()));
    EXPECT_GT(handedOver.sendTo("x", 1, peerAt), 0);
}

TEST(AgentSockets, FdBudgetRefusesAnAgentThatWouldPassIt) {
    TuningGuard g{&setIceExtraSocketCount, getIceExtraSocketCount()};
    UdpEnd mine;
    // The tuning value is process-wide and set just before the agent is configured. The caller
    // must keep the returned agent, because destroying it gives its share of the budget back. No
    // check is started, so nothing is sent to port 9.
    auto configured = [&](unsigned extra, bool* accepted) {
        setIceExtraSocketCount(extra);
        AgentPtr a = newAgent();
        *accepted = a->setConfig(makeIceConfig(mine.fd(), kIdA, kIdB, 3, 0, {{"127.0.0.1", 9}}));
        return a;
    };
    int start = CICEAgent::globalFdCount();
    // The figures below are absolute, so the test relies on no other agent being alive in the
    // process.
    ASSERT_EQ(start, 0);
    bool ok = false;
    AgentPtr a1 = configured(400, &ok);
    ASSERT_TRUE(ok);
    AgentPtr a2 = configured(400, &ok);
    ASSERT_TRUE(ok);
    AgentPtr a3 = configured(1, &ok);
    ASSERT_TRUE(ok);
    // 400 + 400 + 1 = 801: the caller's own socket 0 is not counted.
    EXPECT_EQ(CICEAgent::globalFdCount(), 801);

    AgentPtr refused = configured(200, &ok);   // 801 + 200 + 256 > 1256
    EXPECT_FALSE(ok);
    EXPECT_TRUE(refused->isTooManyFds());
    EXPECT_EQ(CICEAgent::globalFdCount(), 801);

    // Giving back a single descriptor brings the sum from 1257 to exactly 1256, which shows that
    // the limit itself is still allowed.
    a3.reset();
    AgentPtr accepted = configured(200, &ok);  // 800 + 200 + 256 = 1256
    EXPECT_TRUE(ok);
    EXPECT_FALSE(accepted->isTooManyFds());
    EXPECT_EQ(CICEAgent::globalFdCount(), 1000);

    a1.reset();
    a2.reset();
    accepted.reset();
    // The refused agent never added to the count, so destroying it must not subtract anything
    // either.
    refused.reset();
    EXPECT_EQ(CICEAgent::globalFdCount(), 0);
}

TEST(AgentCalls, RefusedOutOfOrder) {
    UdpEnd mine, peer;
    ICEConfig cfg = makeIceConfig(mine.fd(), kIdA, kIdB, kNatNoGuess, kNatNoGuess, {{"127.0.0.1", peer.port()}});
    // Declared before the agents and therefore destroyed after them, because the started agent
    // holds a pointer to it.
    HandlerRecord record;

    AgentPtr noHandler = newAgent();
    ASSERT_TRUE(noHandler->setConfig(cfg));
    EXPECT_FALSE(noHandler->startConnectCheck());

    AgentPtr agent = newAgent();
    ASSERT_TRUE(agent->setConfig(cfg));
    EXPECT_FALSE(agent->setConfig(cfg)) << "configured once";
    ASSERT_TRUE(agent->setConnInfoHandler(record.handler(), &record));
    ASSERT_TRUE(agent->startConnectCheck());
    // Once started, the agent refuses a second start as well as a new handler or configuration.
    EXPECT_FALSE(agent->startConnectCheck());
    EXPECT_FALSE(agent->setConnInfoHandler(record.handler(), &record));
    EXPECT_FALSE(agent->setConfig(cfg));
}

TEST(AgentIds, GenerateIdFillsAtLeastEightBytesBelow255) {
    char shortBuf[7];
    EXPECT_FALSE(IICEAgent::generateID(shortBuf, sizeof(shortBuf)));
    unsigned char id[64];
    // Filled with 0xFF beforehand, so a byte that generateID leaves unwritten fails the check for
    // values below 255.
    std::memset(id, 0xFF, sizeof(id));
    ASSERT_TRUE(IICEAgent::generateID(reinterpret_cast<char*>(id), sizeof(id)));
    std::set<int> distinct;
    for (unsigned char c : id) {
        EXPECT_LT(c, 255);
        distinct.insert(c);
    }
    // An eight-byte pattern repeated over the buffer would give at most 8 different values, so the
    // whole length must be filled with varying bytes.
    EXPECT_GT(distinct.size(), 8u);
}

}  // namespace
