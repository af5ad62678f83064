// A flood of handshake requests from 256 loopback addresses (first
// requests, second requests with guessed cookies, 0-RTT requests with fresh
// tokens) against a listener while a genuine client moves data through it:
// no forged second request opens a connection, no flooding socket draws
// more than three times what it sent, the accept queue stays within its
// backlog, and the memory the flood cost is given back. The flood goes as
// fast as the library reads the listener's socket: a flood that overflows
// the socket's buffer has the kernel drop the genuine client's datagrams
// there too, which no library can help.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "NoltCountingAlloc.h"
#include "NoltLibraryFixture.h"
#include "NoltLogCollector.h"
#include "NoltWire.h"
#include "common/linux/nolt_sync.h"
#include "common/generic/nolt_idmap.h"
#include "core/nolt_engine.h"
#include "core/nolt_handshake_mgnt.h"

namespace {

using namespace noltpeer;
using nolttest::ConnRef;
using nolttest::eventually;

constexpr int kSockets = 256;
// Each one reaches the library, at the pace it reads them (200000 unpaced
// ones lost all but about 5000 in the kernel on a busy machine); a third
// are 0-RTT requests, fewer than the 4096 spent tokens the library records.
constexpr int kRequests = 12000;
constexpr int kBacklog = 8;

struct Flooder {
    int fd = -1;
    uint64_t sent = 0, received = 0;
};

// 127.0.0.2 and up.
sockaddr_in floodAddress(int i) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000002u + static_cast<uint32_t>(i));
    return a;
}

void drain(Flooder &f) {
    uint8_t buf[2048];
    ssize_t n;
    while ((n = recv(f.fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) f.received += static_cast<uint64_t>(n);
}

// The listener's system socket is at most half full, so the kernel drops
// nothing sent to it, the genuine client's datagrams included.
bool roomOn(int sysfd) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof(info);
    if (getsockopt(sysfd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0) return true;
    return 2 * static_cast<uint64_t>(info[SK_MEMINFO_RMEM_ALLOC]) < info[SK_MEMINFO_RCVBUF];
}

int queuedOn(int listener) {
    ConnRef c(listener);
    nolt_lock_guard guard(c->engine->queue_lock);
    return c->engine->queued;
}

// What the library said of connections that broke, for a failure message.
std::string brokenLines(nolttest::LogCollector &logs) {
    std::string out;
    for (const nolttest::LogLine &line : logs.lines())
        if (line.text.find("broken") != std::string::npos) out += "\n" + line.text;
    return out;
}

struct HandshakeFlood : nolttest::LibraryFixture {};

TEST_F(HandshakeFlood, ForgedRequestsOpenNothingDrawLittleAndLeaveNoMemoryBehind) {
    nolttest::LogCollector logs;  // the flood's per-packet lines stay out of the output
    nolttest::CountingAlloc counting;
    nolt_alloc_hooks_t hooks;
    nolt_alloc_get_hooks(&hooks);
    ASSERT_EQ(nolt_global_setconfig(NOLT_GLOBAL_MEMORY_ALLOC, &hooks, sizeof(hooks)), 0);
    const int beforeStart = nolttest::CountingAlloc::live();
    start(2);
    sockaddr_in listenAddr{}, clientAddr{};
    int listener = bound(&listenAddr);
    ASSERT_EQ(nolt_listen(listener, kBacklog), 0);
    int client = bound(&clientAddr);
    ASSERT_EQ(nolt_connect(client, reinterpret_cast<sockaddr *>(&listenAddr), 16), 0);
    int genuine = acceptOne(listener);
    ASSERT_GE(genuine, 0);
    ASSERT_TRUE(eventually([&] { return nolt_getsockstatus(client) == NOLT_STATUS_CONNECTED; }));
    // A first transfer fills the pair's packet pools and rings, so that what
    // stays allocated after the flood is the flood's.
    ASSERT_TRUE(nolttest::transferBothWays(client, genuine, 4u << 20));
    const int beforeFlood = nolttest::CountingAlloc::live();

    std::vector<Flooder> flooders(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        flooders[i].fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = floodAddress(i);
        ASSERT_EQ(bind(flooders[i].fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        fcntl(flooders[i].fd, F_SETFL, O_NONBLOCK);
    }
    const int listenerSysfd = nolt_engine_sysfd(ConnRef(listener)->engine);
    ASSERT_GE(listenerSysfd, 0);
    std::atomic<bool> flooding{true};
    std::atomic<bool> unread{false};  // the library stopped reading its socket
    const auto floodBegan = std::chrono::steady_clock::now();
    std::atomic<int64_t> floodMs{0};
    std::thread flood([&] {
        std::mt19937 gen(7);
        for (int n = 0; n < kRequests && !unread; ++n) {
            // Bounded by lack of progress: the reader takes nothing at all.
            const auto waitBegan = std::chrono::steady_clock::now();
            while (!roomOn(listenerSysfd) && !unread) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                unread = std::chrono::steady_clock::now() - waitBegan >
                         std::chrono::milliseconds(testsupport::kNoProgressMs);
            }
            Flooder &f = flooders[n % kSockets];
            Bytes dgram;
            switch (n % 3) {
                case 0: {  // a first request
                    HandshakeBody hs;
                    hs.isn = static_cast<int32_t>(0x40000000u + gen() % 0x3FFFFFFFu);
                    hs.noltfd = static_cast<int32_t>(0x10000000u + gen() % 0x1000000u);
                    dgram = control(1, 0, Handshake, 0, 1, handshakeBody(hs));
                    break;
                }
                case 1: {  // a second request with a guessed cookie
                    HandshakeBody hs;
                    hs.isn = static_cast<int32_t>(0x40000000u + gen() % 0x3FFFFFFFu);
                    hs.noltfd = static_cast<int32_t>(0x10000000u + gen() % 0x1000000u);
                    hs.reqType = -1;
                    hs.cookie = static_cast<int32_t>(gen());
                    dgram = control(2, 0, Handshake, 0, 2, handshakeBody(hs), extension({capabilityRecord(0)}));
                    break;
                }
                default: {  // a 0-RTT request with a fresh token
                    OrttBlock o;
                    o.token = static_cast<uint64_t>(gen()) << 32 | gen();
                    o.noltfd = 0x10000000u + gen() % 0x1000000u;
                    o.isn = 0x40000000u + gen() % 0x3FFFFFFFu;
                    o.mss = 1316;
                    o.flowWindow = 4096;
                    dgram = control(2, 0, OrttReq, 0, 3, orttBlock(o));
                }
            }
            if (sendto(f.fd, dgram.data(), dgram.size(), 0, reinterpret_cast<const sockaddr *>(&listenAddr),
                       sizeof(listenAddr)) == static_cast<ssize_t>(dgram.size())) {
                f.sent += dgram.size();
            }
            drain(f);
            if (n % 2048 == 0) std::this_thread::yield();
        }
        floodMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - floodBegan).count();
        flooding = false;
    });
    // Meanwhile: the genuine pair moves data byte-exact, and the accept
    // queue is emptied now and then (every connection it held is a 0-RTT one).
    int maxQueued = 0, orttAccepted = 0, otherAccepted = 0;
    auto acceptAll = [&] {
        int fd;
        while ((fd = nolt_accept(listener, nullptr, nullptr)) >= 0) {
            if (ConnRef(fd)->ortt) {
                ++orttAccepted;
            } else {
                ++otherAccepted;
            }
            nolt_close(fd);
        }
    };
    std::atomic<bool> transferred{false};
    std::thread transfer([&] { transferred = nolttest::transferBothWays(client, genuine, 4u << 20); });
    while (flooding) {
        int q = queuedOn(listener);
        if (q > maxQueued) maxQueued = q;
        acceptAll();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    flood.join();
    transfer.join();
    EXPECT_FALSE(unread) << "the listener's socket stayed full";
    EXPECT_TRUE(transferred) << "the flood took " << floodMs.load() << " ms" << brokenLines(logs);
    // Requests still in the socket buffer may open a few more: take them
    // until none come and no token is spent any more.
    auto spentTokens = [] {
        nolt_lock_guard guard(nolt_united.handshake_mgnt->lock);  // the receive thread records them
        return static_cast<int>(nolt_idmap_count(nolt_united.handshake_mgnt->records));
    };
    for (int quiet = 0; quiet < 3;) {
        const int before = orttAccepted + otherAccepted;
        const int spentBefore = spentTokens();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        acceptAll();
        quiet = orttAccepted + otherAccepted == before && spentTokens() == spentBefore ? quiet + 1 : 0;
    }
    EXPECT_EQ(otherAccepted, 0);  // no forged second request opened a connection
    EXPECT_GT(orttAccepted, 0);
    EXPECT_LE(maxQueued, kBacklog);
    uint64_t totalSent = 0;
    for (Flooder &f : flooders) {
        drain(f);
        totalSent += f.sent;
        EXPECT_LE(f.received, 3 * f.sent);
        close(f.fd);
    }
    EXPECT_GT(totalSent, 0u);
    // The closed 0-RTT connections are released 3 s after closing; their
    // tokens stay recorded as spent (a record and its map node each), and
    // the packet caches of the listener and the pair (at most 101 packets a
    // connection) may have filled up; every library thread that has sent or
    // received keeps one datagram batch of its own, and the library's tables
    // grow a little with 4096 records. A leak per flood connection would be
    // thousands of blocks; this slack is tens (measured: 9140-9146 live
    // against 402-441 before the flood, on this code and the code before the
    // batches).
    int live = 0;
    const int slack = 64;
    const int caches = 3 * 101 + 200 + slack;
    // Every 0-RTT request that opened a connection spent its token: those
    // accepted, and those the full accept queue refused or that broke while
    // queued, which a busy machine's slow accepting thread makes more often
    // (1472 spent against 1464 accepted in one run under ThreadSanitizer).
    int refusedOrBroken = 0;
    for (const nolttest::LogLine &line : logs.lines()) {
        refusedOrBroken += line.text.find("nolt_engine_new_accept_conn error") != std::string::npos ||
                           line.text.find("exception status") != std::string::npos;
    }
    const int spent = spentTokens();
    EXPECT_EQ(spent, orttAccepted + refusedOrBroken) << orttAccepted << " accepted, " << refusedOrBroken
                                                     << " refused by the full queue or broken in it";
    // The releases run on the library's timers, so a starved receive thread
    // makes them late, not fewer: the count is waited for while it moves.
    const int bound = beforeFlood + 2 * spent + caches;
    testsupport::ProgressWatch watch;
    while ((live = nolttest::CountingAlloc::live()) > bound && !watch.stalled(static_cast<uint64_t>(live)))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(live, bound) << "live " << live << " and no longer falling; before the flood " << beforeFlood
                           << ", tokens spent " << spent;
    nolt_close(client);
    nolt_close(genuine);
    nolt_close(listener);
    while (nolt_deinitialization() == 0) {
    }
    EXPECT_EQ(nolttest::CountingAlloc::live(), beforeStart);
}

}  // namespace
