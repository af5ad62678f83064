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

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Proxy/ProxySession.h"

#include "ChanClientHarness.h"
#include "LocalTcp.h"
#include "StreamChecks.h"
#include "TcpServers.h"

namespace ChanClientTest {

using ProxyTest::kFileSeed;
using ProxyTest::LocalEnds;
using ProxyTest::TransferServers;

// Sends its stream and closes at once: the device must tell the client
// "DISC" after the last byte. A held server waits for release(), so the test
// sees the session connected first (a session that already ended looks like
// one refused).
class SendAndCloseServer : public ProxyTest::TcpServer {
public:
    enum Start { sendAtOnce, heldUntilReleased };
    SendAndCloseServer(uint32_t seed, uint64_t size, Start start = sendAtOnce)
        : m_seed(seed), m_size(size), m_released(start == sendAtOnce)
    {
        this->start();
    }
    ~SendAndCloseServer() override
    {
        release();
        stop();
    }
    void release() { m_released = true; }

private:
    void serve(int fd) override
    {
        while (!m_released && !m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ProxyTest::sendStream(fd, m_seed, m_size);
    }
    uint32_t m_seed;
    uint64_t m_size;
    std::atomic<bool> m_released;
};

// Reads a request to its blank line, then sends its stream and closes: a
// server that answers before its client's end (as an HTTP/1.0 server does).
class RequestThenReplyServer : public ProxyTest::TcpServer {
public:
    RequestThenReplyServer(uint32_t seed, uint64_t size) : m_seed(seed), m_size(size) { this->start(); }
    ~RequestThenReplyServer() override { stop(); }

private:
    void serve(int fd) override
    {
        std::string request;
        char buf[512];
        while (request.find("\r\n\r\n") == std::string::npos && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<size_t>(n));
        }
        ProxyTest::sendStream(fd, m_seed, m_size);
    }
    uint32_t m_seed;
    uint64_t m_size;
};

// A client that sends its request, ends its sending side (shutdown(SHUT_WR),
// as `nc -N` and socat with its input at end do) and reads to the end gets
// the whole reply, then a FIN: the server's close after its last byte ends
// the stream whole. The session stays connected meanwhile.
template <class Tunnel>
void expectHalfClosedClientGetsTheWholeReply(Tunnel& t)
{
    constexpr uint64_t kSize = 1048576;
    RequestThenReplyServer server(0x4A1F, kSize);
    ProxySessionPtr session;
    std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(server.port(), &session);
    ASSERT_TRUE(pair);
    pair->session.reset();  // the session holds the local connection alone
    const uint32_t id = session->getSessionId();
    session.reset();
    pair->writeAll("GET /close/1048576 HTTP/1.0\r\n\r\n");
    ASSERT_EQ(::shutdown(pair->peer, SHUT_WR), 0);
    uint64_t got = 0;
    EXPECT_EQ(ProxyTest::receiveStream(pair->peer, kSize, &got), ProxyTest::streamHash(0x4A1F, kSize))
        << sessionStanding(t, id);
    EXPECT_EQ(got, kSize) << sessionStanding(t, id);
    char byte;
    pollfd p{pair->peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, testsupport::kNoProgressMs), 1) << sessionStanding(t, id);
    EXPECT_EQ(::recv(pair->peer, &byte, 1, 0), 0) << "not a FIN: " << std::strerror(errno);
}

// Eight connections at once (ProxyTest::transferEightAtOnce), and the
// sessions' channel ids: they share the main channel, or each has a nolt
// sub channel of its own.
template <class Tunnel>
LocalEnds transferEightAtOnce(Tunnel& t, bool subChannels, uint64_t total, TransferServers& servers)
{
    std::vector<ProxySessionPtr> sessions(8);
    LocalEnds pairs = ProxyTest::transferEightAtOnce(
        [&](int i, uint16_t port) {
            std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(port, &sessions[i]);
            if (!pair) ADD_FAILURE() << "connection " << i;
            return pair;
        },
        total, servers);
    if (pairs.empty()) return pairs;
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
    return pairs;
}

// The local ends close: each session says "DISC" and goes, and the device
// closes its side towards the servers. They abort (a reset): a plain close
// reads, to the session, as the end of the sending side alone (the echo
// server, silent, would show nothing more) until TCP's keep-alive finds the
// closed end gone, about 70 s later.
template <class Tunnel>
void expectClosingLocalEndsSayDisc(Tunnel& t, LocalEnds& pairs, TransferServers& servers)
{
    const size_t closing = pairs.size();
    for (std::unique_ptr<tunnelbench::LocalTcpPair>& pair : pairs) {
        struct linger abort = {1, 0};
        ::setsockopt(pair->peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    pairs.clear();
    EXPECT_TRUE(testsupport::eventually([&] { return t.client->sessions().empty(); }));
    for (ProxySessionPtr& s : t.client->sessions())
        ADD_FAILURE() << "session " << s->getSessionId() << " left in state " << s->getState();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return servers.echo.finished() + servers.files.finished() == closing; }))
        << servers.echo.finished() << " + " << servers.files.finished() << " of " << closing
        << " server connections closed by the device";
}

// Where a session stands, for a failed check: gone from the tunnel, or its
// state, queue and whether it ends once the queue is written; and the
// tunnel's own state.
template <class Tunnel>
std::string sessionStanding(Tunnel& t, uint32_t id)
{
    std::string out = "tunnel state " + std::to_string(t.client->getState()) + " reason " +
                      std::to_string(t.client->getReason()) + ", session " + std::to_string(id);
    for (ProxySessionPtr& s : t.client->sessions()) {
        if (s->getSessionId() != id) continue;
        return out + " in state " + std::to_string(s->getState()) + " (" + sessionStateName(s->getState()) +
               "), " + std::to_string(s->queuedBytes()) + " bytes queued, pending " +
               (s->hasNoPending() ? "no" : "yes") + ", ends when written " + (s->endsWhenWritten() ? "yes" : "no");
    }
    return out + " no longer in the tunnel";
}

// The device's "DISC" after the last byte ends the local connection. With
// a sub channel of its own the session hears the "DISC" in Delay DisConnect
// and ends when the device ends its sub channel, once the last byte is sent.
template <class Tunnel>
void expectDeviceDiscEndsTheLocalConnection(Tunnel& t)
{
    constexpr uint64_t kSize = 300000;
    SendAndCloseServer server(0xD15C, kSize, SendAndCloseServer::heldUntilReleased);
    ProxySessionPtr session;
    std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(server.port(), &session);
    server.release();
    ASSERT_TRUE(pair);
    pair->session.reset();  // the session holds the local connection alone
    uint64_t got = 0;
    EXPECT_EQ(ProxyTest::receiveStream(pair->peer, kSize, &got), ProxyTest::streamHash(0xD15C, kSize));
    EXPECT_EQ(got, kSize);
    const uint32_t id = session->getSessionId();
    session.reset();
    char byte;
    pollfd p{pair->peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, testsupport::kNoProgressMs), 1) << sessionStanding(t, id);
    EXPECT_EQ(::recv(pair->peer, &byte, 1, 0), 0);
    EXPECT_TRUE(testsupport::eventually([&] {
        for (ProxySessionPtr& s : t.client->sessions())
            if (s->getSessionId() == id) return false;
        return true;
    })) << sessionStanding(t, id);
}

// A session's own sub channel ends (the device ended the session once its
// last byte was sent, after its "DISC" or with none) while the local
// application has not read yet: every byte the session queued and the sub
// channel still held reaches it first, then the connection's end.
template <class Tunnel>
void expectSubChannelEndWritesEverythingFirst(Tunnel& t)
{
    constexpr uint64_t kSize = 300000;
    constexpr int kSmallBuffer = 4096;
    SendAndCloseServer server(0x5EB, kSize, SendAndCloseServer::heldUntilReleased);
    ProxySessionPtr session;
    std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(server.port(), &session, kSmallBuffer);
    ASSERT_TRUE(pair);
    pair->session.reset();
    const uint32_t id = session->getSessionId();
    server.release();
    // Not read until the sub channel has ended.
    EXPECT_TRUE(testsupport::eventually([&] {
        const int state = t.client->subChannelStateOf(id);
        return state == -1 || state == ptcpChannelStateDisconnect;
    })) << sessionStanding(t, id);
    session.reset();
    uint64_t got = 0;
    EXPECT_EQ(ProxyTest::receiveStream(pair->peer, kSize, &got), ProxyTest::streamHash(0x5EB, kSize))
        << sessionStanding(t, id);
    EXPECT_EQ(got, kSize);
    char byte;
    pollfd p{pair->peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, testsupport::kNoProgressMs), 1) << sessionStanding(t, id);
    EXPECT_EQ(::recv(pair->peer, &byte, 1, 0), 0);
}

// The stall mend: the local reader stops for at least 3 s while the device
// sends 50 MB from `files` (its stream is kPausedReaderBytes long): the
// session keeps a payload pending, the device runs out of window and goes
// quiet; the tunnel must read the channel again by itself once the reader
// drains (hang bound: testsupport::kNoProgressMs without a byte).
constexpr uint64_t kPausedReaderBytes = 50ull * 1024 * 1024;

template <class Tunnel>
void expectPausedReaderGetsEverything(Tunnel& t, ProxyTest::FileServer& files)
{
    // Made first: under ThreadSanitizer on a busy machine the 50 MB take
    // seconds, which the reader would otherwise spend not reading.
    const std::string expected = ProxyTest::streamHash(kFileSeed, kPausedReaderBytes);
    // The pause is the test's own, not a reader that took nothing: the link
    // clock stands still from before the session opens until its socket
    // takes from its queue again, however long a loaded machine makes that.
    // Then it goes on from there, so the tunnel's once-a-second check sends
    // the keep-alives that the device, on real time in its own process, ends
    // a silent tunnel without.
    ProxyTest::HoldableClock clock;
    clock.hold();
    ProxySessionPtr session;
    std::unique_ptr<tunnelbench::LocalTcpPair> pair = t.open(files.port(), &session);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(ProxyTest::holdOffUntilPending(session, std::chrono::seconds(3)));
    const uint64_t heldProgress = session->progressOrder();
    uint64_t got = 0;
    std::string hash;
    std::thread reader([&] { hash = ProxyTest::receiveStream(pair->peer, kPausedReaderBytes, &got); });
    EXPECT_TRUE(testsupport::eventually(
        [&] { return session->progressOrder() != heldProgress || session->hasNoPending(); }))
        << "the session's queue was not written after its reader resumed";
    clock.release();
    reader.join();
    EXPECT_EQ(hash, expected);
    EXPECT_EQ(got, kPausedReaderBytes);
}

}  // namespace ChanClientTest
