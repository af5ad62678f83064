// The proxy client's upkeep of one tunnel as onDriverTick runs it, on a
// thread of the test's: every tunnel's heartbeat every 1 ms (the port's and
// the draining ones', heartbeatTunnels) and, once a second of the monotonic
// clock, the login's tunnel checks (checkTunnels, as longTimeTaskDeal calls
// it); deletePort's step (unmapTunnel) and the login's end. Tunnels let go
// are destroyed outside the lock, as the proxy client does. With the local
// end's readers the drain tests share.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChanClientHarness.h"
#include "Infra3/Time.h"
#include "Proxy/TunnelChecks.h"
#include "progress.h"

namespace ChanClientTest {

inline constexpr uint16_t kLocalPort = 18080;

// How the local connection ended.
enum class End { fin, reset, error, nothingFor60s };
inline const char* endName(End end)
{
    switch (end) {
    case End::fin: return "FIN";
    case End::reset: return "RST";
    case End::error: return "another error";
    default: return "nothing for 60 s";
    }
}

struct Received {
    std::string bytes;
    End end = End::nothingFor60s;
};

// Reads the local end until it ends, at most `chunk` bytes a read, calling
// `paced` after each read.
inline Received readToEnd(int fd, size_t chunk, const std::function<void(size_t)>& paced)
{
    Received r;
    std::string buf(chunk, '\0');
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) return r;
        const ssize_t n = ::recv(fd, &buf[0], chunk, 0);
        if (n == 0) {
            r.end = End::fin;
            return r;
        }
        if (n < 0) {
            r.end = errno == ECONNRESET ? End::reset : End::error;
            return r;
        }
        r.bytes.append(buf.data(), static_cast<size_t>(n));
        if (paced) paced(r.bytes.size());
    }
}

// The first `want` bytes of the local end (fewer when it ends or nothing
// comes for kNoProgressMs).
inline std::string readUpTo(int fd, size_t want)
{
    std::string out;
    char buf[65536];
    while (out.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, testsupport::kNoProgressMs) != 1) break;
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class Upkeep {
public:
    explicit Upkeep(std::unique_ptr<TestClient> client) : m_view(client.get())
    {
        m_tunnels[kLocalPort] = ProxyChannelClientPtr(client.release());
        m_thread = std::thread([this] { run(); });
    }
    ~Upkeep() { stop(); }
    // The login's end: the upkeep stops and every tunnel goes, mapped or
    // draining.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        std::map<uint16_t, ProxyChannelClientPtr> left;
        DrainingTunnels draining;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            left.swap(m_tunnels);
            draining.swap(m_draining);
        }
    }
    // f(client) while the first tunnel lives (mapped or draining); false
    // once it was let go.
    bool with(const std::function<void(TestClient&)>& f)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!livesLocked()) return false;
        f(*m_view);
        return true;
    }
    bool released()
    {
        return !with([](TestClient&) {});
    }
    // Returns once a whole pass of the upkeep ran after the call (its
    // heartbeats saw the link clock as it stands now); with `check`, the
    // tunnel checks ran in it too (a test that steps the link clock faster
    // than the once-a-second checks come).
    void awaitPass(bool check = false)
    {
        if (check) m_checkSoon = true;
        const uint64_t from = m_passes.load();
        while (m_passes.load() < from + 2 && !m_stop) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The first tunnel still holds the port.
    bool mapped()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_tunnels.find(kLocalPort);
        return it != m_tunnels.end() && it->second.get() == m_view;
    }
    // The port is mapped again: a new tunnel for it, unless one holds it.
    bool mapAgain(std::unique_ptr<TestClient> client)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_tunnels.count(kLocalPort) != 0) return false;
        m_tunnels[kLocalPort] = ProxyChannelClientPtr(client.release());
        return true;
    }
    // The state of the port's tunnel, -1 without one.
    int portTunnelState()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_tunnels.find(kLocalPort);
        return it == m_tunnels.end() ? -1 : it->second->getState();
    }
    // The mapping is removed (deletePort): the tunnel leaves the port.
    void unmap()
    {
        ProxyChannelClientPtr gone;  // destroyed outside the lock
        std::lock_guard<std::mutex> guard(m_lock);
        gone = unmapTunnel(m_tunnels, m_draining, kLocalPort, Vornex::Infra::monotonicMilliseconds());
    }

private:
    bool livesLocked()
    {
        for (auto& entry : m_tunnels)
            if (entry.second.get() == m_view) return true;
        for (auto& tunnel : m_draining)
            if (tunnel.get() == m_view) return true;
        return false;
    }
    void run()
    {
        // The first check comes at once: the device's Fin may come just
        // before one.
        uint64_t lastCheck = 0;
        while (!m_stop) {
            TunnelPass pass;  // destroyed outside the lock
            {
                std::lock_guard<std::mutex> guard(m_lock);
                heartbeatTunnels(m_tunnels, m_draining);
                const uint64_t now = Vornex::Infra::monotonicMilliseconds();
                if (lastCheck == 0 || now >= lastCheck + 1000 || m_checkSoon.exchange(false)) {
                    lastCheck = now;
                    pass = checkTunnels(m_tunnels, m_draining, now);
                }
            }
            ++m_passes;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    TestClient* m_view;
    std::mutex m_lock;
    std::map<uint16_t, ProxyChannelClientPtr> m_tunnels;
    DrainingTunnels m_draining;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_passes{0};
    std::atomic<bool> m_checkSoon{false};
    std::thread m_thread;
};

// The session's queue as the test sees it (not present once its tunnel went).
struct SessionView {
    bool present = false;
    bool refused = false;
    bool holds = false;  // bytes queued for its socket
    uint64_t lastProgress = 0;
};
inline SessionView viewOf(Upkeep& upkeep)
{
    SessionView v;
    upkeep.with([&](TestClient& c) {
        std::vector<ProxySessionPtr> s = c.sessions();
        if (s.empty()) return;
        v.present = true;
        v.refused = s[0]->queueRefused();
        v.holds = !s[0]->hasNoPending();
        v.lastProgress = s[0]->lastProgress();
    });
    return v;
}

}  // namespace ChanClientTest
