// The receive path's acknowledgement vectors and the sender's rules, with
// every emitted control packet decoded by the wire peer; malformed input
// into a connected pair.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NoltFixedWindow.h"
#include "NoltLogCollector.h"
#include "NoltMemoryLink.h"
#include "NoltPayloadKinds.h"
#include "NoltWire.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_ackwnd.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_connection.h"
#include "core/nolt_mtu_discover.h"
#include "core/nolt_profile.h"
#include "core/nolt_rcvloss.h"
#include "core/nolt_sndloss.h"

namespace {

using noltpeer::Bytes;
using noltpeer::Decoded;
using nolttest::LinkImpairment;
using nolttest::MemoryLink;

// A connected pair whose datagrams are captured, not delivered: the test
// plays the peer of `b` (receiver vectors) or of `a` (sender rules). The
// SACK path is that of version 2, with BBRv2.
struct Pair {
    explicit Pair(bool sackPath, int32_t isnA = 1, int32_t isnB = 10, unsigned mode = 0) {
        link = std::make_unique<MemoryLink>(LinkImpairment{}, sackPath ? 2 : 1, mode, 4096, isnA, isnB);
        link->tap = [this](bool fromA, const uint8_t *p, int n) {
            (fromA ? fromA_ : fromB_).push_back(noltpeer::decode(Bytes(p, p + n)));
            return false;
        };
        version = sackPath ? 2 : 1;
    }
    // A data packet from the peer to a, numbered seq (a expects 10 first).
    void dataIn(int32_t seq, int boundary = 0, uint32_t ts = 0) {
        Bytes payload(100, static_cast<uint8_t>(seq));
        Bytes d = version == 2 ? noltpeer::dataV2(link->a.conn.id, static_cast<uint32_t>(seq), boundary, 1, 1, ts, payload)
                               : noltpeer::dataV1(link->a.conn.id, static_cast<uint32_t>(seq), boundary, 1, 1, ts, payload);
        nolt_connection_on_recv(&link->a.conn, d.data(), static_cast<int>(d.size()), nullptr, 0);
    }
    void toA(const Bytes &d) { nolt_connection_on_recv(&link->a.conn, d.data(), static_cast<int>(d.size()), nullptr, 0); }
    // An ACK to a: {ack, rtt, var, window, 0, 0}.
    Bytes ack(int32_t ackNo, uint32_t w2 = 1, uint32_t w3 = 0, const Bytes &ext = {}) {
        uint32_t words[6] = {static_cast<uint32_t>(ackNo), 20000, 5000, 4096, 0, 0};
        return noltpeer::control(version, link->a.conn.id, noltpeer::Ack, w2, w3, noltpeer::ackBody(words), ext);
    }
    Bytes nak(int32_t x, int32_t y) {
        return noltpeer::control(version, link->a.conn.id, noltpeer::Nak, 0, 0,
                                 noltpeer::nakBody(static_cast<uint32_t>(x), static_cast<uint32_t>(y)));
    }
    std::vector<Decoded> takeA() { return std::exchange(fromA_, {}); }
    // a sends `packets` data packets of 100 bytes.
    void sendFromA(int packets) {
        std::vector<char> data(static_cast<size_t>(packets) * 100, 'x');
        nolt_bufmgnt_t *bm = link->a.bm;
        int payload = static_cast<int>(bm->sk.payload_size);
        for (int i = 0; i < packets; ++i) ASSERT_GT(nolt_bufmgnt_user_send(bm, data.data(), std::min(100, payload), 8), 0);
        for (int i = 0; i < packets; ++i) nolt_bufmgnt_send_logic(bm);
    }

    std::unique_ptr<MemoryLink> link;
    int version;
    std::vector<Decoded> fromA_, fromB_;
};

std::vector<int> typesOf(const std::vector<Decoded> &ds) {
    std::vector<int> t;
    for (const auto &d : ds) t.push_back(d.ctrl ? d.type : -1);
    return t;
}

// ---- receiver vectors ----

// A connection in FEC mode, with the payload-kind vectors of the packet
// tests arriving as they travel: on the FEC path (BBRv2) kinds 2 and 3 are
// dropped and their packet goes back to the pool, kinds 0 and 1 are read
// back converted; the native path converts nothing and keeps every kind as
// it came. The FEC received counter counts every one of them.
TEST(ReceivePath, FecModeDropsKindsTwoAndThreeOnItsPathAndTheNativePathConvertsNothing) {
    if (!nolt_profile()->has_fec) GTEST_SKIP() << "no FEC mode in this profile";
    for (bool native : {false, true}) {
        for (const nolttest::PayloadKindVector &v : nolttest::payloadKindVectors()) {
            SCOPED_TRACE(std::string(native ? "native" : "FEC path") + ", kind " + std::to_string(v.kind));
            nolttest::PinnedControl control(native ? NOLT_CC_NATIVE : NOLT_CC_BBR2);
            Pair p(true, 1, 10, NOLT_MODE_FEC);  // header version 2
            nolt_bufmgnt_t *a = p.link->a.bm;
            ASSERT_EQ(a->cc.id, native ? NOLT_CC_NATIVE : NOLT_CC_BBR2);
            // One packet in the pool, so that a packet returned to it shows.
            nolt_buff_pool_recycle(a->pool, nolt_buff_pool_apply_pkt(a->pool, 0));
            const int pooled = a->pool->count;
            ASSERT_GT(pooled, 0);

            p.toA(noltpeer::dataV2(p.link->a.conn.id, 10, 3, 1, 1, 0x77, noltpeer::fromHex(v.wire)));
            EXPECT_EQ(a->fec_recv[0], 1u);
            char buf[256];
            const int n = nolt_bufmgnt_user_recv(a, buf, sizeof(buf), 0);
            const bool dropped = !native && (v.kind == 2 || v.kind == 3);
            if (dropped) {
                EXPECT_EQ(n, 0);
                EXPECT_EQ(a->pool->count, pooled);
                EXPECT_EQ(a->stats.data_received, 0u);
                EXPECT_EQ(a->sk.rcv_curr, 9);
                continue;
            }
            EXPECT_EQ(a->stats.data_received, 1u);
            EXPECT_EQ(a->sk.rcv_curr, 10);
            noltpeer::Bytes expected = noltpeer::fromHex(v.wire);  // the native path: as it came
            if (!native) {
                // Converted back; a reader skips the one word of kind 1.
                expected = v.payload;
                if (v.kind == 1) expected.erase(expected.begin(), expected.begin() + 4);
            }
            ASSERT_GE(n, 0);
            EXPECT_EQ(noltpeer::toHex(noltpeer::Bytes(buf, buf + n)), noltpeer::toHex(expected));
        }
    }
    // A payload too short for its kind's words is dropped as well, and
    // still counted as received first.
    for (const char *shortPayload : {"0002", "00000002" "00000001"}) {
        SCOPED_TRACE(shortPayload);
        nolttest::PinnedControl control(NOLT_CC_BBR2);
        Pair p(true, 1, 10, NOLT_MODE_FEC);
        p.toA(noltpeer::dataV2(p.link->a.conn.id, 10, 3, 1, 1, 0x77, noltpeer::fromHex(shortPayload)));
        EXPECT_EQ(p.link->a.bm->fec_recv[0], 1u);
        EXPECT_EQ(p.link->a.bm->stats.data_received, 0u);
        EXPECT_EQ(p.link->a.bm->sk.rcv_curr, 9);
    }
}

TEST(ReceivePath, GapGivesLossListAckAndNakAtOnce) {
    for (bool sack : {false, true}) {
        SCOPED_TRACE(sack ? "sack path" : "native path");
        nolttest::LogCollector logs;
        Pair p(sack);
        p.dataIn(10);
        EXPECT_TRUE(p.takeA().empty());  // in order, no ACK yet
        p.dataIn(15, 0, 777);
        nolt_bufmgnt_t *b = p.link->a.bm;
        EXPECT_EQ(nolt_rcvloss_first(b->rcv_loss), 11);
        EXPECT_EQ(nolt_rcvloss_length(b->rcv_loss), 4);
        auto out = p.takeA();
        ASSERT_EQ(typesOf(out), (std::vector<int>{noltpeer::Ack, noltpeer::Nak}));
        EXPECT_EQ(noltpeer::bodyWord(out[0], 0), 11u);
        EXPECT_EQ(noltpeer::bodyWord(out[1], 0), 10u);
        EXPECT_EQ(noltpeer::bodyWord(out[1], 1), 15u);
        if (sack) {
            ASSERT_EQ(out[0].records.size(), 1u);
            EXPECT_EQ(out[0].records[0].type, 2);
            EXPECT_EQ(out[0].records[0].words, (std::vector<uint32_t>{1, 15, 15}));
            EXPECT_EQ(out[1].w[3], 777u);  // the NAK echoes the packet's w3
        } else {
            EXPECT_TRUE(out[0].records.empty());
            EXPECT_EQ(out[1].w[3], 0u);
            // The retransmitted 12 fills a hole: NAK {11, 12} and an ACK.
            p.dataIn(12);
            auto fill = p.takeA();
            ASSERT_EQ(typesOf(fill), (std::vector<int>{noltpeer::Nak, noltpeer::Ack}));
            EXPECT_EQ(noltpeer::bodyWord(fill[0], 0), 11u);
            EXPECT_EQ(noltpeer::bodyWord(fill[0], 1), 12u);
            EXPECT_EQ(noltpeer::bodyWord(fill[1], 0), 11u);
        }
        EXPECT_EQ(p.link->a.bm->stats.receiver_losses.load(), 4u);
    }
}

TEST(ReceivePath, TimerAcknowledgesOnlyPastOneAndWhenDue) {
    nolttest::LogCollector logs;
    Pair p(false);
    nolt_bufmgnt_t *b = p.link->a.bm;
    auto &clock = p.link->m_clock;
    uint64_t t0 = clock.now();
    p.dataIn(10);
    p.dataIn(11);
    clock.advance(1000);
    nolt_bufmgnt_timer(b, clock.now());
    EXPECT_TRUE(p.takeA().empty());  // rcv_curr 11 is one after the last ACK 10
    p.dataIn(12);
    nolt_bufmgnt_timer(b, clock.now());
    EXPECT_TRUE(p.takeA().empty());  // not due yet
    clock.set(t0 + 10001);
    nolt_bufmgnt_timer(b, clock.now());
    auto out = p.takeA();
    ASSERT_EQ(typesOf(out), (std::vector<int>{noltpeer::Ack}));
    EXPECT_EQ(noltpeer::bodyWord(out[0], 0), 13u);
    // The end of a user send is acknowledged at once.
    p.dataIn(13, NOLT_BOUNDARY_LAST);
    out = p.takeA();
    ASSERT_EQ(typesOf(out), (std::vector<int>{noltpeer::Ack}));
    EXPECT_EQ(noltpeer::bodyWord(out[0], 0), 14u);
}

TEST(ReceivePath, AckIntervalFollowsRtt) {
    struct Row { uint32_t rtt; uint64_t interval; };
    for (Row r : {Row{4000, 8000}, Row{5000, 10000}, Row{5001, 10000}, Row{20000, 10000}}) {
        nolttest::LogCollector logs;
        Pair p(false);
        nolt_bufmgnt_t *b = p.link->a.bm;
        b->sk.rtt = r.rtt;
        p.dataIn(10, NOLT_BOUNDARY_LAST);
        EXPECT_EQ(b->next_ack_time, p.link->m_clock.now() + r.interval) << r.rtt;
    }
}

TEST(ReceivePath, SackRangesAreReportedEightThenTwo) {
    nolttest::LogCollector logs;
    Pair p(true);
    nolt_bufmgnt_t *b = p.link->a.bm;
    for (int i = 0; i < 10; ++i) nolt_sndloss_insert(b->sack_list, 20 + 3 * i, 21 + 3 * i);
    ASSERT_EQ(nolt_bufmgnt_send_ack(b, 0), 1);
    ASSERT_EQ(nolt_bufmgnt_send_ack(b, 0), 1);
    auto out = p.takeA();
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].records.size(), 1u);
    EXPECT_EQ(out[0].records[0].words[0], 8u);
    EXPECT_EQ(out[0].records[0].words[16], 42u);  // last of the eighth range {41, 42}
    ASSERT_EQ(out[1].records.size(), 1u);
    EXPECT_EQ(out[1].records[0].words, (std::vector<uint32_t>{2, 44, 45, 47, 48}));
    EXPECT_EQ(b->sack_list->length, 0);
}

TEST(ReceivePath, AckSequenceWrapsToZeroAndIsConfirmed) {
    nolttest::LogCollector logs;
    Pair p(false);
    p.link->a.bm->sk.ack_seq = 0x7FFFFFFF;
    p.dataIn(10, NOLT_BOUNDARY_LAST);
    auto out = p.takeA();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].w[2], 0u);
    // The sender confirms that ACK with an ACK2 carrying 0.
    p.sendFromA(1);
    p.takeA();
    p.link->m_clock.advance(300000);  // past the ACK2 interval
    p.toA(p.ack(2, 0));
    auto a2 = p.takeA();
    ASSERT_FALSE(a2.empty());
    EXPECT_EQ(a2[0].type, noltpeer::Ack2);
    EXPECT_EQ(a2[0].w[2], 0u);
}

int g_readableRaises = 0;
void countReadableRaises(nolt_connection_t *, int events, int on) {
    if (on && (events & NOLT_EPOLL_IN) != 0) ++g_readableRaises;
}

// The receive thread's run over one read: every packet ends a message, so
// each is acknowledged at once; the acknowledgements are the same inside a
// run, the reader is told once at its end (not once per packet), and it
// reads every byte in order.
TEST(ReceivePath, ARunOfDatagramsTellsTheReaderOnceAndKeepsOrder) {
    nolttest::LogCollector logs;
    Pair p(true);
    nolt_connection_raise_hook = countReadableRaises;
    auto readAll = [&] {
        std::string got;
        char buf[4096];
        int n;
        while ((n = nolt_bufmgnt_user_recv(p.link->a.bm, buf, sizeof(buf), 0)) > 0) got.append(buf, static_cast<size_t>(n));
        return got;
    };
    auto expected = [](int first, int count) {
        std::string bytes;
        for (int seq = first; seq < first + count; ++seq) bytes.append(100, static_cast<char>(seq));
        return bytes;
    };
    // One at a time: a readable event and an acknowledgement per packet.
    g_readableRaises = 0;
    for (int seq = 10; seq < 42; ++seq) p.dataIn(seq, NOLT_BOUNDARY_SOLO);
    EXPECT_EQ(g_readableRaises, 32);
    size_t acksAlone = p.takeA().size();
    EXPECT_EQ(readAll(), expected(10, 32));
    // The same inside one run.
    g_readableRaises = 0;
    nolt_connection_rx_run_begin(&p.link->a.conn);
    for (int seq = 42; seq < 74; ++seq) p.dataIn(seq, NOLT_BOUNDARY_SOLO);
    EXPECT_EQ(g_readableRaises, 0);
    nolt_connection_rx_run_end(&p.link->a.conn);
    EXPECT_EQ(g_readableRaises, 1);
    EXPECT_EQ(p.takeA().size(), acksAlone);
    EXPECT_EQ(readAll(), expected(42, 32));
    nolt_connection_raise_hook = nullptr;
}

// The reader finds nothing more and clears its readable event while the
// receive thread acknowledges the next packet: the event that packet raised
// must survive the clear, or a reader waiting on it never reads again.
Pair *g_racePair = nullptr;
bool g_raceArmed = false;
int g_readableNow = -1;

void ackBetweenTheReadAndTheClear(nolt_connection_t *conn, int events, int on) {
    if (g_racePair == nullptr || conn != &g_racePair->link->a.conn || (events & NOLT_EPOLL_IN) == 0) return;
    if (!on && g_raceArmed) {
        g_raceArmed = false;
        g_racePair->dataIn(11, NOLT_BOUNDARY_SOLO);  // its raise comes before the clear lands
    }
    g_readableNow = on;
}

TEST(ReceivePath, ReadableEventSurvivesAnAcknowledgementBetweenTheReadAndTheClear) {
    nolttest::LogCollector logs;
    for (bool sackPath : {true, false}) {
        Pair p(sackPath);
        g_racePair = &p;
        nolt_connection_raise_hook = ackBetweenTheReadAndTheClear;
        p.dataIn(10, NOLT_BOUNDARY_SOLO);
        EXPECT_EQ(g_readableNow, 1);
        char buf[4096];
        g_raceArmed = true;
        EXPECT_EQ(nolt_bufmgnt_user_recv(p.link->a.bm, buf, sizeof(buf), 0), 100);
        EXPECT_FALSE(g_raceArmed);
        EXPECT_EQ(g_readableNow, 1) << "packet 11 is readable but its event was cleared";
        EXPECT_EQ(nolt_bufmgnt_user_recv(p.link->a.bm, buf, sizeof(buf), 0), 100);
        EXPECT_EQ(buf[0], 11);
        EXPECT_EQ(g_readableNow, 0);
        nolt_connection_raise_hook = nullptr;
        g_racePair = nullptr;
    }
}

// A control packet that changes the congestion state, handled on the
// receive thread while another thread reads the trace record (a tunnel's
// statistics tick reads every sub channel's): the reader takes the main
// lock, so the packet's handling must change the state under it too.
// ThreadSanitizer tells a change made outside it; every build checks what
// the reader saw once the receive thread is done.
struct TraceReaderRow {
    const char *name;
    int type;
    int packets;
    std::function<void(nolt_bufmgnt_t *)> prepare;
    std::function<void(const nolt_traceinfo_t &)> check;
};

TEST(ReceivePath, ControlPacketsChangeTheCongestionStateAgainstATraceReaderOnAnotherThread) {
    nolttest::LogCollector logs;
    const TraceReaderRow rows[] = {
        {"ACK2: RTT samples of 20 ms", noltpeer::Ack2, 1000,
         [](nolt_bufmgnt_t *bm) {
             // The acknowledgements the ACK2s answer, sent 20 ms before they come back.
             for (int seq = 1; seq <= 1000; ++seq) nolt_ackwnd_store(bm->ackwnd, seq, 10);
         },
         [](const nolt_traceinfo_t &t) { EXPECT_EQ(t.rtt_ms, 20); }},
        {"CTRL: the pace slows", noltpeer::Ctrl, 100, [](nolt_bufmgnt_t *bm) { bm->sk.send_period = 1000; },
         [](const nolt_traceinfo_t &t) { EXPECT_GT(t.send_period_us, 1000); }},
    };
    for (const TraceReaderRow &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p(true);
        nolt_bufmgnt_t *bm = p.link->a.bm;
        row.prepare(bm);
        p.link->m_clock.advance(20000);
        std::vector<Bytes> packets;
        for (int i = 1; i <= row.packets; ++i) {
            packets.push_back(noltpeer::control(p.version, p.link->a.conn.id, row.type, static_cast<uint32_t>(i), 0, {}));
        }
        std::atomic<bool> done{false};
        std::thread receiveThread([&] {
            for (const Bytes &d : packets) p.toA(d);
            done = true;
        });
        nolt_traceinfo_t t;
        // The clock stands still: only the first read of an instant answers,
        // but every one reads the congestion state.
        for (int reads = 0; !done.load() && reads < 100000; ++reads) nolt_bufmgnt_trace_read(bm, &t);
        receiveThread.join();
        p.link->m_clock.advance(1);
        ASSERT_EQ(nolt_bufmgnt_trace_read(bm, &t), 0);
        row.check(t);
    }
}

// ---- sender rules ----

struct BrokenRow {
    const char *name;
    int kind;  // 0 ACK at snd_curr + 2, 1 NAK X after Y, 2 NAK Y after snd_curr, 3 shutdown
};

// The same on the sending side: the writer finds the send buffer full and
// clears its writable event while an acknowledgement frees room.
bool g_roomArmed = false;
int g_writableNow = -1;

void ackBetweenTheRefusalAndTheClear(nolt_connection_t *conn, int events, int on) {
    if (g_racePair == nullptr || conn != &g_racePair->link->a.conn || (events & NOLT_EPOLL_OUT) == 0) return;
    if (!on && g_roomArmed) {
        g_roomArmed = false;
        g_racePair->toA(g_racePair->ack(11));  // the first ten packets acknowledged
    }
    g_writableNow = on;
}

TEST(SenderRules, WritableEventSurvivesAnAcknowledgementBetweenTheRefusalAndTheClear) {
    nolttest::LogCollector logs;
    for (bool sackPath : {true, false}) {
        Pair p(sackPath);
        g_racePair = &p;
        nolt_bufmgnt_t *bm = p.link->a.bm;
        char data[100] = {};
        int accepted = 0;
        while (accepted < 10000 && nolt_bufmgnt_user_send(bm, data, sizeof(data), 8) > 0) ++accepted;
        ASSERT_GT(accepted, 10);
        for (int i = 0; i < accepted; ++i) nolt_bufmgnt_send_logic(bm);
        nolt_connection_raise_hook = ackBetweenTheRefusalAndTheClear;
        g_roomArmed = true;
        EXPECT_EQ(nolt_bufmgnt_user_send(bm, data, sizeof(data), 8), 0);  // full when it looked
        EXPECT_FALSE(g_roomArmed);
        EXPECT_EQ(g_writableNow, 1) << "room was freed but the writable event was cleared";
        EXPECT_GT(nolt_bufmgnt_user_send(bm, data, sizeof(data), 8), 0);
        nolt_connection_raise_hook = nullptr;
        g_racePair = nullptr;
    }
}

// Path-MTU discovery changed the payload size while packets were queued: the
// send buffer's count of packets is rescaled at the first look after it,
// whichever look comes first. The room a writer is told then, by the room
// query or by the trace record, is what a send takes: all of it and no more.
TEST(SenderRules, RoomToldAfterThePathMtuChangedIsWhatASendTakes) {
    struct Row {
        const char *name;
        int payload;  // the search's result; the connection began at 1300
        bool viaTrace;
    };
    const Row rows[] = {
        {"grew to 1436, room query", 1436, false},
        {"grew to 1436, trace record", 1436, true},
        {"shrank to 1200, room query", 1200, false},
        {"shrank to 1200, trace record", 1200, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Pair p(true);
        nolt_bufmgnt_t *bm = p.link->a.bm;
        ASSERT_EQ(bm->sk.payload_size, 1300u);
        std::vector<char> queued(64 * 1300, 'q');
        ASSERT_EQ(nolt_bufmgnt_user_send(bm, queued.data(), static_cast<int>(queued.size()), 8),
                  static_cast<int>(queued.size()));
        // The search ended on the receive thread; no send has looked since.
        nolt_dplpmtud_t pmtud{};
        pmtud.conn = &p.link->a.conn;
        pmtud.state = NOLT_PMTUD_COMPLETE;
        pmtud.actual = row.payload;
        p.link->a.conn.pmtud = &pmtud;
        p.link->a.conn.mode |= NOLT_MODE_DPLPMTUD;

        int room = 0;
        if (row.viaTrace) {
            p.link->m_clock.advance(1);
            nolt_traceinfo_t t;
            ASSERT_EQ(nolt_bufmgnt_trace_read(bm, &t), 0);
            room = t.sndbuf_free_bytes;
        } else {
            room = nolt_bufmgnt_send_room(bm);
        }
        ASSERT_GT(room, 0);
        std::vector<char> more(static_cast<size_t>(room) + 4096, 'm');
        EXPECT_EQ(nolt_bufmgnt_user_send(bm, more.data(), static_cast<int>(more.size()), 8), room)
            << "payload now " << bm->sk.payload_size << ", capacity " << bm->sk.send_capacity << " packets";
        EXPECT_EQ(nolt_bufmgnt_send_room(bm), 0);
        p.link->a.conn.pmtud = nullptr;
    }
}

TEST(SenderRules, RefusedAcknowledgementsAndShutdownBreakTheLink) {
    for (BrokenRow r : {BrokenRow{"ack beyond", 0}, BrokenRow{"nak x after y", 1}, BrokenRow{"nak past curr", 2},
                        BrokenRow{"shutdown", 3}}) {
        SCOPED_TRACE(r.name);
        nolttest::LogCollector logs;
        Pair p(false);
        p.sendFromA(5);  // numbers 1..5
        nolt_bufmgnt_t *a = p.link->a.bm;
        ASSERT_EQ(a->sk.snd_curr, 5);
        if (r.kind == 0) p.toA(p.ack(7));
        if (r.kind == 1) p.toA(p.nak(4, 3));
        if (r.kind == 2) p.toA(p.nak(3, 6));
        if (r.kind == 3) p.toA(noltpeer::control(1, p.link->a.conn.id, noltpeer::Shutdown, 0, 0, {}));
        EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_BROKEN);
    }
    // The ACK at snd_curr + 1 is fine.
    nolttest::LogCollector logs;
    Pair p(false);
    p.sendFromA(5);
    p.toA(p.ack(6));
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
    EXPECT_EQ(p.link->a.bm->sk.snd_una, 6);
}

// A light ACK (a 20-byte datagram, 4-byte body) is held to the rule of a
// full one: acknowledging what was never sent breaks the link (in FEC mode
// it is only logged), and the ACK point never passes snd_curr + 1.
TEST(SenderRules, LightAckBeyondWhatWasSentIsRefusedLikeAFullOne) {
    struct Row {
        const char *name;
        uint32_t ack;
        bool fec;
        int state;
        int32_t ackPoint;  // the last ACK number received afterwards
    };
    std::vector<Row> rows = {
        {"at snd_curr + 1", 21, false, NOLT_STATUS_CONNECTED, 21},
        {"at snd_curr + 2", 22, false, NOLT_STATUS_BROKEN, 1},
        {"far ahead", 0x08020405, false, NOLT_STATUS_BROKEN, 1},
    };
    if (nolt_profile()->has_fec) rows.push_back({"far ahead, FEC mode", 0x08020405, true, NOLT_STATUS_CONNECTED, 1});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        nolttest::LogCollector logs;
        Pair p(false);
        p.sendFromA(20);  // numbers 1..20
        if (r.fec) p.link->a.conn.mode |= NOLT_MODE_FEC;
        nolt_bufmgnt_t *a = p.link->a.bm;
        ASSERT_EQ(a->sk.snd_curr, 20);
        Bytes light = noltpeer::control(1, p.link->a.conn.id, noltpeer::Ack, 0, 0,
                                        Bytes{uint8_t(r.ack >> 24), uint8_t(r.ack >> 16), uint8_t(r.ack >> 8), uint8_t(r.ack)});
        ASSERT_EQ(light.size(), 20u);
        p.toA(light);
        EXPECT_EQ(p.link->a.conn.state.load(), r.state);
        EXPECT_EQ(a->sk.last_ack_recv, r.ackPoint);
        EXPECT_EQ(a->sk.snd_una, 1);  // a light ACK releases nothing
        if (r.ackPoint == 1) {
            EXPECT_TRUE(logs.has(r.fec ? NOLT_LOG_WARN : NOLT_LOG_ERROR, "Inavlid ack seqenuce num ack"));
        }
    }
}

TEST(SenderRules, SixtySecondsOfSilenceBreakTheLink) {
    nolttest::LogCollector logs;
    Pair p(false);
    auto &clock = p.link->m_clock;
    clock.advance(60000000);
    nolt_bufmgnt_timer(p.link->a.bm, clock.now());
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
    clock.advance(10000);
    nolt_bufmgnt_timer(p.link->a.bm, clock.now());
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_BROKEN);
}

// Time-outs: the intervals between retransmission rounds.
std::vector<uint64_t> timeoutIntervals(Pair &p, int rounds) {
    nolt_bufmgnt_t *a = p.link->a.bm;
    auto &clock = p.link->m_clock;
    std::vector<uint64_t> out;
    uint64_t last = clock.now();
    for (uint64_t step = 0; step < 3000 && static_cast<int>(out.size()) < rounds; ++step) {
        clock.advance(1000);
        a->last_recv = clock.now();  // the peer stays alive
        uint64_t before = a->last_timeout;
        nolt_bufmgnt_timer(a, clock.now());
        if (a->last_timeout != before && a->last_timeout != 0) {
            out.push_back(a->last_timeout - last);
            last = a->last_timeout;
        }
    }
    return out;
}

TEST(SenderRules, TimeOutIntervalsGrowByOneRtoEach) {
    nolttest::LogCollector logs;
    {
        Pair p(false);
        p.sendFromA(3);
        nolt_bufmgnt_t *a = p.link->a.bm;
        a->last_response = p.link->m_clock.now();
        auto iv = timeoutIntervals(p, 1);
        ASSERT_EQ(iv.size(), 1u);
        EXPECT_NEAR(static_cast<double>(iv[0]), 201000, 1000);  // backoff 0 before any answer
    }
    {
        Pair p(false);
        p.sendFromA(3);
        p.toA(p.ack(2));
        nolt_bufmgnt_t *a = p.link->a.bm;
        a->sk.rto = 150000;
        a->last_response = p.link->m_clock.now();
        auto iv = timeoutIntervals(p, 3);
        ASSERT_EQ(iv.size(), 3u);
        EXPECT_NEAR(static_cast<double>(iv[0]), 201000, 1000);
        EXPECT_NEAR(static_cast<double>(iv[1]), 301000, 1000);
        EXPECT_NEAR(static_cast<double>(iv[2]), 451000, 1000);
    }
    {
        Pair p(false);
        p.link->a.conn.mode |= NOLT_MODE_FAST_RETX;
        p.sendFromA(3);
        nolt_bufmgnt_t *a = p.link->a.bm;
        a->sk.rtt = 20000;
        a->last_response = p.link->m_clock.now();
        auto iv = timeoutIntervals(p, 3);
        ASSERT_EQ(iv.size(), 3u);
        for (uint64_t v : iv) EXPECT_NEAR(static_cast<double>(v), 51000, 1000);
    }
}

TEST(SenderRules, FirstPacketsIgnoreTheWindowPerProfile) {
    nolttest::LogCollector logs;
    Pair p(false);
    nolt_bufmgnt_t *a = p.link->a.bm;
    a->sk.send_capacity = 1000;
    std::vector<char> data(400 * 1300, 'y');
    ASSERT_GT(nolt_bufmgnt_user_send(a, data.data(), static_cast<int>(data.size()), 8), 0);
    int sent = 0;
    for (int i = 0; i < 400; ++i) {
        if (nolt_bufmgnt_send_logic(a) == 0) break;
        ++sent;
    }
    int expected = nolt_profile()->initial_burst_counter ? 257 : static_cast<int>(a->sk.snd_cwnd);
    EXPECT_EQ(sent, expected);
}

TEST(SenderRules, Ack2PolicyAndFailedControlSends) {
    nolttest::LogCollector logs;
    Pair p(false);
    p.sendFromA(4);
    p.takeA();
    p.toA(p.ack(2, 5));
    EXPECT_TRUE(p.takeA().empty());  // within the interval since the handshake
    p.link->m_clock.advance(300000);
    p.toA(p.ack(3, 6));
    auto second = p.takeA();
    ASSERT_EQ(typesOf(second), (std::vector<int>{noltpeer::Ack2}));
    EXPECT_EQ(second[0].w[2], 6u);
    // The same ACK sequence number again: confirmed again at once.
    p.toA(p.ack(3, 6));
    EXPECT_EQ(typesOf(p.takeA()), (std::vector<int>{noltpeer::Ack2}));
    // A failed ACK2 is dropped; a failed NAK is queued and re-sent by the next send step.
    p.link->failSends = 1;
    p.toA(p.ack(3, 6));
    EXPECT_TRUE(p.takeA().empty());
    nolt_bufmgnt_send_logic(p.link->a.bm);
    EXPECT_TRUE(typesOf(p.takeA()) != std::vector<int>{noltpeer::Ack2});
    p.dataIn(10);
    p.takeA();
    p.link->failSends = 1;
    p.dataIn(12);  // the ACK fails, the NAK goes
    auto out = p.takeA();
    ASSERT_EQ(typesOf(out), (std::vector<int>{noltpeer::Nak}));
    nolt_bufmgnt_send_logic(p.link->a.bm);
    out = p.takeA();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].type, noltpeer::Ack);
}

TEST(SenderRules, CloseDrainSendsShutdownAcrossTheWrap) {
    nolttest::LogCollector logs;
    Pair p(false, 0);
    nolt_bufmgnt_t *a = p.link->a.bm;
    EXPECT_EQ(a->sk.snd_curr, 0x7FFFFFFF);
    EXPECT_EQ(a->sk.snd_una, 0);
    EXPECT_EQ(nolt_bufmgnt_close_drain(a), 1);
    auto out = p.takeA();
    ASSERT_EQ(out.size(), 2u);  // the shutdown goes twice
    EXPECT_EQ(out[0].type, noltpeer::Shutdown);
}

TEST(SenderRules, PrioritySendIsWholeOrNothingPlainSendIsCut) {
    nolttest::LogCollector logs;
    {
        Pair p(false);
        nolt_bufmgnt_t *a = p.link->a.bm;
        a->sk.send_capacity = 4;
        std::vector<char> data(10 * 1300, 'z');
        int rc = nolt_bufmgnt_user_send(a, data.data(), static_cast<int>(data.size()), 8);
        EXPECT_EQ(rc, 4 * static_cast<int>(a->sk.payload_size));
    }
    {
        auto link = std::make_unique<MemoryLink>(LinkImpairment{}, 1, NOLT_MODE_DATA_PRIORITY);
        nolt_bufmgnt_t *a = link->a.bm;
        a->sk.send_capacity = 4;
        std::vector<char> data(10 * 1300, 'z');
        EXPECT_EQ(nolt_bufmgnt_user_send(a, data.data(), static_cast<int>(data.size()), 2 | 8), 0);
        EXPECT_EQ(nolt_buff_send_queued(a->sndbuf), 0);
        EXPECT_EQ(nolt_bufmgnt_user_send(a, data.data(), 3 * 1300, 2 | 8), 3 * 1300);
    }
}

// The peer's last 100 bytes, then its shutdown.
void goodbyeAfterData(Pair &p) {
    p.dataIn(10, NOLT_BOUNDARY_LAST);
    nolt_connection_on_recv(&p.link->a.conn, nullptr, 0, nullptr, 0);
    Bytes sd = noltpeer::control(1, p.link->a.conn.id, noltpeer::Shutdown, 0, 0, {});
    nolt_connection_on_recv(&p.link->a.conn, sd.data(), static_cast<int>(sd.size()), nullptr, 0);
}

// A peer's shutdown right after its last data loses nothing: the link stays
// up (the flat interface still reads it) until the data is read, then breaks
// and the next read gives -2006.
TEST(SenderRules, DataBeforeShutdownStaysReadable) {
    nolttest::LogCollector logs;
    Pair p(false);
    goodbyeAfterData(p);
    ASSERT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
    char buf[256];
    EXPECT_EQ(nolt_connection_recv(&p.link->a.conn, buf, sizeof(buf), 0), 100);
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_BROKEN);
    EXPECT_EQ(nolt_connection_recv(&p.link->a.conn, buf, sizeof(buf), 0), -2006);
}

// The peer said goodbye with data unread: the link waits for its reader,
// however late it comes. The peer is gone, so its silence says nothing and
// nothing more is owed to it. (Before, 60 s of that silence broke the link
// and the data was lost: the flat interface refuses a broken link's recv.)
TEST(SenderRules, DataBeforeShutdownOutlastsTheSilenceLimit) {
    nolttest::LogCollector logs;
    Pair p(false);
    goodbyeAfterData(p);
    p.takeA();
    auto &clock = p.link->m_clock;
    for (int minute = 0; minute < 3; ++minute) {
        clock.advance(61000000);
        nolt_bufmgnt_timer(p.link->a.bm, clock.now());
    }
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
    EXPECT_TRUE(p.takeA().empty()) << "sent to a peer that is gone";
    char buf[256];
    EXPECT_EQ(nolt_connection_recv(&p.link->a.conn, buf, sizeof(buf), 0), 100);
    EXPECT_EQ(nolt_connection_recv(&p.link->a.conn, buf, sizeof(buf), 0), -2006);
}

// A link already closing waits for no reader: the peer's goodbye breaks it at
// once, unread data or not (the peer is gone and acknowledges nothing more).
TEST(SenderRules, ShutdownBreaksAClosingLinkAtOnce) {
    nolttest::LogCollector logs;
    Pair p(false);
    p.dataIn(10, NOLT_BOUNDARY_LAST);
    nolt_connection_on_recv(&p.link->a.conn, nullptr, 0, nullptr, 0);
    p.link->a.conn.state = NOLT_STATUS_CLOSING;
    Bytes sd = noltpeer::control(1, p.link->a.conn.id, noltpeer::Shutdown, 0, 0, {});
    nolt_connection_on_recv(&p.link->a.conn, sd.data(), static_cast<int>(sd.size()), nullptr, 0);
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_BROKEN);
}

// ---- a break against a move made meanwhile ----

// What a break finds when another thread moved the link between the look
// that led to the break and the break itself: a close (to closing, or to
// closed once the peer's goodbye was seen) or the reader's break after the
// goodbye. A link still draining breaks as before; one that is already
// ended stays as it is and raises nothing more.
enum class Trigger { AckBeyondSent, NakOutOfRange, Goodbye, Silence };

std::atomic<int> g_movedTo{0};
std::atomic<int> g_errorRaises{0};
nolt_connection_t *g_watched = nullptr;

void moveOnGoodbye(nolt_bufmgnt_t *self) { self->conn->state = g_movedTo.load(); }

void countErrorRaises(nolt_connection_t *conn, int events, int on) {
    if (conn == g_watched && on && (events & NOLT_EPOLL_ERR) != 0) ++g_errorRaises;
}

TEST(BreakAgainstAMoveMeanwhile, LeavesAnEndedLinkAsItIs) {
    struct Row {
        const char *name;
        Trigger trigger;
        int movedTo;  // the move made meanwhile
        int state;    // afterwards
        int errorRaises;
    };
    const Row rows[] = {
        {"bad ack, close to closing", Trigger::AckBeyondSent, NOLT_STATUS_CLOSING, NOLT_STATUS_BROKEN, 1},
        {"bad ack, close after the goodbye", Trigger::AckBeyondSent, NOLT_STATUS_CLOSED, NOLT_STATUS_CLOSED, 0},
        {"bad ack, reader's break", Trigger::AckBeyondSent, NOLT_STATUS_BROKEN, NOLT_STATUS_BROKEN, 0},
        {"bad nak, close after the goodbye", Trigger::NakOutOfRange, NOLT_STATUS_CLOSED, NOLT_STATUS_CLOSED, 0},
        {"goodbye, close that saw its flag", Trigger::Goodbye, NOLT_STATUS_CLOSED, NOLT_STATUS_CLOSED, 0},
        {"silence, close to closing", Trigger::Silence, NOLT_STATUS_CLOSING, NOLT_STATUS_CLOSING, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        nolttest::LogCollector logs;
        Pair p(false);
        p.sendFromA(5);  // numbers 1..5
        nolt_connection_t *a = &p.link->a.conn;
        g_movedTo = r.movedTo;
        g_errorRaises = 0;
        g_watched = a;
        nolt_connection_raise_hook = countErrorRaises;
        auto moveMeanwhile = [a, to = r.movedTo] { a->state = to; };
        switch (r.trigger) {
            case Trigger::AckBeyondSent:
                logs.onceAfter("Inavlid ack seqenuce num ack", moveMeanwhile);
                p.toA(p.ack(7));
                break;
            case Trigger::NakOutOfRange:
                logs.onceAfter("[NAK] inavlid seqno range", moveMeanwhile);
                p.toA(p.nak(4, 3));
                break;
            case Trigger::Goodbye:
                nolt_bufmgnt_goodbye_hook = moveOnGoodbye;
                p.toA(noltpeer::control(1, a->id, noltpeer::Shutdown, 0, 0, {}));
                nolt_bufmgnt_goodbye_hook = nullptr;
                break;
            case Trigger::Silence: {
                logs.onceAfter("peer silent for 60 s", moveMeanwhile);
                auto &clock = p.link->m_clock;
                clock.advance(60010000);
                nolt_bufmgnt_timer(p.link->a.bm, clock.now());
                break;
            }
        }
        nolt_connection_raise_hook = nullptr;
        g_watched = nullptr;
        EXPECT_EQ(a->state.load(), r.state);
        EXPECT_EQ(g_errorRaises.load(), r.errorRaises);
    }
}

// ---- malformed input ----

TEST(MalformedInput, NothingCrashesHangsOrBreaksTheLink) {
    Bytes rec0 = {0, 0, 0, 2};                     // record of length 0
    Bytes past = {0, 64, 0, 2, 0, 0, 0, 1};        // claims 64 bytes
    Bytes odd = {0, 6, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};  // length 6
    Bytes sack9 = noltpeer::sackRecord({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}});
    Bytes sackBig = {0, 16, 0, 2, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1};  // n 5 in a 16-byte record
    Bytes backwards = noltpeer::sackRecord({{4, 2}});
    for (const Bytes &r : {rec0, past, odd, sack9, sackBig, backwards}) {
        nolttest::LogCollector logs;
        Pair p(true);
        p.sendFromA(5);
        Bytes ext;
        ext.push_back(0);
        ext.push_back(static_cast<uint8_t>(4 + r.size()));
        ext.push_back(0);
        ext.push_back(0);
        ext.insert(ext.end(), r.begin(), r.end());
        p.toA(p.ack(1, 1, 0, ext));
        EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
        EXPECT_EQ(p.link->a.bm->sk.sacked_out, 0u);
    }
    nolttest::LogCollector logs;
    Pair p(false);
    p.sendFromA(5);
    nolt_bufmgnt_t *a = p.link->a.bm;
    // A light ACK further ahead than the flow window never wraps it.
    a->sk.flow_window = 3;
    Bytes light = noltpeer::control(1, p.link->a.conn.id, noltpeer::Ack, 0, 0, Bytes{0, 0, 0, 6});
    p.toA(light);
    EXPECT_EQ(a->sk.flow_window, 0u);
    // Data far ahead of and behind the window is dropped.
    p.dataIn(10 + 100000);
    p.dataIn(10 - 100000 + 0x7FFFFFFF);
    EXPECT_EQ(p.link->a.bm->stats.full_drops.load(), 1u);
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
}

TEST(MalformedInput, EchoAboveSixtySecondsIsNotUsed) {
    nolttest::LogCollector logs;
    Pair p(true);
    p.sendFromA(3);
    nolt_bufmgnt_t *a = p.link->a.bm;
    uint32_t rto = a->sk.rto;
    uint32_t farEcho = static_cast<uint32_t>(p.link->m_clock.now()) - 61000000u;
    p.toA(p.ack(4, 1, farEcho));
    EXPECT_EQ(a->sk.rto, rto);
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
    EXPECT_TRUE(logs.has(NOLT_LOG_ERROR, "nolt_bufmgnt_ack_update_rtt rttus"));
}

}  // namespace

// On a data-priority link lost numbers are listed one by one. A NAK whose
// range passes the quarter-space comparisons but reaches far past what was
// sent must be ignored, not walked number by number.
TEST(MalformedInput, ANakReachingFarPastTheSentNumbersIsIgnored) {
    nolttest::LogCollector logs;
    Pair p(true, 1, 10, NOLT_MODE_DATA_PRIORITY);
    p.sendFromA(5);
    const int32_t y = 5 + 0x50000000;
    p.toA(p.nak(y - 0x30000000, y));
    EXPECT_EQ(p.link->a.bm->stats.nak_losses.load(), 0u);
    EXPECT_EQ(p.link->a.conn.state.load(), NOLT_STATUS_CONNECTED);
}
