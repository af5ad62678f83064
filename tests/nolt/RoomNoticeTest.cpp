// The room notice over real connections and library threads: a sender that
// found less than a quarter of its send buffer free is told once a quarter
// is free again, also when the acknowledgement that freed it was handled
// between the sender's look and its request for the notice.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltRelayedPair.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_room.h"
#include "nolt/nolt.h"

namespace {

using nolttest::ConnRef;
using nolttest::eventually;

struct Told {
    static inline std::atomic<int> calls{0};
    static void notify(void *) { ++calls; }
};

// Held at the sender's first look: the relay lets the data through, the
// peer acknowledges all of it (handled on the receive thread while no
// request is stored yet), and the relay closes again, so no acknowledgement
// comes after the request.
struct Gap {
    static inline noltpeer::UdpRelay *relay = nullptr;
    static inline std::atomic<int> looks{0};
    static inline std::atomic<bool> drained{false};
    static void hold(nolt_bufmgnt_t *self) {
        if (looks++ != 0) return;
        relay->setBlocked(false);
        drained = eventually([self] { return nolt_buff_send_queued(self->sndbuf) == 0; });
        relay->setBlocked(true);
    }
};

struct LookCase {
    const char *what;
    int (*look)(int fd);  // the sender's look at its room: what it was given
};

int refusedSend(int fd) {
    const char byte = 'x';
    return nolt_send(fd, &byte, 1, 0);
}

int roomQuery(int fd) {
    int room = -1, len = sizeof(room);
    EXPECT_EQ(nolt_getsockopt(fd, 0, NOLT_OPT_SNDBUF_AVAIL, &room, &len), 0);
    return room;
}

struct NoltRoomNotice : nolttest::LibraryFixture, ::testing::WithParamInterface<LookCase> {
    void TearDown() override {
        nolt_bufmgnt_room_look_hook = nullptr;
        LibraryFixture::TearDown();
    }
};

TEST_P(NoltRoomNotice, AcknowledgementBetweenTheLookAndTheRequestStillTellsTheSender) {
    nolttest::LogCollector logs;
    start(2);
    nolttest::RelayedPair pair;
    const int a = pair.a;
    noltpeer::UdpRelay &relay = pair.relay;
    Told::calls = 0;
    ASSERT_EQ(nolt_set_room_notify(a, Told::notify, nullptr), 0);

    // The buffer fills while nothing reaches the peer: nothing is
    // acknowledged before the look.
    relay.setBlocked(true);
    std::vector<char> data(4 << 20, 'd');
    const int taken = nolt_send(a, data.data(), static_cast<int>(data.size()), 0);
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, static_cast<int>(data.size()));  // the send buffer is full

    Gap::relay = &relay;
    Gap::looks = 0;
    Gap::drained = false;
    nolt_bufmgnt_room_look_hook = Gap::hold;
    EXPECT_EQ(GetParam().look(a), 0) << GetParam().what;
    nolt_bufmgnt_room_look_hook = nullptr;
    ASSERT_EQ(Gap::looks.load(), 1);
    ASSERT_TRUE(Gap::drained.load()) << "the peer never acknowledged the held data";

    EXPECT_TRUE(eventually([] { return Told::calls.load() > 0; })) << "the sender was never told";
    ConnRef sender(a);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->bufmgnt->room_wanted.load(), 0);
    EXPECT_EQ(sender->room_due.load(), 0);
    EXPECT_EQ(Told::calls.load(), 1);
    EXPECT_EQ(nolt_set_room_notify(a, nullptr, nullptr), 0);
    relay.stop();
}

INSTANTIATE_TEST_SUITE_P(Looks, NoltRoomNotice,
                         ::testing::Values(LookCase{"refused send", refusedSend}, LookCase{"room query", roomQuery}),
                         [](const ::testing::TestParamInfo<LookCase> &info) {
                             return info.index == 0 ? std::string("RefusedSend") : std::string("RoomQuery");
                         });

}  // namespace
