// The two builds in two processes: noltxfer over the stand-alone library
// against noltxfer over the older revision, through the impairment relay
// (random loss, reordering, duplicates), 50 MB each way, length and hash
// checked by the programs themselves.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "NoltProcess.h"
#include "UdpRelay.h"

namespace {

const long long kBytes = 50ll << 20;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// One direction: a sender over one build, a receiver over the other, each
// talking to its side of a relay of its own.
struct Flow {
    std::unique_ptr<noltpeer::UdpRelay> relay;
    nolttest::Process receiver, sender;

    Flow(const char *senderProgram, const char *receiverProgram, const noltpeer::Impairment &imp,
         const std::string &extra) {
        int side = nolttest::freePort(SOCK_STREAM), sendUdp = nolttest::freePort(SOCK_DGRAM), recvUdp = nolttest::freePort(SOCK_DGRAM);
        relay = std::make_unique<noltpeer::UdpRelay>(loopback(sendUdp), loopback(recvUdp), imp);
        std::string common = " --port " + std::to_string(side) + extra;
        receiver = nolttest::startProcess(receiverProgram, "recv" + common + " --udp-port " + std::to_string(recvUdp) + " --to-port " +
                                              std::to_string(ntohs(relay->sideB().sin_port)));
        sender = nolttest::startProcess(senderProgram, "send" + common + " --udp-port " + std::to_string(sendUdp) + " --to-port " +
                                          std::to_string(ntohs(relay->sideA().sin_port)) + " --bytes " +
                                          std::to_string(kBytes));
    }
    // senderPayload: the payload size the sender's discovery settles on (0: not checked).
    void check(const char *senderRevisionText, const char *receiverRevisionText, int senderPayload) {
        for (auto [p, revision] : {std::pair{&sender, senderRevisionText}, std::pair{&receiver, receiverRevisionText}}) {
            EXPECT_EQ(p->finish(), 0) << p->out;
            EXPECT_NE(p->out.find("bytes=" + std::to_string(kBytes) + " "), std::string::npos) << p->out;
            EXPECT_NE(p->out.find("check=ok revision=" + std::string(revision)), std::string::npos) << p->out;
        }
        if (senderPayload != 0) {
            EXPECT_NE(sender.out.find("actual_mss=" + std::to_string(senderPayload)), std::string::npos) << sender.out;
            EXPECT_GT(relay->countFrom(true, 16 + static_cast<size_t>(senderPayload)), 1000u);  // data at that size
        }
        EXPECT_GT(relay->dropped(), 0u);
        relay->stop();
    }
};

struct Case {
    const char *name;
    double loss;
    std::string extra;  // further noltxfer options for both ends
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class NoltInterop : public ::testing::TestWithParam<Case> {};

TEST_P(NoltInterop, FiftyMegabytesEachWayByteExact) {
    noltpeer::Impairment imp;
    imp.loss = GetParam().loss;
    imp.duplicate = 0.01;
    imp.reorder = 0.02;
    imp.seed = 7;
    Flow toOlder(NOLTXFER, NOLTXFER_PELLIX, imp, GetParam().extra);
    imp.seed = 8;
    Flow toNewer(NOLTXFER_PELLIX, NOLTXFER, imp, GetParam().extra);
    // With discovery on and no limit on the path, each sender reaches its
    // revision's search limit: 1436 here, 1456 in the older revision.
    const bool pmtu = GetParam().extra.find("--pmtud 1") != std::string::npos;
    toOlder.check("2340559", "2209569", pmtu ? 1436 : 0);
    toNewer.check("2209569", "2340559", pmtu ? 1456 : 0);
}

INSTANTIATE_TEST_SUITE_P(Loss, NoltInterop,
                         ::testing::Values(Case{"OnePercent", 0.01, ""}, Case{"FivePercent", 0.05, ""},
                                           Case{"OnePercentWithPathMtuDiscovery", 0.01, " --pmtud 1"}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
