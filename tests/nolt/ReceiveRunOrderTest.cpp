// The end of a receive run tells the reader before the run's
// acknowledgements leave: the reader of a lone message is not kept waiting
// for their system call (on loopback that call also carries them into the
// peer's socket and wakes its receive thread).
#include <gtest/gtest.h>

#include <atomic>

#include "NoltLibraryFixture.h"
#include "NoltLoopback.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_conn_batch.h"
#include "core/nolt_connection.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

using nolttest::eventually;

std::atomic<uint32_t> g_reader{0};
std::atomic<int> g_readableRaises{0};
std::atomic<int> g_queuedAtRaise{-1};

// Runs on the receive thread that ends the run.
void seeReadable(nolt_connection_t *conn, int events, int on) {
    if (!on || (events & NOLT_EPOLL_IN) == 0 || conn->id != g_reader.load()) return;
    g_queuedAtRaise = nolt_conn_batch_pending();
    g_readableRaises.fetch_add(1);
}

// The library with one receive thread; the raise hook is this test's.
struct NoltReceiveRun : nolttest::LibraryFixture {
    void SetUp() override {
        LibraryFixture::SetUp();
        start(1);
    }
};

TEST_F(NoltReceiveRun, TheReaderIsToldBeforeTheRunsAcknowledgementLeaves) {
    sockaddr_in la{}, lb{};
    const int a = nolttest::boundSocket(&la);
    const int b = nolttest::boundSocket(&lb);
    nolttest::openWithoutHandshake(a, lb, b);
    nolttest::openWithoutHandshake(b, la, a);
    g_reader = static_cast<uint32_t>(a);
    g_readableRaises = 0;
    g_queuedAtRaise = -1;
    nolt_connection_raise_hook = seeReadable;

    // One whole message: acknowledged at once, in the run that brings it.
    ASSERT_EQ(nolt_send(b, "x", 1, 0), 1);
    ASSERT_TRUE(eventually([] { return g_readableRaises.load() >= 1; })) << "the message was never readable";
    EXPECT_EQ(g_readableRaises.load(), 1);
    EXPECT_EQ(g_queuedAtRaise.load(), 1) << "the acknowledgement left before the reader was told";
    char got = 0;
    EXPECT_EQ(nolt_recv(a, &got, 1, 0), 1);
    EXPECT_EQ(got, 'x');

    // The acknowledgement still leaves with the run: the sender has nothing
    // in flight any more.
    {
        nolttest::ConnRef sender(b);
        ASSERT_TRUE(sender);
        EXPECT_TRUE(eventually([&] { return nolt_bufmgnt_idle_until(sender->bufmgnt) != 0; }))
            << "the sender never heard the acknowledgement";
    }
    nolt_close(a);
    nolt_close(b);
}

}  // namespace
