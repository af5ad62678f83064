// The STUN client and the probe program against a real STUN server (coturn
// with only its STUN listener): on loopback, and from a client namespace
// behind a masquerading router, where the mapped address must be the
// router's public one.
#include <unistd.h>

#include <iostream>
#include <memory>

#include <gtest/gtest.h>

#include "StunClientHelpers.h"
#include "lab/NetLab.h"

using namespace stuntest;

namespace {

// Starts the server on 127.0.0.1 at a port that was free a moment ago.
bool startLoopbackServer(StunServerProcess& server, uint16_t* port)
{
    // Another process can take the port between the lookup and the start, so each attempt asks for
    // a new one. After three failures the caller gets false.
    for (int attempt = 0; attempt < 3; ++attempt) {
        *port = freeLoopbackPort();
        if (server.start("", "127.0.0.1", *port)) {
            return true;
        }
    }
    return false;
}

// Runs the probe directly, or inside the named network namespace if there is one. Its error output
// is merged into the returned text, so the tests can look for results and complaints in the same
// string.
std::string probe(const std::string& netns, const std::string& arguments, int* exitCode)
{
    std::string prefix = netns.empty() ? "" : "ip netns exec " + netns + " ";
    return captureCommand(prefix + STUNPROBE_PATH + " " + arguments + " 2>&1", exitCode);
}

}  // namespace

TEST(StunRealServer, LoopbackAnswerIsTheSocketsOwnAddress)
{
    ASSERT_TRUE(StunServerProcess::installed()) << "turnserver (Debian package coturn) is missing";
    StunServerProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startLoopbackServer(server, &port));
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "async" : "sync");
        // From 127.0.0.2 to the server on 127.0.0.1: the answer names the client's side.
        LoopbackSocket socket("127.0.0.2");
        // Declared before the client and therefore destroyed after it: the client's configuration
        // holds a pointer to this outcome.
        Outcome outcome;
        ClientHolder client;
        ASSERT_TRUE(client->setConfig(stunConfig(socket.fd, "127.0.0.1", port, 3000, async, &outcome)));
        ASSERT_TRUE(client->sendBindingRequest());
        // Serves both modes: the outcome is read only once the one expected call has been counted.
        ASSERT_TRUE(outcome.waitCalls(1, 5000));
        EXPECT_TRUE(outcome.ok);
        EXPECT_STREQ("127.0.0.2", outcome.result.mappedIp);
        // No address translation lies on the loopback path, so the mapped port must equal the port
        // the socket is bound to.
        EXPECT_EQ(socket.port, outcome.result.mappedPort);
    }
}

// Pins the exit codes that scripts can rely on: 0 with a mapped address, 1 when no answer came, 2
// with the usage text for wrong arguments.
TEST(StunProbe, PrintsTheMappedAddressOrWhyNot)
{
    ASSERT_TRUE(StunServerProcess::installed()) << "turnserver (Debian package coturn) is missing";
    StunServerProcess server;
    uint16_t port = 0;
    ASSERT_TRUE(startLoopbackServer(server, &port));
    int code = -1;
    std::string out = probe("", "--bind 127.0.0.2 127.0.0.1:" + std::to_string(port), &code);
    EXPECT_EQ(0, code);
    size_t local = out.find("local 127.0.0.2:");
    ASSERT_NE(std::string::npos, local);
    std::string localPort = out.substr(local + 16, out.find('\n', local) - local - 16);
    // The newline closes the match; without it port 3478 would also be found in 34781.
    EXPECT_NE(std::string::npos, out.find("mapped 127.0.0.2:" + localPort + "\n"));

    out = probe("", "--async --bind 127.0.0.2 127.0.0.1:" + std::to_string(port), &code);
    EXPECT_EQ(0, code);
    EXPECT_NE(std::string::npos, out.find("mapped 127.0.0.2:"));

    // The port is held by a responder that does not answer, so the probe has to give up by its own
    // timeout.
    StunResponder silentPeer(silent());
    out = probe("", "--timeout 300 --bind 127.0.0.1 127.0.0.1:" + std::to_string(silentPeer.port()), &code);
    EXPECT_EQ(1, code);
    EXPECT_NE(std::string::npos, out.find("failed: no mapped address from 127.0.0.1:"));

    // In turn: no server at all, port 0, a port above 65535, a zero timeout, an unknown option,
    // and two servers where one is allowed.
    for (const char* wrong : {"", "127.0.0.1:0", "127.0.0.1:70000", "--timeout 0 127.0.0.1", "--bogus 127.0.0.1",
                              "127.0.0.1 127.0.0.2"}) {
        SCOPED_TRACE(wrong);
        out = probe("", wrong, &code);
        EXPECT_EQ(2, code);
        EXPECT_NE(std::string::npos, out.find("usage: stunprobe"));
    }
}

// Builds a fresh lab and server for each test. The lab must come first, since the server is
// started inside one of its namespaces.
class StunBehindNat : public testing::Test {
protected:
    void SetUp() override
    {
        std::string reason = NatLab::unsupportedReason();
        if (!reason.empty()) {
            // A machine that cannot build the lab skips these tests, whereas a missing turnserver
            // fails them. The skip returns from SetUp, so nothing below it runs.
            GTEST_SKIP() << reason;
        }
        ASSERT_TRUE(StunServerProcess::installed()) << "turnserver (Debian package coturn) is missing";
        lab.reset(new NatLab());
        ASSERT_TRUE(lab->ok());
        ASSERT_TRUE(server.start(lab->serverNs(), NatLab::kServerIp, 3478)) << "see " << server.logPath();
    }

    std::unique_ptr<NatLab> lab;
    StunServerProcess server;  // stopped before the lab goes
};

TEST_F(StunBehindNat, ClientLearnsTheRoutersPublicAddress)
{
    for (int async : {0, 1}) {
        SCOPED_TRACE(async ? "async" : "sync");
        // A socket stays in the network namespace it was created in, so the client can run in the
        // test's own process and still send from behind the router.
        int fd = udpSocketIn(lab->clientNs());
        ASSERT_GE(fd, 0);
        Outcome outcome;
        ClientHolder client;
        ASSERT_TRUE(client->setConfig(stunConfig(fd, NatLab::kServerIp, 3478, 3000, async, &outcome)));
        ASSERT_TRUE(client->sendBindingRequest());
        ASSERT_TRUE(outcome.waitCalls(1, 5000));
        EXPECT_TRUE(outcome.ok);
        EXPECT_STREQ(NatLab::kRouterPublicIp, outcome.result.mappedIp);
        // Masquerading may choose another source port, so just its presence is checked, not its
        // equality with the local one.
        EXPECT_GT(outcome.result.mappedPort, 0);
        // The client goes before its descriptor is closed, so it cannot touch a closed or reused
        // number.
        client.reset();
        ::close(fd);
    }
}

TEST_F(StunBehindNat, ProbePrintsThePublicAddress)
{
    int code = -1;
    std::string out = probe(lab->clientNs(), std::string(NatLab::kServerIp) + ":3478", &code);
    std::cout << out;  // the probe's own report: local and public address
    EXPECT_EQ(0, code);
    // The colon ends the address, so a longer one that merely starts with the same digits does not
    // match. The port is left open, as the router may change it.
    EXPECT_NE(std::string::npos, out.find(std::string("mapped ") + NatLab::kRouterPublicIp + ":")) << out;
}
