// Two noltxfer processes over loopback: a sender and a receiver each way,
// 20 MB, length and hash checked by the programs themselves; one pair runs
// the connection's own control (BBRv2), the other the pinned native one.
#include <gtest/gtest.h>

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

}  // namespace
