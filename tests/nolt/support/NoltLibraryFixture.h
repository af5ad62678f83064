#pragma once
// A running library for one test: start and stop, raised events seen
// through the connection's raise hook, loopback helpers, a byte-exact
// transfer between two connected sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "NoltLoopback.h"
#include "NoltPump.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace nolttest {

struct RaisedEvents {
    static inline std::mutex lock;
    static inline std::vector<std::pair<uint32_t, int>> seen;
    static void hook(nolt_connection_t *conn, int events, int on) {
        if (!on) return;
        std::lock_guard<std::mutex> guard(lock);
        seen.emplace_back(conn->id, events);
    }
    static int of(int fd) {
        std::lock_guard<std::mutex> guard(lock);
        int all = 0;
        for (auto &e : seen) all |= e.first == static_cast<uint32_t>(fd) ? e.second : 0;
        return all;
    }
    static void clear() {
        std::lock_guard<std::mutex> guard(lock);
        seen.clear();
    }
};

inline sockaddr_in loopbackAddr(uint16_t port = 0, const char *ip = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A connection looked up by noltfd, its use given back at scope end.
class ConnRef {
public:
    explicit ConnRef(int fd) : m_conn(nolt_united_lookup(fd, nullptr, nullptr)) {}
    ~ConnRef() {
        if (m_conn != nullptr) nolt_connection_put(m_conn);
    }
    ConnRef(const ConnRef &) = delete;
    ConnRef &operator=(const ConnRef &) = delete;
    nolt_connection_t *operator->() const { return m_conn; }
    explicit operator bool() const { return m_conn != nullptr; }

private:
    nolt_connection_t *m_conn;
};

struct LibraryFixture : ::testing::Test {
    void SetUp() override {
        RaisedEvents::clear();
        nolt_connection_raise_hook = RaisedEvents::hook;
    }
    void TearDown() override {
        while (nolt_deinitialization() == 0) {
        }
        nolt_connection_raise_hook = nullptr;
    }
    static void start(int threads = 2) {
        nolt_init_config_t config{};
        config.thread_count = threads;
        ASSERT_EQ(nolt_initialization(&config), 0);
    }
    // A socket bound on a loopback address; its address in *local.
    static int bound(sockaddr_in *local, const char *ip = "127.0.0.1") {
        int fd = nolt_socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in l = loopbackAddr(0, ip);
        EXPECT_EQ(nolt_bind(fd, reinterpret_cast<sockaddr *>(&l), 16), 0);
        int len = 16;
        EXPECT_EQ(nolt_getsockname(fd, reinterpret_cast<sockaddr *>(local), &len), 0);
        return fd;
    }
    // The next accepted connection of a listener, or -1 after `ms` (one that
    // must come is waited for as long as a hang takes).
    static int acceptOne(int listener, int ms = testsupport::kNoProgressMs) {
        int fd = -1;
        eventually([&] { return (fd = nolt_accept(listener, nullptr, nullptr)) >= 0; }, ms);
        return fd;
    }
};

// A running library with one listener on 127.0.0.1.
struct ListenerFixture : LibraryFixture {
    sockaddr_in listenAddr{};
    int listener = -1;
    void listen(int backlog) {
        start(1);
        listener = bound(&listenAddr);
        ASSERT_EQ(nolt_listen(listener, backlog), 0);
    }
};

// One direction of a seeded transfer between two sockets of the linked
// library (the pump of NoltPump.h over nolt_send and nolt_recv).
struct TransferWay : Direction {
    TransferWay(int from, int to, uint32_t seed, size_t n)
        : Direction(NoltIo{nolt_send, nolt_recv}, from, NoltIo{nolt_send, nolt_recv}, to, seed, n) {}
};

// How long, in ms, the retransmission time-out of a connection with packets
// in flight still has to run: it fires backoff x RTO after the last ACK or
// NAK. A path that made datagrams wait seconds (a flooded socket read by a
// slow machine) can leave an RTO longer than a test's no-progress bound.
inline int64_t pendingRetransmissionMs(int fd) {
    ConnRef c(fd);
    if (!c || c->bufmgnt == nullptr) return 0;
    nolt_bufmgnt_t *m = c->bufmgnt;
    uint64_t rto;
    {
        nolt_lock_guard guard(m->lock);
        if (m->sk.packets_out == 0) return 0;
        rto = m->sk.rto;
    }
    const uint64_t due = m->last_response.load() + static_cast<uint64_t>(m->backoff.load()) * rto;
    const uint64_t now = nolt_now_us();
    return due > now ? static_cast<int64_t>((due - now) / 1000 + 1) : 0;
}

// Moves `total` seeded bytes from `from` to `to` and back the other way at
// once; true when both arrived byte-exact (pumpAll's hang bound, which waits
// out a retransmission time-out still pending when it runs out). A failure
// prints what each way reached and each socket's figures, so a standstill
// tells itself apart from bytes that came wrong or twice.
inline bool transferBothWays(int a, int b, size_t total) {
    TransferWay ab(a, b, 1, total), ba(b, a, 2, total);
    const auto began = std::chrono::steady_clock::now();
    pumpAll({&ab, &ba}, [] { return false; }, [] {},
            [&] { return std::max(pendingRetransmissionMs(a), pendingRetransmissionMs(b)); });
    if (ab.exact() && ba.exact()) return true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    for (const TransferWay *w : {&ab, &ba}) {
        ADD_FAILURE() << "transfer " << w->from << "->" << w->to << " after " << ms.count() << " ms: sent " << w->sent
                      << " received " << w->received << " of " << w->total
                      << (w->received == w->sent && w->recvHash != w->sentHash ? " (bytes differ)" : "");
    }
    for (int fd : {a, b}) {
        nolt_traceinfo_t t{};
        nolt_get_traceinfo(fd, &t);
        ConnRef c(fd);
        ADD_FAILURE() << "socket " << fd << ": state " << (c ? c->state.load() : -1) << " timer parked "
                      << (c ? static_cast<int>(c->timer_parked.load()) : -1) << ", sent " << t.data_sent
                      << " resent " << t.data_retransmitted << " received " << t.data_received << " in flight "
                      << t.in_flight << " cwnd " << t.cwnd << " rtt " << t.rtt_ms << " ms rto " << t.rto_ms
                      << " ms, peer-reported losses " << t.nak_losses << ", gaps " << t.receiver_losses
                      << ", send buffer free " << t.sndbuf_free_bytes << " of " << t.sndbuf_bytes;
    }
    return false;
}

}  // namespace nolttest
