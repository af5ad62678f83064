// Two noltxfer processes over loopback: a sender and a receiver each way,
// 20 MB, length and hash checked by the programs themselves.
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
    Process r2 = start("recv --port " + std::to_string(p2));
    Process s1 = start("send --port " + std::to_string(p1) + " --bytes 20971520");
    Process s2 = start("send --port " + std::to_string(p2) + " --bytes 20971520 --sndbuf 2000000");
    for (Process *r : {&s1, &s2, &r1, &r2}) {
        EXPECT_EQ(r->finish(), 0) << r->out;
        EXPECT_NE(r->out.find("bytes=20971520 "), std::string::npos) << r->out;
        EXPECT_NE(r->out.find("control=NOLT check=ok"), std::string::npos) << r->out;
    }
}

}  // namespace
