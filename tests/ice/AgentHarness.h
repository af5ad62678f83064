// Helpers of the agent tests: UDP sockets on loopback, agent configurations,
// and a handler record that remembers how and where it was called.
#pragma once

#include "ICEAgent/CICEAgent.h"
#include "Net/Address.h"
#include "Net/Socket.h"
#include "PunchWire.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace icetest {

using namespace Vornex::DAZEzaruz;

// A UDP socket bound to ip and a port the library picks.
struct UdpEnd {
    explicit UdpEnd(const char* ip = "127.0.0.1") : socket(1) {
        Address any(ip, 0);
        bound = socket.bind(any) == 0 && socket.getLocalAddress(address) == 0;
    }
    std::string ip() { return address.getIp(); }
    int port() const { return address.getPort(); }
    int fd() const { return socket.getFd(); }

    void send(const punchwire::Bytes& b, Address to) {
        socket.sendTo(reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), to);
    }
    // The next datagram within timeoutMs; empty when none came.
    punchwire::Bytes recv(int timeoutMs, Address* from = nullptr) {
        char buf[4096];
        Address sender;
        int n = socket.recvFrom(buf, sizeof(buf), sender, static_cast<unsigned>(timeoutMs));
        if (n <= 0) return {};
        if (from) *from = sender;
        return punchwire::Bytes(buf, buf + n);
    }
    // Waits up to timeoutMs for a datagram of the given kind; others are skipped.
    punchwire::Punch expect(punchwire::Kind kind, int timeoutMs, Address* from = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            punchwire::Bytes b = recv(50, from);
            if (b.empty()) continue;
            punchwire::Punch p = punchwire::parsePunch(b);
            if (p.kind == kind) return p;
        }
        return punchwire::Punch();
    }

    Socket socket;
    Address address;
    bool bound = false;
};

// What the agent's handler was called with.
struct HandlerRecord {
    std::mutex lock;
    std::condition_variable cv;
    int calls = 0;
    bool ok = false;
    ConnInfo info{};
    std::thread::id thread;

    static void onResult(bool ok, ConnInfo* info, void* user) {
        HandlerRecord* r = static_cast<HandlerRecord*>(user);
        std::lock_guard<std::mutex> guard(r->lock);
        ++r->calls;
        r->ok = ok;
        if (info) r->info = *info;
        r->thread = std::this_thread::get_id();
        r->cv.notify_all();
    }
    ConnInfoHandler handler() { return ConnInfoHandler::fromFunction(&onResult); }

    bool waitCalled(int timeoutMs) {
        std::unique_lock<std::mutex> guard(lock);
        return cv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return calls > 0; });
    }
    int callCount() {
        std::lock_guard<std::mutex> guard(lock);
        return calls;
    }
};

inline ICEConfig makeIceConfig(int fd, const punchwire::Id& localId, const punchwire::Id& peerId,
                               int32_t localNat, int32_t peerNat,
                               const std::vector<std::pair<std::string, int>>& candidates,
                               int timeoutMs = 3000) {
    ICEConfig cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.fd = fd;
    std::memcpy(cfg.localId, localId.data(), 8);
    std::memcpy(cfg.peerId, peerId.data(), 8);
    cfg.timeoutMs = timeoutMs;
    cfg.localNatValue = localNat;
    cfg.peerNatValue = peerNat;
    cfg.candidateCount = static_cast<int>(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        std::snprintf(cfg.candidates[i].ip, sizeof(cfg.candidates[i].ip), "%s", candidates[i].first.c_str());
        cfg.candidates[i].port = candidates[i].second;
    }
    return cfg;
}

// Releases the agent through its reference count when the test ends.
struct AgentRelease {
    void operator()(CICEAgent* a) const { a->release(); }
};
using AgentPtr = std::unique_ptr<CICEAgent, AgentRelease>;

inline AgentPtr newAgent() { return AgentPtr(new CICEAgent()); }

// Open descriptors of this process.
int openFdCount();

}  // namespace icetest
