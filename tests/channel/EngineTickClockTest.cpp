// The timer thread hands every engine the time its tick began, while the
// reactor thread stamps received segments with the time they are processed;
// a tick can therefore carry a time older than the engine's last receive.
#include <gtest/gtest.h>

#include "PtcpTestSupport.h"

using namespace ptcptest;
using Vornex::Tou::tcpStateEstablished;

namespace {

TEST(PtcpTickClockTest, StaleTickAfterAFresherSegmentDoesNotAbortAZeroWindowProbe) {
    ScriptedPeer peer;
    ASSERT_EQ(peer.send(100), 100);
    ASSERT_TRUE(peer.ack(104, 0));  // the peer's window closes
    peer.sent();
    const uint64_t windowClosed = peer.clock.ms;

    // Just after the first probe falls due, a segment is processed ...
    peer.clock.ms = windowClosed + 1005;
    ASSERT_TRUE(peer.ack(104, 0));
    // ... and then a tick computed a few ms earlier reaches the engine.
    peer.engine.notifyClock(static_cast<uint32_t>(windowClosed + 1001));
    EXPECT_TRUE(peer.events.closed.empty());
    EXPECT_EQ(tcpStateEstablished, peer.engine.state());
    EXPECT_EQ(1u, peer.sent().size());  // the probe went out instead
}

}  // namespace
