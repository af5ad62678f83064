// The transfer checks every tunnel set-up runs: eight local connections at
// once (half to an echo server, half to a file server), each stream checked
// by length and SHA-256, the sessions' channel ids; "DISC" from the client as
// the local ends close, and from the device after the last byte of a server
// that closes. A Tunnel gives `client` (the TestClient, once connected) and
// `open(port, &session)` (a local connection towards 127.0.0.1:port behind
// the device, null when the device did not accept it).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "StreamDrain.h"
#include "TcpServers.h"

namespace ChanClientTest {

constexpr uint32_t kFileSeed = 0xF11E;

// The servers behind the device; the file server's streams are `total` long.
struct TransferServers {
    explicit TransferServers(uint64_t total) : files(kFileSeed, total) {}
    ProxyTest::EchoServer echo;
    ProxyTest::FileServer files;
};

// Sends its stream and closes at once: the device must tell the client
// "DISC" after the last byte.
class SendAndCloseServer : public ProxyTest::TcpServer {
public:
    SendAndCloseServer(uint32_t seed, uint64_t size) : m_seed(seed), m_size(size) { start(); }
    ~SendAndCloseServer() override { stop(); }

private:
    void serve(int fd) override { ProxyTest::sendStream(fd, m_seed, m_size); }
    uint32_t m_seed;
    uint64_t m_size;
};

typedef std::vector<std::unique_ptr<tunnelbench::LocalTcpPair>> LocalEnds;

// Eight connections at once, `total` bytes each way; the local ends stay
// open (returned) for the "DISC" check.
template <class Tunnel>
LocalEnds transferEightAtOnce(Tunnel& t, bool subChannels, uint64_t total, TransferServers& servers)
{
    struct Result {
        std::string hash;
        uint64_t got = 0;
        bool sent = false;
    };
    std::vector<Result> results(8);
    LocalEnds pairs(8);
    std::vector<ProxySessionPtr> sessions(8);
    std::vector<std::thread> threads;
    // Each connection is served from the moment it opens: the file server
    // sends at once, and an unread connection holds up the shared channel.
    for (int i = 0; i < 8; ++i) {
        pairs[i] = t.open(i % 2 == 0 ? servers.echo.port() : servers.files.port(), &sessions[i]);
        if (!pairs[i]) {
            ADD_FAILURE() << "connection " << i;
            break;
        }
        threads.emplace_back([&, i] {
            std::thread writer([&] { results[i].sent = ProxyTest::sendStream(pairs[i]->peer, 0x5EED0 + i, total); });
            results[i].hash = ProxyTest::receiveStream(pairs[i]->peer, total, &results[i].got);
            writer.join();
        });
    }
    for (std::thread& th : threads) th.join();
    if (threads.size() != 8u) {
        ADD_FAILURE() << "only " << threads.size() << " connections opened";
        return LocalEnds();
    }
    // Sessions share the main channel, or each has a nolt sub channel of its own.
    std::set<uint32_t> ids, channels;
    for (ProxySessionPtr& s : sessions) {
        if (subChannels)
            EXPECT_NE(s->getChannelId(), t.client->mainChannelId());
        else
            EXPECT_EQ(s->getChannelId(), t.client->mainChannelId());
        ids.insert(s->getSessionId());
        channels.insert(s->getChannelId());
    }
    EXPECT_EQ(ids.size(), 8u);
    EXPECT_EQ(channels.size(), subChannels ? 8u : 1u);
    EXPECT_EQ(t.client->subChannelCount(), subChannels ? 8u : 0u);
    std::vector<std::string> expectedUploads;
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(results[i].sent);
        EXPECT_EQ(results[i].got, total);
        const std::string sentHash = ProxyTest::streamHash(0x5EED0 + i, total);
        EXPECT_EQ(results[i].hash, i % 2 == 0 ? sentHash : ProxyTest::streamHash(kFileSeed, total));
        if (i % 2 == 1) expectedUploads.push_back(sentHash);
    }
    // The uploads are in before the local ends close (the device drops what
    // it has not yet written to a server when the session's "DISC" comes).
    EXPECT_TRUE(testsupport::eventually([&] { return servers.files.uploads().size() == 4; }));
    std::vector<std::string> uploads = servers.files.uploads();
    std::sort(uploads.begin(), uploads.end());
    std::sort(expectedUploads.begin(), expectedUploads.end());
    EXPECT_EQ(uploads, expectedUploads);
    return pairs;
}

// The local ends close: each session says "DISC" and goes, and the device
// closes its side towards the servers.
template <class Tunnel>
void expectClosingLocalEndsSayDisc(Tunnel& t, LocalEnds& pairs, TransferServers& servers)
{
    const size_t closing = pairs.size();
    pairs.clear();
    EXPECT_TRUE(testsupport::eventually([&] { return t.client->sessions().empty(); }));
    for (ProxySessionPtr& s : t.client->sessions())
        ADD_FAILURE() << "session " << s->getSessionId() << " left in state " << s->getState();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return servers.echo.finished() + servers.files.finished() == closing; }))
        << servers.echo.finished() << " + " << servers.files.finished() << " of " << closing
        << " server connections closed by the device";
}

// The device's "DISC" after the last byte ends the local connection (with
// a sub channel of its own the session is kept, in Delay DisConnect).
template <class Tunnel>
void expectDeviceDiscEndsTheLocalConnection(Tunnel& t, bool subChannels)
{
    constexpr uint64_t kSize = 300000;
    SendAndCloseServer server(0xD15C, kSize);
    ProxySessionPtr session;
    std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(server.port(), &session);
    ASSERT_TRUE(pair);
    pair->session.reset();  // the session holds the local connection alone
    uint64_t got = 0;
    EXPECT_EQ(drain(pair->peer, kSize, &got), ProxyTest::streamHash(0xD15C, kSize));
    EXPECT_EQ(got, kSize);
    if (subChannels) {
        // A session with its own sub channel is kept 180 s before it goes.
        EXPECT_TRUE(testsupport::eventually([&] { return session->getState() == sessionDelayDisconnect; }));
        return;
    }
    const uint32_t id = session->getSessionId();
    session.reset();
    char byte;
    pollfd p{pair->peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    EXPECT_EQ(::recv(pair->peer, &byte, 1, 0), 0);
    EXPECT_TRUE(testsupport::eventually([&] {
        for (ProxySessionPtr& s : t.client->sessions())
            if (s->getSessionId() == id) return false;
        return true;
    }));
}

// The stall mend: the local reader stops for at least 3 s while the device
// sends 50 MB from `files` (its stream is kPausedReaderBytes long): the
// session keeps a payload pending, the device runs out of window and goes
// quiet; the tunnel must read the channel again by itself once the reader
// drains (hang bound: 20 s without a byte).
constexpr uint64_t kPausedReaderBytes = 50ull * 1024 * 1024;

template <class Tunnel>
void expectPausedReaderGetsEverything(Tunnel& t, ProxyTest::FileServer& files)
{
    ProxySessionPtr session;
    std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(files.port(), &session);
    ASSERT_TRUE(pair);
    // At least 3 s without reading, and on until the session holds a
    // pending payload (a slow machine takes longer to fill the buffers).
    bool sawPending = false;
    const auto start = std::chrono::steady_clock::now();
    for (auto elapsed = std::chrono::steady_clock::duration();
         (elapsed < std::chrono::seconds(3) || !sawPending) && elapsed < std::chrono::seconds(20);
         elapsed = std::chrono::steady_clock::now() - start) {
        sawPending = sawPending || !session->hasNoPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(sawPending);
    uint64_t got = 0;
    EXPECT_EQ(drain(pair->peer, kPausedReaderBytes, &got), ProxyTest::streamHash(kFileSeed, kPausedReaderBytes));
    EXPECT_EQ(got, kPausedReaderBytes);
}

}  // namespace ChanClientTest
