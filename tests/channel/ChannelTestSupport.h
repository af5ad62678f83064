// Helpers of the channel tests: UDP paths on 127.0.0.1 like the ones the ICE
// agent hands over, packets with known bytes, and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "../infra/progress.h"
#include "ICEAgent/ICETypes.h"
#include "Memory/Packet.h"
#include "Net/Address.h"
#include "Net/LinkClock.h"
#include "Net/Socket.h"
#include "PTCP/P2PChannel.h"

namespace ChannelTest {

using Vornex::DAZEzaruz::Address;
using Vornex::DAZEzaruz::ConnInfo;
using Vornex::DAZEzaruz::Socket;
using Vornex::Memory::CPacket;
using Vornex::Tou::SocketPtr;

// One end of a UDP path: its socket, bound on 127.0.0.1 to a port of the
// library's range, and the path record pointing at the other end.
struct PathEnd {
    SocketPtr socket;
    ConnInfo info{};
    int port = 0;
};

inline PathEnd bindLoopback() {
    PathEnd end;
    end.socket = SocketPtr(new Socket(1));
    Address local("127.0.0.1", 0);
    if (end.socket->bind(local) != 0) return PathEnd();
    end.port = local.getPort();
    end.info.fd = end.socket->getFd();
    strcpy(end.info.local.ip, "127.0.0.1");
    end.info.local.port = end.port;
    return end;
}

inline void pointAt(PathEnd& from, const PathEnd& to) {
    strcpy(from.info.remote.ip, "127.0.0.1");
    from.info.remote.port = to.port;
}

// Two ends that point at each other.
inline void bindPair(PathEnd& a, PathEnd& b) {
    a = bindLoopback();
    b = bindLoopback();
    pointAt(a, b);
    pointAt(b, a);
}

// Byte i of a stream seeded with `seed`; both sides can recompute it.
inline uint8_t streamByte(uint32_t seed, uint64_t i) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    return static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

inline CPacket makePacket(uint32_t seed, uint64_t offset, size_t size) {
    CPacket packet(size, 0);
    for (size_t i = 0; i < size; ++i) packet.getBuffer()[i] = streamByte(seed, offset + i);
    return packet;
}

// FNV-1a, 64 bits, continued over calls.
inline uint64_t fnv1a(uint64_t hash, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}
constexpr uint64_t kFnvStart = 0xCBF29CE484222325ull;

// A stepped link clock for the silence rule and the live time, installed while it lives.
struct SteppedLinkClock {
    static std::atomic<uint64_t>& now() {
        static std::atomic<uint64_t> value{0};
        return value;
    }
    static uint64_t read() { return now().load(); }
    explicit SteppedLinkClock(uint64_t start) {
        now() = start;
        Vornex::Tou::setLinkClock(&read);
    }
    ~SteppedLinkClock() { Vornex::Tou::setLinkClock(nullptr); }
};

// Polls until the condition holds or the time is up; the condition's last value.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace ChannelTest
