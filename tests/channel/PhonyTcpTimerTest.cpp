// The "Phony Tcp Timer" thread rests until the earliest time a callback said
// it is due. On a stepped clock the thread looks at its clock only when
// woken, so these cases count passes at chosen clock times and never time
// the thread; the last case counts the passes of the process's timer behind
// a real transport.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "../infra/eventually.h"
#include "ChannelTestSupport.h"
#include "PTCP/PhonyTcpTimerThread.h"
#include "PTCP/PhonyTcpTransport.h"

using namespace ChannelTest;
using namespace Vornex::Tou;
using testsupport::eventually;

namespace {

class SteppedClock : public IPtcpClock {
public:
    uint64_t nowMs() override { return ms.load(); }
    std::atomic<uint64_t> ms{5000000};
};

// A connection as the timer sees it: counts its passes and says, at each,
// that it is due aheadMs later.
struct Due {
    void tick(uint64_t nowMs) {
        ++calls;
        timer->dueBy(nowMs + aheadMs.load());
    }
    CPhonyTcpTimer* timer = nullptr;
    std::atomic<uint64_t> aheadMs{0};
    std::atomic<int> calls{0};
};

class TimerOnSteppedClock : public ::testing::Test {
protected:
    void SetUp() override { t0 = clock.ms.load(); }
    void attach(Due& due, uint64_t aheadMs) {
        due.timer = &timer;
        due.aheadMs = aheadMs;
        ASSERT_TRUE(timer.attach(CPhonyTcpTimer::TimerProc::fromMember<&Due::tick>(&due)));
    }
    void detach(Due& due) { timer.detach(CPhonyTcpTimer::TimerProc::fromMember<&Due::tick>(&due)); }
    // Moves the clock and waits until the thread has looked at it and rests
    // again (after a pass, if one was due).
    void stepTo(uint64_t offsetMs) {
        clock.ms = t0 + offsetMs;
        timer.wake();
        ASSERT_TRUE(eventually([&] { return timer.restingAt() == t0 + offsetMs; })) << "+" << offsetMs;
    }

    SteppedClock clock;
    Due slow, quick;  // before the timer: its thread stops before they go
    CPhonyTcpTimer timer{&clock};
    uint64_t t0 = 0;
};

TEST_F(TimerOnSteppedClock, PassesComeAtTheEarliestTimeToldAndAtLeastOnceAMaxRest) {
    attach(slow, 300);
    attach(quick, 70);
    struct Step {
        uint64_t atMs;
        uint64_t slowAhead;  // what each says at a pass at this step
        uint64_t quickAhead;
        uint64_t passes;     // passes made once the thread looked at atMs
    } steps[] = {
        {0, 300, 70, 1},        // the first pass comes at once
        {10, 300, 70, 1},       // nothing due for 70 ms: no passes
        {60, 300, 70, 1},
        {70, 300, 5000, 2},     // quick's time; slow says 370, quick far later
        {360, 5000, 5000, 2},
        {370, 5000, 5000, 3},   // slow's time; both say far later
        {1360, 5000, 5000, 3},  // one pass a whole rest after the last
        {1370, 5000, 5000, 4},
        {1380, 5000, 5000, 4},
    };
    for (const Step& s : steps) {
        slow.aheadMs = s.slowAhead;
        quick.aheadMs = s.quickAhead;
        if (s.atMs == 0) {
            ASSERT_TRUE(timer.createThread());
        }
        stepTo(s.atMs);
        EXPECT_EQ(timer.passes(), s.passes) << "+" << s.atMs;
    }
    EXPECT_EQ(slow.calls, 4);
    EXPECT_EQ(quick.calls, 4);
    EXPECT_EQ(timer.fullRests(), 1u);  // only the pass at 1370 came for nothing told
    detach(slow);
    detach(quick);
}

TEST_F(TimerOnSteppedClock, ADueTimeToldFromAnotherThreadEndsTheRestButPassesStayATickApart) {
    Due& idle = slow;
    attach(idle, 5000);
    ASSERT_TRUE(timer.createThread());
    stepTo(0);
    ASSERT_EQ(timer.passes(), 1u);

    // Told from this thread while the thread rests towards the cap: it looks
    // again at once, but the last pass was only 5 ms ago.
    clock.ms = t0 + 5;
    timer.dueBy(t0 + 5);
    ASSERT_TRUE(eventually([&] { return timer.restingAt() == t0 + 5; })) << "the due time told woke nobody";
    EXPECT_EQ(timer.passes(), 1u);
    stepTo(10);
    EXPECT_EQ(timer.passes(), 2u);

    // An earlier time than the planned pass brings the pass forward.
    clock.ms = t0 + 30;
    timer.dueBy(t0 + 30);
    ASSERT_TRUE(eventually([&] { return timer.restingAt() == t0 + 30; }));
    EXPECT_EQ(timer.passes(), 3u);
    detach(idle);
}

// A handshake nobody answers: after the first time-out the CONNECT goes out
// every 100 ms, each at a pass the engine's answer asked for.
TEST(PhonyTcpTimerProcess, HandshakeResendsComeAtTheTimesTheEngineToldNotAfterAWholeRest) {
    PathEnd a, b;
    bindPair(a, b);
    CPhonyTcpTransport* transport = new CPhonyTcpTransport(nullptr, 0);
    ASSERT_EQ(0, transport->bind(a.socket->getFd()));
    ASSERT_EQ(0, transport->connect("127.0.0.1", b.port));
    CPhonyTcpTimer* timer = CPhonyTcpTimer::instance();
    ASSERT_NE(timer, nullptr);
    auto readConnect = [&] {
        pollfd p{b.socket->getFd(), POLLIN, 0};
        char buffer[2048];
        return poll(&p, 1, testsupport::kNoProgressMs) == 1 && ::recv(p.fd, buffer, sizeof buffer, 0) > 0;
    };
    ASSERT_TRUE(readConnect());
    ASSERT_TRUE(readConnect());  // the first time-out (1000 ms) equals the longest rest
    uint64_t fullRests = timer->fullRests();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(readConnect()) << i;
    EXPECT_EQ(timer->fullRests(), fullRests);
    transport->close();
}

}  // namespace
