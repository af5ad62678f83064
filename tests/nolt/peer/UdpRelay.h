#pragma once
// A UDP impairment relay between two loopback endpoints: what arrives on
// one side leaves from the other towards that side's endpoint, after seeded
// loss, duplication, reordering and delay, and the drop of chosen data
// sequence numbers (read from the 16-byte header alone), and a path that
// drops datagrams above a size. Every datagram is counted by its size and
// the end it came from. Its own thread; stop() (or the destructor) joins it.
#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace noltpeer {

// What a filter does with a datagram: passes it on, drops it, or holds it
// until the next datagram passed the same way has overtaken it.
enum class Verdict { Pass, Drop, Overtaken };
using Filter = std::function<Verdict(bool fromA, const uint8_t *datagram, size_t len)>;

struct Impairment {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;      // chance a datagram is held back behind the next one
    unsigned delayUs = 0;
    uint32_t seed = 1;
    size_t maxDatagram = 0;  // datagrams above this many bytes are dropped; 0: no limit
};

class UdpRelay {
public:
    // endA / endB: the real endpoints. Each sends to sideAddress(its side).
    // The relay's two sockets bind to sideAIp / sideBIp (host order; both
    // 127.0.0.1 unless a test needs the ends to see different hosts).
    UdpRelay(const sockaddr_in &endA, const sockaddr_in &endB, const Impairment &imp,
             uint32_t sideAIp = INADDR_LOOPBACK, uint32_t sideBIp = INADDR_LOOPBACK);
    ~UdpRelay();
    sockaddr_in sideA() const { return m_sideAddr[0]; }  // what endA talks to
    sockaddr_in sideB() const { return m_sideAddr[1]; }
    // Moves an end (a peer whose port is known only once the relay's is).
    void setEnd(bool a, const sockaddr_in &end);
    // Drops the first datagram carrying this data sequence number (each way).
    void dropSequence(uint32_t seq);
    // Decides on every datagram before the impairment; runs on the relay's
    // thread. Held datagrams count as waiting (idle() is false meanwhile).
    void setFilter(Filter filter);
    // While blocked every datagram is dropped (and counted), both ways.
    void setBlocked(bool blocked) { m_blocked = blocked; }
    uint64_t forwarded() const { return m_forwarded; }
    // Nothing waits on either side's socket, and everything read has been
    // passed on or dropped (a clock that follows the traffic looks here).
    bool idle() const;
    uint64_t dropped() const { return m_dropped; }
    // Datagrams that arrived from endA (fromA) or endB, by size in bytes,
    // counted before any impairment.
    std::map<size_t, uint64_t> sizesFrom(bool fromA) const;
    uint64_t countFrom(bool fromA, size_t size) const;
    void stop();

private:
    void run();
    int m_sock[2] = {-1, -1};
    sockaddr_in m_end[2];
    sockaddr_in m_sideAddr[2];
    Impairment m_imp;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_blocked{false};
    std::atomic<uint64_t> m_forwarded{0}, m_dropped{0};
    mutable std::mutex m_lock;
    // Held by the thread from its first read of a pass until what it read
    // has left or waits in the delay queue: idle() never sees a datagram
    // between a socket and the queue.
    mutable std::mutex m_pass;
    size_t m_waiting = 0;  // delayed or held back for reordering (under m_pass)
    std::multiset<uint32_t> m_dropSeq;
    Filter m_filter;  // under m_lock
    std::map<size_t, uint64_t> m_sizes[2];
    std::thread m_thread;
};

}  // namespace noltpeer
