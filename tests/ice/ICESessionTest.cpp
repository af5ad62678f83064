// One punch session against a test peer on loopback that speaks the punch
// exchange from its wire layout. Time is handed to the tick, so schedules and
// time-outs are checked without sleeping.
#include "ICEAgent/ICESession.h"
#include "Net/Socket.h"
#include "PunchWire.h"
#include "StunClient/SCLink.h"
#include "StunPro/StunMsg.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Vornex::DAZEzaruz;
using Vornex::Memory::SharedPtr;
using namespace punchwire;

namespace {

const uint64_t T0 = 1000000;   // the session's creation time
const Id kLocalId{1, 2, 3, 4, 5, 6, 7, 8};
const Id kPeerId{9, 10, 11, 12, 13, 14, 15, 16};
const Tid kPeerTid{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};

// The sockets are real but the test plays the agent: it calls the tick with a time of its choice
// and passes messages in by hand. Nothing runs on another thread, so the state can be read right
// after each call.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        mine = SharedPtr<Socket>(new Socket(1));
        Address any("127.0.0.1", 0);
        ASSERT_EQ(mine->bind(any), 0);
        ASSERT_EQ(mine->getLocalAddress(myAddr), 0);
        link = SharedPtr<CSCLink>(new CSCLink());
        link->init(mine->getFd());
        link->setIceId(kLocalId.data());
        Address peerAny("127.0.0.1", 0);
        ASSERT_EQ(peer.bind(peerAny), 0);
        ASSERT_EQ(peer.getLocalAddress(peerAddr), 0);
    }

    // A negative port stands for the peer's real one. Tests pass 9 for a candidate the peer is not
    // at and 0 for one that can't be sent to.
    std::unique_ptr<CICESession> make(int startIndex = 0, unsigned timeout = 2000, unsigned stagger = 40,
                                      int port = -1) {
        return std::make_unique<CICESession>("127.0.0.1", port < 0 ? peerAddr.getPort() : port, startIndex,
                                             mine, link, timeout, false, stagger, T0);
    }

    // Everything the session has sent to the peer so far.
    std::vector<Bytes> received() {
        std::vector<Bytes> out;
        char buf[2048];
        Address from;
        int n;
        // Only the first read waits, up to 50 ms; the rest of a burst is already queued on
        // loopback by then. Reading also empties the socket, so each call returns just what was
        // sent since the previous one.
        while ((n = peer.recvFrom(buf, sizeof(buf), from, out.empty() ? 50 : 0)) > 0)
            out.emplace_back(buf, buf + n);
        return out;
    }

    // Hands a datagram to the session as the agent would, from the peer's address.
    void deliver(CICESession& s, const Bytes& b, Address* from = nullptr) {
        CStunMSG msg;
        ASSERT_EQ(msg.parseMsg(b.data(), static_cast<int>(b.size())), 0);
        s.onMessage(msg, from ? *from : peerAddr);
    }

    // A session that has sent its first SYN; returns that SYN.
    Punch started(CICESession& s) {
        s.heartbeat(T0 + 1);
        std::vector<Bytes> got = received();
        EXPECT_EQ(got.size(), 1u);
        EXPECT_EQ(s.getState(), CICESession::kSynSent);
        return got.empty() ? Punch() : parsePunch(got[0]);
    }

    SharedPtr<Socket> mine;
    SharedPtr<CSCLink> link;
    Socket peer{1};
    Address myAddr, peerAddr;
};

TEST_F(SessionTest, SynIsTheFixedLayoutAddressedToTheCandidate) {
    auto toPeer = make();
    toPeer->heartbeat(T0 + 1);
    std::vector<Bytes> got = received();
    ASSERT_EQ(got.size(), 1u);
    // Type 0x0001, then a length of 0x18 = 24 for two attributes of 12 bytes each, then the STUN
    // magic cookie.
    Bytes want = {0x00, 0x01, 0x00, 0x18, 0x21, 0x12, 0xA4, 0x42};
    want.insert(want.end(), got[0].begin() + 8, got[0].begin() + 20);   // the random transaction id
    // The sender's id comes first, then the address the SYN is sent to: family 1 for IPv4, the
    // port with its high byte first, and the IP. Port 50000, for example, is 0xC350 and goes out
    // as C3 50.
    Bytes tail = {0x80, 0x2A, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x04, 0x00, 0x08, 0x00, 0x01,
                  uint8_t(peerAddr.getPort() >> 8), uint8_t(peerAddr.getPort()), 127, 0, 0, 1};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got[0], want);
}

TEST_F(SessionTest, SendsSynsOnItsScheduleAndTimesOut) {
    // The time is an offset from T0, and the SYN count covers only what was sent since the step
    // before. States are plain numbers: 2 is kSynSent, 7 kTimedOut and 8 kFinished, while 0 is the
    // state before the first SYN.
    struct Step { uint64_t at; size_t syns; int state; };
    struct Case { const char* name; int startIndex; unsigned timeout; std::vector<Step> steps; };
    // With a time-out of 2000 the SYN sent at +1 is repeated once more than 1000 ms have passed:
    // not at +1001, but at +1002. The start delay works the same way: 5 x 40 = 200, so +200 is
    // still too early and +201 sends.
    const Case cases[] = {
        {"first at once, again after half the time-out", 0, 2000,
         {{1, 1, 2}, {1001, 0, 2}, {1002, 1, 2}, {1999, 0, 2}, {2001, 0, 7}, {2011, 0, 8}}},
        {"start index 5 waits 5 x 40 ms", 5, 2000, {{150, 0, 0}, {200, 0, 0}, {201, 1, 2}}},
    };
    for (const Case& c : cases) {
        auto s = make(c.startIndex, c.timeout);
        for (const Step& step : c.steps) {
            s->heartbeat(T0 + step.at);
            std::vector<Bytes> got = received();
            EXPECT_EQ(got.size(), step.syns) << c.name << " at +" << step.at;
            for (const Bytes& b : got) EXPECT_EQ(parsePunch(b).kind, Kind::Syn);
            EXPECT_EQ(s->getState(), step.state) << c.name << " at +" << step.at;
        }
    }
}

TEST_F(SessionTest, EachSynHasANewTransactionId) {
    auto s = make();
    Punch first = started(*s);
    // One millisecond past half the time-out after the first SYN, so this tick sends the repeat.
    s->heartbeat(T0 + 1002);
    std::vector<Bytes> again = received();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(parsePunch(again[0]).tid, first.tid);
}

TEST_F(SessionTest, AnswersASynAndConnectsOnlyOnThePeersAck) {
    // The SYN comes from elsewhere than the candidate (a NAT moved the port):
    // the answers go where the SYN came from and say so.
    auto s = make(0, 2000, 40, 9);
    s->heartbeat(T0 + 1);
    EXPECT_EQ(s->getState(), CICESession::kSynSent);
    // The SYN only moves the state. The burst of SYN-ACKs goes out on the following tick, and they
    // are sent five times because any of them may be lost.
    deliver(*s, syn(kPeerTid, kPeerId, "198.51.100.7", 4242));
    EXPECT_EQ(s->getState(), CICESession::kSynReceived);

    s->heartbeat(T0 + 10);
    std::vector<Bytes> answers = received();
    ASSERT_EQ(answers.size(), 5u);
    for (const Bytes& b : answers) {
        Punch p = parsePunch(b);
        EXPECT_EQ(p.kind, Kind::SynAck);
        EXPECT_EQ(p.tid, kPeerTid) << "a SYN-ACK answers the SYN's transaction";
        EXPECT_EQ(p.id, kLocalId);
        EXPECT_EQ(p.sourceIp, "127.0.0.1") << "tells the peer where we reach it";
        EXPECT_EQ(p.sourcePort, peerAddr.getPort());
    }
    // A further tick without an ACK must not connect, however often the SYN-ACK was sent.
    s->heartbeat(T0 + 20);
    EXPECT_EQ(s->getState(), CICESession::kSynAckSent) << "no path before the peer confirms";

    deliver(*s, ack(kPeerTid, kPeerId));
    // The ACK is only recorded here; the session becomes connected on the next tick.
    EXPECT_EQ(s->getState(), CICESession::kAckReceived);
    s->heartbeat(T0 + 30);
    EXPECT_EQ(s->getState(), CICESession::kConnected);

    ConnInfo info;
    ASSERT_TRUE(s->getConnInfo(&info));
    EXPECT_EQ(info.fd, mine->getFd());
    // The local address is the one the peer's SYN reported, and the remote has moved from the
    // candidate's port 9 to where that SYN came from.
    EXPECT_STREQ(info.local.ip, "198.51.100.7");
    EXPECT_EQ(info.local.port, 4242);
    EXPECT_STREQ(info.remote.ip, "127.0.0.1");
    EXPECT_EQ(info.remote.port, peerAddr.getPort());
}

TEST_F(SessionTest, AnswersASynAckWithFiveAcksAndConnects) {
    auto s = make();
    Punch mySyn = started(*s);
    deliver(*s, synAck(mySyn.tid, kPeerId, "198.51.100.7", 4242));
    EXPECT_EQ(s->getState(), CICESession::kSynAckReceived);
    // A single tick sends the ACKs and connects. This side waits for no further confirmation,
    // because the SYN-ACK already proved that both directions work.
    s->heartbeat(T0 + 10);
    EXPECT_EQ(s->getState(), CICESession::kConnected);
    std::vector<Bytes> acks = received();
    ASSERT_EQ(acks.size(), 5u);
    for (const Bytes& b : acks) {
        // 20 bytes of header and 12 for the id attribute. Unlike a SYN, an ACK carries no address.
        ASSERT_EQ(b.size(), 32u);
        Punch p = parsePunch(b);
        EXPECT_EQ(p.kind, Kind::Ack);
        EXPECT_EQ(p.tid, mySyn.tid) << "the ACK carries our own SYN's id back";
    }
}

TEST_F(SessionTest, SecondSynAckBeforeTheTickConnectsAtOnce) {
    auto s = make();
    Punch mySyn = started(*s);
    deliver(*s, synAck(mySyn.tid, kPeerId, "198.51.100.7", 4242));
    // The second copy connects the session inside the message call, with no tick in between.
    deliver(*s, synAck(mySyn.tid, kPeerId, "198.51.100.7", 4242));
    EXPECT_EQ(s->getState(), CICESession::kConnected);
}

TEST_F(SessionTest, SynAckFromAnotherAddressMovesTheRemote) {
    auto s = make();
    Punch mySyn = started(*s);
    // The neighbouring port is sure to differ from the peer's. For 65535 the sum would wrap to
    // port 0, so 1024 is used instead.
    Address other("127.0.0.1", static_cast<unsigned short>(peerAddr.getPort() == 65535 ? 1024 : peerAddr.getPort() + 1));
    deliver(*s, synAck(mySyn.tid, kPeerId, "198.51.100.7", 4242), &other);
    s->heartbeat(T0 + 10);
    ConnInfo info;
    ASSERT_TRUE(s->getConnInfo(&info));
    EXPECT_EQ(info.remote.port, other.getPort());
}

// Once a session is in an exchange with one of the peer's sockets (answering
// its SYN, or about to ACK its SYN-ACK), a SYN-ACK from another of them does
// not take the session over: both ends must report the same path.
TEST_F(SessionTest, SynAckFromAnotherAddressDoesNotTakeOverAnExchange) {
    Address other("127.0.0.1", static_cast<unsigned short>(peerAddr.getPort() == 65535 ? 1024 : peerAddr.getPort() + 1));
    struct Case {
        const char* name;
        bool answeringASyn;  // else the session has taken the peer's SYN-ACK
    };
    for (const Case& c : {Case{"answering a SYN", true}, Case{"about to ACK a SYN-ACK", false}}) {
        SCOPED_TRACE(c.name);
        auto s = make();
        Punch mySyn = started(*s);
        if (c.answeringASyn) {
            // The responder case needs a tick to get its SYN-ACKs out, since only then is it
            // waiting for the ACK.
            deliver(*s, syn(kPeerTid, kPeerId, "198.51.100.7", 4242));
            s->heartbeat(T0 + 10);
            EXPECT_EQ(received().size(), 5u);
            ASSERT_EQ(s->getState(), CICESession::kSynAckSent);
        } else {
            // No tick here: it would send the ACKs and connect, and the session would no longer be
            // in the state under test.
            deliver(*s, synAck(mySyn.tid, kPeerId, "198.51.100.7", 4242));
            ASSERT_EQ(s->getState(), CICESession::kSynAckReceived);
        }
        const int stateBefore = s->getState();
        deliver(*s, synAck(mySyn.tid, kPeerId, "203.0.113.9", 7777), &other);
        EXPECT_EQ(s->getState(), stateBefore);

        // Only the responder depends on the peer's ACK; the other session connects on its own at
        // the next tick.
        if (c.answeringASyn) deliver(*s, ack(kPeerTid, kPeerId));
        s->heartbeat(T0 + 20);
        EXPECT_EQ(s->getState(), CICESession::kConnected);
        ConnInfo info;
        ASSERT_TRUE(s->getConnInfo(&info));
        EXPECT_STREQ(info.local.ip, "198.51.100.7");
        EXPECT_EQ(info.local.port, 4242);
        EXPECT_EQ(info.remote.port, peerAddr.getPort());
        // Empties the peer's socket of leftover ACKs. The next case begins with started(), which
        // expects to find exactly one SYN there.
        received();
    }
}

TEST_F(SessionTest, ResponderAnswersARepeatedSynWhenItsSynAcksWereLost) {
    auto s = make();
    started(*s);
    deliver(*s, syn(kPeerTid, kPeerId, "198.51.100.7", 4242));
    s->heartbeat(T0 + 10);
    EXPECT_EQ(received().size(), 5u);

    Tid repeat = kPeerTid;
    // A repeated SYN has a new transaction id, so one byte is changed to imitate that. The new
    // burst must answer this id and not the first one.
    repeat[0] ^= 0xFF;
    deliver(*s, syn(repeat, kPeerId, "198.51.100.7", 4242));
    s->heartbeat(T0 + 20);
    std::vector<Bytes> again = received();
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(parsePunch(again[0]).tid, repeat);
}

// The peer connects in the same tick that sends its ACKs, so it may already be sending data when
// those ACKs are lost. Without this rule the session would keep waiting and time out on a working
// path.
TEST_F(SessionTest, PeerDataOnThePathCountsAsItsAck) {
    auto s = make();
    started(*s);
    deliver(*s, syn(kPeerTid, kPeerId, "198.51.100.7", 4242));
    s->heartbeat(T0 + 10);
    received();

    // Same port, different IP: the whole address must match the answered peer.
    Address stranger("127.0.0.2", peerAddr.getPort());
    s->onData(stranger);
    EXPECT_EQ(s->getState(), CICESession::kSynAckSent) << "data from elsewhere proves nothing";
    s->onData(peerAddr);
    s->heartbeat(T0 + 20);
    EXPECT_EQ(s->getState(), CICESession::kConnected);
}

TEST_F(SessionTest, SynAfterTheSessionAnsweredOnlyUpdatesTheTransactionId) {
    auto s = make();
    Punch mySyn = started(*s);
    deliver(*s, synAck(mySyn.tid, kPeerId, "198.51.100.7", 4242));
    // The peer's SYN can cross its own SYN-ACK. The state stays as it is and only the transaction
    // id used for the ACKs changes, while the address from the SYN-ACK is kept.
    deliver(*s, syn(kPeerTid, kPeerId, "203.0.113.9", 7777));
    EXPECT_EQ(s->getState(), CICESession::kSynAckReceived);
    s->heartbeat(T0 + 10);
    std::vector<Bytes> acks = received();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(parsePunch(acks[0]).tid, kPeerTid);
    ConnInfo info;
    ASSERT_TRUE(s->getConnInfo(&info));
    EXPECT_STREQ(info.local.ip, "198.51.100.7") << "the later SYN's address is not taken";
}

// An ACK confirms our SYN-ACKs only when it comes from the peer they went to
// and only once they are out; any other ACK is dropped.
TEST_F(SessionTest, AckCountsOnlyFromTheAnsweredPeerWhileWaitingForIt) {
    struct Case {
        const char* name;
        bool answered;   // the session has sent its SYN-ACKs
        Address from;
        int state;       // after the ACK
    };
    const Case cases[] = {
        {"no exchange yet", false, peerAddr, CICESession::kSynSent},
        {"second loopback address", true, Address("127.0.0.2", peerAddr.getPort()), CICESession::kSynAckSent},
        {"another port of the peer's host", true,
         Address("127.0.0.1", static_cast<unsigned short>(peerAddr.getPort() ^ 1)), CICESession::kSynAckSent},
        {"the peer answered", true, peerAddr, CICESession::kAckReceived},
    };
    for (const Case& c : cases) {
        auto s = make();
        started(*s);
        if (c.answered) {
            deliver(*s, syn(kPeerTid, kPeerId, "198.51.100.7", 4242));
            s->heartbeat(T0 + 10);
            received();
            ASSERT_EQ(s->getState(), CICESession::kSynAckSent) << c.name;
        }
        // A copy is needed because the cases are const and deliver takes a pointer to a non-const
        // address.
        Address from = c.from;
        deliver(*s, ack(kPeerTid, kPeerId), &from);
        EXPECT_EQ(s->getState(), c.state) << c.name;
        // The tick after a dropped ACK shows that it left nothing behind that would connect the
        // session later.
        s->heartbeat(T0 + 20);
        if (c.state == CICESession::kAckReceived) {
            EXPECT_EQ(s->getState(), CICESession::kConnected) << c.name;
            ConnInfo info;
            ASSERT_TRUE(s->getConnInfo(&info)) << c.name;
            EXPECT_EQ(info.remote.port, peerAddr.getPort()) << c.name;
        } else {
            EXPECT_NE(s->getState(), CICESession::kConnected) << c.name;
        }
    }
}

TEST_F(SessionTest, EndedSessionIgnoresLateAnswers) {
    auto s = make();
    Punch mySyn = started(*s);
    s->heartbeat(T0 + 2001);
    EXPECT_EQ(s->getState(), CICESession::kTimedOut);
    deliver(*s, synAck(mySyn.tid, kPeerId, "198.51.100.7", 4242));
    deliver(*s, ack(kPeerTid, kPeerId));
    EXPECT_EQ(s->getState(), CICESession::kTimedOut);
    // Clears out what was sent before the time-out, so the final check sees only what the last
    // tick sends. The late SYN-ACK must not have led to any ACKs.
    received();
    s->heartbeat(T0 + 2011);
    EXPECT_EQ(s->getState(), CICESession::kFinished);
    EXPECT_TRUE(received().empty());
}

TEST_F(SessionTest, StopEndsOnlySessionsThatHaveNotHeardFromThePeer) {
    auto waiting = make();
    started(*waiting);
    // Nothing has been heard from the peer, so stop ends the session at once, without waiting for
    // a tick.
    waiting->stop();
    EXPECT_EQ(waiting->getState(), CICESession::kFinished);

    auto answering = make();
    started(*answering);
    deliver(*answering, syn(kPeerTid, kPeerId, "198.51.100.7", 4242));
    // Here the peer's SYN has arrived and an exchange is under way. Stop leaves the state
    // untouched so that the exchange can still be completed.
    answering->stop();
    EXPECT_EQ(answering->getState(), CICESession::kSynReceived);
}

TEST_F(SessionTest, FailedSynSendEndsTheSession) {
    auto s = make(0, 2000, 40, 0);   // port 0 cannot be sent to
    s->heartbeat(T0 + 1);
    EXPECT_EQ(s->getState(), CICESession::kSendFailed);
    // The failed state lasts until this later tick, which finishes the session and returns false
    // to tell the caller that it is over.
    EXPECT_FALSE(s->heartbeat(T0 + 11));
    EXPECT_EQ(s->getState(), CICESession::kFinished);
}

}  // namespace
