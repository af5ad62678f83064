// Two noltxfer processes over loopback: a sender and a receiver each way,
// 20 MB, length and hash checked by the programs themselves; one pair runs
// the connection's own control (BBRv2), the other the pinned native one;
// then the same by every handshake kind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "NoltProcess.h"

namespace {

using nolttest::freePort;
using nolttest::Process;

Process start(const std::string &args) { return nolttest::startProcess(NOLTXFER, args); }

TEST(Noltxfer, TwoProcessesMoveTwentyMegabytesEachWay) {
    int p1 = freePort(), p2 = freePort();
    Process r1 = start("recv --port " + std::to_string(p1));
    Process r2 = start("recv --port " + std::to_string(p2) + " --cc native");
    Process s1 = start("send --port " + std::to_string(p1) + " --bytes 20971520");
    Process s2 = start("send --port " + std::to_string(p2) + " --bytes 20971520 --sndbuf 2000000 --cc native");
    for (Process *r : {&s1, &s2, &r1, &r2}) {
        const char *control = r == &s1 || r == &r1 ? "control=BBRv2 check=ok" : "control=NOLT check=ok";
        EXPECT_EQ(r->finish(), 0) << r->out;
        EXPECT_NE(r->out.find("bytes=20971520 "), std::string::npos) << r->out;
        EXPECT_NE(r->out.find(control), std::string::npos) << r->out;
    }
    EXPECT_NE(s1.out.find("modes_s=STARTUP:"), std::string::npos) << s1.out;
}

// The value of `key=` in a result line, or -1.
int field(const std::string &out, const std::string &key) {
    size_t at = out.find(" " + key + "=");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + key.size() + 2);
}

TEST(Noltxfer, EveryHandshakeKindConnectsInVersionTwoAndMovesTwentyMegabytesEachWay) {
    struct Kind {
        const char *hs;
        const char *extra;        // options of both sides
        int connectMss, listenMss;  // the listening side asks for MSS 1000
    } kinds[] = {
        {"classic", "", 1000, 1000},
        {"classic", " --nego 0", 1316, 1316},
        {"rendezvous", "", 1000, 1000},
        {"p2p", "", 1000, 1000},
        {"p2p", " --ids equal", 1000, 1000},
        {"0rtt", "", 1316, 1316},
        {"p2p-0rtt", " --padding 0", 1316, 1000},
    };
    for (const Kind &k : kinds) {
        SCOPED_TRACE(std::string(k.hs) + k.extra);
        std::string hs = std::string(" --hs ") + k.hs + k.extra;
        int p1 = freePort(), p2 = freePort();
        const std::string bytes = " --bytes 20971520";
        // Pair 1: the receiver listens; pair 2: the sender listens.
        Process r1 = start("recv --port " + std::to_string(p1) + hs + " --mss 1000");
        Process s2 = start("send --port " + std::to_string(p2) + bytes + hs + " --hs-side listen --mss 1000");
        Process s1 = start("send --port " + std::to_string(p1) + bytes + hs);
        Process r2 = start("recv --port " + std::to_string(p2) + hs + " --hs-side connect");
        struct Check {
            Process *p;
            int mss;
        } checks[] = {{&s1, k.connectMss}, {&r1, k.listenMss}, {&s2, k.listenMss}, {&r2, k.connectMss}};
        for (const Check &c : checks) {
            EXPECT_EQ(c.p->finish(), 0) << c.p->out;
            EXPECT_NE(c.p->out.find("bytes=20971520 "), std::string::npos) << c.p->out;
            EXPECT_NE(c.p->out.find(std::string(" hs=") + k.hs + " state=4 version=2 "), std::string::npos) << c.p->out;
            EXPECT_EQ(field(c.p->out, "mss"), c.mss) << c.p->out;
            EXPECT_NE(c.p->out.find("check=ok"), std::string::npos) << c.p->out;
        }
    }
}

// The two pairs of a kind once got the same port (both children of the
// second pair then met the first pair's: one side channel refused, two
// handshakes between two listeners).
TEST(NoltProcessPorts, NoPortIsHandedOutTwiceInOneProcess) {
    std::set<int> seen;
    for (int i = 0; i < 3000; ++i) {
        const int port = freePort(i % 2 == 0 ? SOCK_STREAM : SOCK_DGRAM);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice, call " << i;
    }
}

}  // namespace
