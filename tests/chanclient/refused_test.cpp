// A device that refuses a session (nothing listens on the port, its service
// is still starting) answers its Syn with "DISC" before any "CONN". The local
// connection is then reset at once over every channel, also when the
// session has a nolt sub channel of its own: that sub channel never
// connected (the device's "CONN" is what completes it), so nothing can come
// on it and there is nothing to wait for. Both cases run while the link
// clock stands, so no connect time-out can end the session instead.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "LocalTcp.h"
#include "ProxyTestSupport.h"
#include "SimDeviceTunnel.h"
#include "StandInMainTunnel.h"
#include "TouLogLines.h"

using namespace ChanClientTest;
using tunnelbench::LocalTcpPair;

namespace {

const char kRequest[] = "GET / HTTP/1.1\r\nHost: device\r\n\r\n";

// How the local end's connection ended: "reset", "closed", or why not.
std::string howItEnded(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, testsupport::kNoProgressMs) != 1)
        return "still open after " + std::to_string(testsupport::kNoProgressMs) + " ms";
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n == 0) return "closed";
    if (n < 0 && errno == ECONNRESET) return "reset";
    return n > 0 ? "got data" : std::string("error ") + std::to_string(errno);
}

// A local connection whose request waits unread, as curl's does while the
// device has not answered; the session holds its end alone.
std::unique_ptr<LocalTcpPair> connectionWithRequest()
{
    std::unique_ptr<LocalTcpPair> pair(new LocalTcpPair());
    pair->writeAll(kRequest);
    return pair;
}

bool hasSession(TestClient& client, uint32_t id)
{
    for (ProxySessionPtr& s : client.sessions())
        if (s->getSessionId() == id) return true;
    return false;
}

// A port on 127.0.0.1 where a connection is refused: bound, never listening,
// held while it lives so no one else takes it.
struct RefusingPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    RefusingPort()
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
    }
    ~RefusingPort()
    {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// Over a stand-in main channel: a session with a sub channel of the test's
// in a given state hears the device's "DISC" before any "CONN". Unless that
// sub channel connected, the next tick removes the session and its sub
// channel and resets the local connection; a connected sub channel may
// still bring what the device sent before its "DISC", so the session waits
// for it (Delay DisConnect).
TEST(ChanClientRefusedSession, DiscBeforeConnEndsTheSessionAtOnceUnlessItsSubChannelConnected)
{
    struct Case {
        const char* name;
        int subChannelState;
        bool endsAtOnce;
    };
    const Case cases[] = {
        {"sub channel still connecting", ptcpChannelStateConnStart, true},
        {"sub channel failed to connect", ptcpChannelStateConnFail, true},
        {"sub channel connected", ptcpChannelStateConnSuccess, false},
    };
    constexpr uint32_t kSubId = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyTest::SteppedClock clock;  // stands: no time-out runs out
        RefusingTunnel t;
        ASSERT_TRUE(t.ready());
        std::unique_ptr<LocalTcpPair> pair = connectionWithRequest();
        ASSERT_TRUE(t.client->createTcpSession(pair->session, 0, "127.0.0.1", 7));
        pair->session.reset();
        ASSERT_EQ(t.client->sessions().size(), 1u);
        ProxySessionPtr session = t.client->sessions()[0];
        const uint32_t id = session->getSessionId();
        // As the client opens a session with a sub channel of its own.
        const P2PChannelPtr sub(new ProxyTest::FakeChannel(kSubId, c.subChannelState));
        t.client->addSubChannel(kSubId, id, sub);
        session->setChannelId(kSubId);
        session->setDelayRecycle(true);

        bool consumed = true;
        t.client->onTouPacket(touBuildAck(id, touAckDisc), consumed, false);
        t.client->heartbeat();
        if (c.endsAtOnce) {
            EXPECT_EQ(t.client->subChannelCount(), 0u);
            if (hasSession(*t.client, id)) {
                ADD_FAILURE() << "the session waits, in state " << session->getState();
                continue;
            }
            session.reset();  // the local connection closes with its last holder
            EXPECT_EQ(howItEnded(pair->peer), "reset");
        } else {
            EXPECT_TRUE(hasSession(*t.client, id));
            EXPECT_EQ(session->getState(), sessionDelayDisconnect);
            EXPECT_EQ(t.client->subChannelCount(), 1u);
        }
    }
}

// Against the simulated device program: a connection to a device port where
// nothing listens is reset, over a shared PTCP or nolt main channel and over
// a nolt sub channel of its own, while the link clock stands (no connect
// time-out of the session or its sub channel can run out meanwhile). The
// wait is bounded by lack of progress alone.
class ChanClientRefusedPort : public ::testing::TestWithParam<Kind> {
protected:
    void TearDown() override
    {
        if (HasFailure()) std::fprintf(stderr, "library log:\n%s", libraryLog.text().c_str());
    }
    ChannelTest::TouLogLines libraryLog;
};
INSTANTIATE_TEST_SUITE_P(Kinds, ChanClientRefusedPort, ::testing::Values(kP2P, kNoltMain, kNolt),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

TEST_P(ChanClientRefusedPort, LocalConnectionIsResetWhileTheLinkClockStands)
{
    ProxyTest::HoldableClock clock;
    SimDeviceTunnel t(GetParam());
    ASSERT_TRUE(t.connected());
    RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    clock.hold();
    std::unique_ptr<LocalTcpPair> pair = connectionWithRequest();
    ASSERT_TRUE(t.client->createTcpSession(pair->session, 0, "127.0.0.1", refusing.port));
    pair->session.reset();
    EXPECT_EQ(howItEnded(pair->peer), "reset");
    // Removed with its sub channel before its local connection closed.
    EXPECT_TRUE(t.client->sessions().empty());
    EXPECT_EQ(t.client->subChannelCount(), 0u);
    clock.release();
    if (HasFailure() && t.device)
        for (const std::string& line : t.device->lines()) std::fprintf(stderr, "device: %s\n", line.c_str());
}
