// Two transfer managers over an in-memory lossy link: every byte sent
// arrives once, whole and in order, under loss, duplication, reordering
// and delay, for both controls, a data-priority link and a slow reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NoltFixedWindow.h"
#include "NoltLogCollector.h"
#include "NoltMemoryLink.h"
#include "NoltWire.h"
#include "core/nolt_buff_recv.h"
#include "core/nolt_pkt.h"
#include "core/nolt_profile.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"

namespace {

using nolttest::Endpoint;
using nolttest::LinkImpairment;
using nolttest::MemoryLink;

// 20 MB each way; NOLT_LINK_MB shortens a run while debugging.
size_t transferBytes() {
    const char *mb = getenv("NOLT_LINK_MB");
    return (mb != nullptr ? static_cast<size_t>(atoi(mb)) : 20u) << 20;
}

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

// One direction of a stream: a seeded byte source and the reader's tally.
struct Stream {
    explicit Stream(uint32_t seed, size_t total) : gen(seed), total(total) {}
    std::mt19937 gen;
    size_t total;
    size_t offered = 0;
    std::vector<uint8_t> pending;
    uint64_t sentHash = 0xcbf29ce484222325ull;
    uint64_t recvHash = 0xcbf29ce484222325ull;
    size_t received = 0;
    std::vector<uint8_t> buf;

    void write(Endpoint &from) {
        for (int i = 0; i < 4 && offered < total; ++i) {
            if (pending.empty()) {
                size_t n = std::min<size_t>(total - offered, 1 + gen() % 70000);
                pending.resize(n);
                for (auto &c : pending) c = static_cast<uint8_t>(gen());
            }
            int rc = nolt_bufmgnt_user_send(from.bm, reinterpret_cast<const char *>(pending.data()),
                                            static_cast<int>(pending.size()), 8);
            if (rc <= 0) return;
            sentHash = fnv(sentHash, pending.data(), static_cast<size_t>(rc));
            offered += static_cast<size_t>(rc);
            pending.erase(pending.begin(), pending.begin() + rc);
        }
    }
    void read(Endpoint &to, int room) {
        if (buf.size() < static_cast<size_t>(room)) buf.resize(static_cast<size_t>(room));
        int n;
        while ((n = nolt_bufmgnt_user_recv(to.bm, reinterpret_cast<char *>(buf.data()), room, 0)) > 0) {
            recvHash = fnv(recvHash, buf.data(), static_cast<size_t>(n));
            received += static_cast<size_t>(n);
            if (room < 4096) break;  // a slow reader takes a little per step
        }
    }
    bool done() const { return received >= total; }
};

struct Case {
    const char *name;
    int hdrVersion;     // 2: BBRv2, or the fixed window when pinned
    bool fixedWindow;
    int flowWindow;
    int readRoom;       // bytes a read may take
    int32_t isn;
    int growSendBufferTo = 0;  // packets; a third of the way in, while losses are pending
};

class TransferLink : public ::testing::TestWithParam<Case> {};

TEST_P(TransferLink, TwentyMegabytesEachWayArriveByteExact) {
    const Case &c = GetParam();
    nolttest::LogCollector logs;
    std::unique_ptr<nolttest::FixedWindowControl> fixed;
    if (c.fixedWindow) fixed = std::make_unique<nolttest::FixedWindowControl>();
    LinkImpairment imp;
    imp.loss = 0.10;
    imp.duplicate = 0.05;
    imp.delayUs = 10000;
    imp.jitterUs = 3000;
    imp.seed = 7;
    MemoryLink link(imp, c.hdrVersion, 0, c.flowWindow, c.isn, static_cast<int32_t>((static_cast<int64_t>(c.isn) + 1000) & 0x7FFFFFFF));
    ASSERT_TRUE(link.ok);
    EXPECT_EQ(link.a.bm->cc.id, c.fixedWindow ? NOLT_CC_TEST : c.hdrVersion == 2 ? NOLT_CC_BBR2 : NOLT_CC_NATIVE);
    const size_t kTotal = transferBytes();
    Stream ab(1, kTotal), ba(2, kTotal);
    uint64_t steps = 0;
    const uint64_t kMaxSteps = 3000000;  // 300 s of link time
    while (!(ab.done() && ba.done()) && steps++ < kMaxSteps) {
        if (c.growSendBufferTo > 0 && ab.offered >= kTotal / 3 && link.a.bm->sk.send_capacity < static_cast<uint32_t>(c.growSendBufferTo)) {
            // The send loss lists grow with the buffer, keeping what they hold.
            for (Endpoint *e : {&link.a, &link.b}) nolt_bufmgnt_set_capacity(e->bm, c.growSendBufferTo);
            EXPECT_EQ(link.a.bm->sk.send_capacity, static_cast<uint32_t>(c.growSendBufferTo));
            EXPECT_GE(link.a.bm->snd_loss->capacity, 2 * c.growSendBufferTo);
        }
        ab.write(link.a);
        ba.write(link.b);
        link.step();
        ab.read(link.b, c.readRoom);
        ba.read(link.a, c.readRoom);
        ASSERT_EQ(link.a.conn.state.load(), NOLT_STATUS_CONNECTED) << c.name;
        ASSERT_EQ(link.b.conn.state.load(), NOLT_STATUS_CONNECTED) << c.name;
    }
    EXPECT_EQ(ab.received, kTotal);
    EXPECT_EQ(ba.received, kTotal);
    EXPECT_EQ(ab.recvHash, ab.sentHash);
    EXPECT_EQ(ba.recvHash, ba.sentHash);
    EXPECT_GT(link.a.bm->stats.retransmitted.load(), 0u);
    EXPECT_GT(link.b.bm->stats.receiver_losses.load(), 0u);
    // The sender keeps to the room the receiver advertises, however small
    // its flow window: nothing arrives that the receive buffer must drop.
    EXPECT_EQ(link.a.bm->stats.full_drops.load(), 0u);
    EXPECT_EQ(link.b.bm->stats.full_drops.load(), 0u);
    // The loss lists, sized by the send buffer and the receive ring, held
    // every loss.
    for (const char *refusal : {"too far from the first", "too old", "too big range", "beyond capacity"}) {
        EXPECT_FALSE(logs.hasAny(refusal)) << refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, TransferLink,
    ::testing::Values(Case{"native", 1, false, 4096, 1 << 20, 1},
                      Case{"fixed_window_sack", 2, true, 4096, 1 << 20, 0x7FFFF000},
                      Case{"bbr2", 2, false, 4096, 1 << 20, 0x7FFFFF00},
                      Case{"slow_reader", 1, false, 64, 2000, 0x7FFFFFF0},
                      Case{"bbr2_send_buffer_grows", 2, false, 4096, 1 << 20, 0x7FFFFF00, 1024}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The benchmarks' counters file (NOLT_STATS_FILE): a connection writes a
// line at most once a second while it works, and one more when it goes, so
// the last line of each connection holds all it sent and received, even for
// a transfer that ended within a second of its previous line.
TEST(TransferLinkStats, EachConnectionsLastLineIsWhole) {
    char path[] = "/tmp/nolt-stats-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    setenv("NOLT_STATS_FILE", path, 1);  // read at the first line of this process
    LinkImpairment none;
    auto link = std::make_unique<MemoryLink>(none, 2, 0, 4096, 1000, 5000);
    ASSERT_TRUE(link->ok);
    const size_t kTotal = 2u << 20;
    Stream ab(1, kTotal), ba(2, kTotal / 2);
    for (uint64_t steps = 0; !(ab.done() && ba.done()) && steps < 600000; ++steps) {
        ab.write(link->a);
        ba.write(link->b);
        link->step();
        ab.read(link->b, 1 << 20);
        ba.read(link->a, 1 << 20);
    }
    ASSERT_TRUE(ab.done() && ba.done());
    std::map<uint32_t, std::vector<uint32_t>> want;  // connection id -> sent, resent, received, drops
    for (Endpoint *e : {&link->a, &link->b}) {
        const nolt_bufmgnt_stats_t &st = e->bm->stats;
        want[e->conn.id] = {st.data_sent.load(), st.retransmitted.load(), st.data_received.load(), st.full_drops.load()};
        EXPECT_GT(st.data_sent.load(), 0u);
    }
    link.reset();
    unsetenv("NOLT_STATS_FILE");
    std::map<uint32_t, std::vector<uint32_t>> last;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        char name[64];
        int pid = 0;
        unsigned id = 0, sent = 0, resent = 0, received = 0, drops = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%63s %d %u sent %u resent %u received %u full_drops %u", name, &pid, &id, &sent,
                         &resent, &received, &drops), 7) << line;
        last[id] = {sent, resent, received, drops};
    }
    unlink(path);
    EXPECT_EQ(want, last);
}

// A receiver whose reader stops: its ACKs advertise the room its receive
// buffer has left, down to 0, and the sender keeps to it. Every data packet
// the sender puts on the wire lies within the room of the receiver's latest
// ACK (read off the wire with the peer's own decoder), nothing is dropped
// for a full buffer, nothing is resent and the sender never takes the
// stop for a loss (no time-out, no resend); once the reader reads on, its
// window updates let the sender go on and the stream ends whole. The link
// clock runs the whole stop: 3 s, far beyond the 200 ms time-out.
struct StoppedReaderCase {
    const char *name;
    int hdrVersion;  // 1: the native control, 2: BBRv2 with SACK
};

class TransferLinkStoppedReader : public ::testing::TestWithParam<StoppedReaderCase> {};

TEST_P(TransferLinkStoppedReader, SenderKeepsToTheRoomAndTheStreamEndsWhole) {
    const StoppedReaderCase &c = GetParam();
    nolttest::LogCollector logs;
    LinkImpairment imp;
    imp.sndbufPackets = 4096;  // the sender could overrun the receiver many times over
    MemoryLink link(imp, c.hdrVersion);
    ASSERT_TRUE(link.ok);
    // The right edge of the room the receiver advertised last: the newest
    // data number it will store, plus 1.
    int32_t edge = static_cast<int32_t>((static_cast<int64_t>(link.b.bm->sk.rcv_last_ack) + link.a.bm->sk.flow_window) & NOLT_SEQ_MAX);
    uint64_t beyond = 0, acks = 0, zeroRoom = 0;
    link.tap = [&](bool fromA, const uint8_t *p, int len) {
        noltpeer::Decoded d = noltpeer::decode(noltpeer::Bytes(p, p + len), c.hdrVersion == 1);
        if (!d.ok) return true;
        if (fromA && !d.ctrl) {
            if (nolt_seq_cmp(static_cast<int32_t>(d.seq), edge) >= 0) ++beyond;
        } else if (!fromA && d.ctrl && d.type == NOLT_PKT_TYPE_ACK && d.body.size() >= 16) {
            ++acks;
            const uint32_t room = noltpeer::bodyWord(d, 3);
            if (room == 0) ++zeroRoom;
            const int32_t next = static_cast<int32_t>((noltpeer::bodyWord(d, 0) + static_cast<uint64_t>(room)) & NOLT_SEQ_MAX);
            // Only the reader moves the edge, and only onwards.
            EXPECT_GE(nolt_seq_cmp(next, edge), 0) << "the advertised room shrank behind its edge";
            edge = next;
        }
        return true;
    };
    const size_t kTotal = 24u << 20;  // over four receive buffers
    const size_t kStopAt = 2u << 20;
    const uint64_t kStopSteps = 30000;  // 3 s of link time
    Stream ab(3, kTotal);
    uint64_t steps = 0, stoppedSteps = 0;
    while (!ab.done() && steps++ < 3000000) {
        ab.write(link.a);
        link.step();
        if (ab.received >= kStopAt && stoppedSteps < kStopSteps) {
            ++stoppedSteps;  // the reader holds
            continue;
        }
        ab.read(link.b, 1 << 20);
    }
    EXPECT_EQ(stoppedSteps, kStopSteps);
    EXPECT_EQ(ab.received, kTotal);
    EXPECT_EQ(ab.recvHash, ab.sentHash);
    EXPECT_EQ(beyond, 0u) << "data packets sent beyond the room advertised";
    EXPECT_GT(zeroRoom, 0u) << "the buffer never filled: the stop shows nothing";
    EXPECT_GT(link.b.bm->stats.window_updates.load(), 0u);
    EXPECT_EQ(link.b.bm->stats.full_drops.load(), 0u);
    EXPECT_EQ(link.a.bm->stats.retransmitted.load(), 0u);
    // It waited longer than its time-out and asked for the room instead.
    EXPECT_GT(link.a.bm->stats.window_probes.load(), 0u);
    EXPECT_GT(acks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Controls, TransferLinkStoppedReader,
                         ::testing::Values(StoppedReaderCase{"native", 1}, StoppedReaderCase{"bbr2", 2}),
                         [](const ::testing::TestParamInfo<StoppedReaderCase> &info) { return std::string(info.param.name); });

// A data-priority link carries both classes: each message arrives whole,
// and each class in the order it was sent.
TEST(TransferLinkPriority, BothClassesArriveWholeAndInOrder) {
    nolttest::LogCollector logs;
    LinkImpairment imp;
    imp.loss = 0.10;
    imp.duplicate = 0.05;
    imp.jitterUs = 3000;
    imp.seed = 11;
    MemoryLink link(imp, 1, NOLT_MODE_DATA_PRIORITY);
    ASSERT_TRUE(link.ok);
    std::mt19937 gen(5);
    const size_t kTotal = transferBytes();
    size_t offered = 0;
    uint32_t nextIndex[2] = {0, 0}, expected[2] = {0, 0};
    std::vector<uint8_t> stream;  // what the reader got, not yet parsed
    size_t parsedBytes = 0;
    std::vector<uint8_t> msg;
    auto makeMessage = [&](int cls) {
        uint32_t len = 9 + gen() % (cls == 1 ? 3000 : 40000);
        msg.assign(len, 0);
        msg[0] = static_cast<uint8_t>(cls);
        memcpy(&msg[1], &nextIndex[cls], 4);
        memcpy(&msg[5], &len, 4);
        for (uint32_t i = 9; i < len; ++i) msg[i] = static_cast<uint8_t>(nextIndex[cls] * 31 + i);
    };
    bool havePending = false;
    int pendingClass = 0;
    uint64_t steps = 0;
    std::vector<uint8_t> buf(1 << 20);
    while (parsedBytes < kTotal && steps++ < 3000000) {
        if (!havePending && offered < kTotal) {
            pendingClass = gen() % 4 == 0 ? 1 : 0;
            makeMessage(pendingClass);
            havePending = true;
        }
        if (havePending) {
            int flags = (pendingClass == 1 ? 2 : 1) | 8;
            int rc = nolt_bufmgnt_user_send(link.a.bm, reinterpret_cast<const char *>(msg.data()),
                                            static_cast<int>(msg.size()), flags);
            if (rc > 0) {
                ASSERT_EQ(rc, static_cast<int>(msg.size()));
                offered += msg.size();
                ++nextIndex[pendingClass];
                havePending = false;
            }
        }
        link.step();
        int n;
        while ((n = nolt_bufmgnt_user_recv(link.b.bm, reinterpret_cast<char *>(buf.data()), 65536, 0)) > 0) {
            stream.insert(stream.end(), buf.begin(), buf.begin() + n);
        }
        // Parse every whole message at the front of what arrived.
        while (stream.size() >= 9) {
            uint32_t index, len;
            memcpy(&index, &stream[1], 4);
            memcpy(&len, &stream[5], 4);
            int cls = stream[0];
            ASSERT_TRUE(cls == 0 || cls == 1);
            if (stream.size() < len) break;
            ASSERT_EQ(index, expected[cls]) << "class " << cls;
            for (uint32_t i = 9; i < len; ++i) {
                ASSERT_EQ(stream[i], static_cast<uint8_t>(index * 31 + i)) << "message " << index << " byte " << i;
            }
            ++expected[cls];
            parsedBytes += len;
            stream.erase(stream.begin(), stream.begin() + len);
        }
        ASSERT_EQ(link.b.conn.state.load(), NOLT_STATUS_CONNECTED);
    }
    EXPECT_GE(parsedBytes, kTotal);
    EXPECT_EQ(expected[0], nextIndex[0]);
    EXPECT_EQ(expected[1], nextIndex[1]);
    EXPECT_GT(expected[1], 0u);
}

// A rendezvous peer repeats its answer after both sides are connected (the
// answers crossed), so a handshake round-trip sample reaches the congestion
// state on the receive thread while the send thread numbers data packets.
// ThreadSanitizer sees the two meet in any order: the clock stands still,
// so nothing but the transfer manager's own locks orders the threads.
TEST(TransferLinkThreads, AHandshakeSampleWhileTheSendThreadNumbersPackets) {
    MemoryLink link(LinkImpairment{}, 2);
    ASSERT_TRUE(link.ok);
    const uint32_t before = link.a.bm->sk.rtt;
    std::vector<char> data(64 * 1024, 'x');
    ASSERT_GT(nolt_bufmgnt_user_send(link.a.bm, data.data(), static_cast<int>(data.size()), 8), 0);
    const uint32_t kSampleUs = 20000;
    const uint32_t echoed = static_cast<uint32_t>(nolttest::FakeClock::now() - kSampleUs);
    std::thread receiveSide([&] {
        for (int i = 0; i < 50; ++i) nolt_conn_rtt_sample(&link.a.conn, echoed);
    });
    for (int i = 0; i < 50; ++i) nolt_bufmgnt_send_logic(link.a.bm);  // the send thread's steps
    receiveSide.join();
    EXPECT_GT(link.datagrams, 0u);
    EXPECT_EQ(link.a.conn.hs_rtt, kSampleUs);
    EXPECT_EQ(link.a.bm->sk.rtt, nolt_profile()->handshake_rtt_seeds_transfer ? kSampleUs : before);
}

}  // namespace
