// The stream checks every real tunnel runs, whatever builds it: eight local
// connections at once (half to an echo server, half to a file server) with
// every stream checked by length and SHA-256 and the file server's uploads,
// and a local reader that holds off until its session keeps a payload
// pending.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LocalTcp.h"
#include "TcpServers.h"
#include "eventually.h"
#include "progress.h"

namespace ProxyTest {

constexpr uint32_t kFileSeed = 0xF11E;

// The servers behind the device; the file server's streams are `total` long.
struct TransferServers {
    explicit TransferServers(uint64_t total) : files(kFileSeed, total) {}
    // Connection i goes to the echo server (even) or the file server (odd).
    uint16_t portFor(int i) const { return i % 2 == 0 ? echo.port() : files.port(); }
    EchoServer echo;
    FileServer files;
};

typedef std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> LocalEnds;

// Watches transfers that share a tunnel: for each, the longest time (ms) it
// stood still while others moved, after it started and before it was done.
// A look at which none moved adds nothing: a device or a process that the
// machine does not run stops every transfer alike, and a tunnel that stops
// for good is a hang, which the streams' own no-progress bound catches. A
// look that comes late (this thread was not run) adds at most kLateLookMs,
// since when the others moved within it is not known.
class ProgressWatch {
public:
    static constexpr int64_t kWindowMs = 10000;
    static constexpr int kSampleMs = 100;
    static constexpr int64_t kLateLookMs = 1000;

    ProgressWatch(std::vector<std::atomic<uint64_t>>& received, uint64_t total)
        : m_received(received), m_total(total), m_started(received.size()), m_last(received.size()),
          m_still(received.size()), m_longest(received.size()), m_lastLook(nowMs())
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                sample();
                std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
            }
        });
    }
    ~ProgressWatch()
    {
        m_stop = true;
        m_thread.join();
    }
    void started(size_t i) { m_started[i] = true; }
    int64_t longestStillMs(size_t i) const { return m_longest[i].load(); }

private:
    static int64_t nowMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sample()
    {
        const int64_t now = nowMs();
        const int64_t span = std::min(now - m_lastLook, kLateLookMs);
        m_lastLook = now;
        const size_t n = m_received.size();
        std::vector<bool> running(n), moved(n);
        bool anyMoved = false;
        for (size_t i = 0; i < n; ++i) {
            if (!m_started[i] || m_last[i] >= m_total) continue;
            running[i] = true;
            const uint64_t got = m_received[i].load();
            moved[i] = got != m_last[i];
            m_last[i] = got;
            anyMoved = anyMoved || moved[i];
        }
        for (size_t i = 0; i < n; ++i) {
            if (!running[i]) continue;
            if (moved[i]) {
                m_still[i] = 0;
            } else if (anyMoved) {
                m_still[i] += span;
                if (m_still[i] > m_longest[i]) m_longest[i] = m_still[i];
            }
        }
    }

    std::vector<std::atomic<uint64_t>>& m_received;
    uint64_t m_total;
    std::vector<std::atomic<bool>> m_started;
    std::vector<uint64_t> m_last;
    std::vector<int64_t> m_still;  // while others moved, since its last move
    std::vector<std::atomic<int64_t>> m_longest;
    int64_t m_lastLook;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Eight connections at once, `total` bytes each way. open(i, port) gives
// connection i's local ends towards the port behind the device (null when
// it did not open: the failure is the caller's to add). Each connection is
// served from the moment it opens: the file server sends at once, and an
// unread connection holds up a shared channel. The local ends stay open
// (returned, empty when not all opened); the uploads are checked before,
// since the device drops what it has not yet written to a server once the
// session ends.
template <class Open>
LocalEnds transferEightAtOnce(Open open, uint64_t total, TransferServers& servers)
{
    struct Result {
        std::string hash;
        uint64_t got = 0;
        bool sent = false;
    };
    std::vector<Result> results(8);
    LocalEnds pairs(8);
    std::vector<std::thread> threads;
    // Bytes each connection has received, sampled by the watch below.
    std::vector<std::atomic<uint64_t>> received(8);
    ProgressWatch watch(received, total);
    for (int i = 0; i < 8; ++i) {
        pairs[i] = open(i, servers.portFor(i));
        if (!pairs[i]) break;
        watch.started(i);
        threads.emplace_back([&, i] {
            std::thread writer([&] { results[i].sent = sendStream(pairs[i]->peer, 0x5EED0 + i, total); });
            results[i].hash = receiveStream(pairs[i]->peer, total, &results[i].got, &received[i]);
            writer.join();
        });
    }
    for (std::thread& th : threads) th.join();
    // Sharing one tunnel, no connection stood still for a whole window
    // while it had bytes to come and the others moved.
    for (int i = 0; i < 8; ++i)
        EXPECT_LT(watch.longestStillMs(i), ProgressWatch::kWindowMs)
            << "connection " << i << " stood still while the others moved";
    if (threads.size() != 8u) {
        ADD_FAILURE() << "only " << threads.size() << " connections opened";
        return LocalEnds();
    }
    std::vector<std::string> expectedUploads;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].sent);
        EXPECT_EQ(results[i].got, total);
        const std::string sentHash = streamHash(0x5EED0 + i, total);
        EXPECT_EQ(results[i].hash, i % 2 == 0 ? sentHash : streamHash(kFileSeed, total));
        if (i % 2 == 1) expectedUploads.push_back(sentHash);
    }
    EXPECT_TRUE(testsupport::eventually([&] { return servers.files.uploads().size() == 4; }));
    std::vector<std::string> uploads = servers.files.uploads();
    std::sort(uploads.begin(), uploads.end());
    std::sort(expectedUploads.begin(), expectedUploads.end());
    EXPECT_EQ(uploads, expectedUploads);
    return pairs;
}

// The local reader holds off for at least `pause`, and on until the session
// keeps a payload pending (a loaded machine takes longer to fill the
// buffers on the way; bounded as a hang). True once it saw one pending.
template <class Session>
bool holdOffUntilPending(Session& session, std::chrono::milliseconds pause)
{
    bool sawPending = false;
    const auto start = std::chrono::steady_clock::now();
    for (auto elapsed = std::chrono::steady_clock::duration();
         (elapsed < pause || !sawPending) && elapsed < std::chrono::milliseconds(testsupport::kNoProgressMs);
         elapsed = std::chrono::steady_clock::now() - start) {
        sawPending = sawPending || !session->hasNoPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sawPending;
}

}  // namespace ProxyTest
