#pragma once
// Shared pieces of the STUN client tests: a recording result handler, a
// client holder and loopback sockets.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Component/Component.h"
#include "P2PSDK/StunConfig.h"
#include "StunClient/StunClient.h"
#include "LoopbackSocket.h"
#include "peer/StunResponder.h"

namespace stuntest {

// Records every call of the result handler.
struct Outcome {
    std::mutex lock;
    std::condition_variable called;
    int calls = 0;
    bool ok = false;
    Vornex::DAZEzaruz::StunResult result{};
    void* user = nullptr;
    std::thread::id thread;
    uint64_t atMs = 0;

    bool waitCalls(int count, int timeoutMs)
    {
        std::unique_lock<std::mutex> guard(lock);
        return called.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return calls >= count; });
    }
};

inline void recordOutcome(bool ok, Vornex::DAZEzaruz::StunResult* result, void* user)
{
    Outcome* outcome = static_cast<Outcome*>(user);
    {
        std::lock_guard<std::mutex> guard(outcome->lock);
        ++outcome->calls;
        outcome->ok = ok;
        outcome->result = *result;
        outcome->user = user;
        outcome->thread = std::this_thread::get_id();
        outcome->atMs = nowMs();
    }
    outcome->called.notify_all();
}

inline Vornex::Tou::StunConfig stunConfig(int fd, const char* serverIp, uint16_t serverPort, int timeoutMs,
                                          int async, Outcome* outcome, int invert = 0)
{
    Vornex::Tou::StunConfig config;
    config.fd = fd;
    std::snprintf(config.serverIp, sizeof config.serverIp, "%s", serverIp);
    config.serverPort = serverPort;
    config.timeoutMs = timeoutMs;
    config.async = async;
    config.handler.setFunction(&recordOutcome);
    config.user = outcome;
    config.invert = invert;
    return config;
}

// Owns one client and gives it back through the component release.
struct ClientHolder {
    Vornex::DAZEzaruz::CStunClient* client = new Vornex::DAZEzaruz::CStunClient();
    ~ClientHolder() { reset(); }
    void reset()
    {
        if (client != nullptr) {
            Vornex::Component::safeRelease(client);
            client = nullptr;
        }
    }
    Vornex::DAZEzaruz::CStunClient* operator->() const { return client; }
};

// The client turns idle just after its handler returns: a caller that
// configures it again from another thread may have to try more than once.
inline bool configureWhenIdle(Vornex::DAZEzaruz::CStunClient* client, const Vornex::Tou::StunConfig& config)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!client->setConfig(config)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace stuntest
