#pragma once
// A library clock for tests whose connections run on the library's own
// threads, with a relay or a peer of the test between them. It moves 1 ms
// at a time (never faster than real time), and only while nothing is in
// flight: each watched relay has passed on what it read, each watched
// connection's socket is empty and its receive thread has handled what it
// read and run its timers for the time now. A loaded machine then slows the
// test down without moving a datagram to another protocol time: a probe's
// answer is never judged lost because a thread was not scheduled.
//
// Every datagram the library sends must be counted (sent(), from the test's
// send hook, after the send): an answer sent during a look starts it again.
// One Watch at a time; it must end before the library stops (its receive
// threads are looked at). hold() stops the clock where it is until release().
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include "NoltFakeClock.h"
#include "common/linux/nolt_iomux.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_united.h"

namespace nolttest {

class DrivenClock {
public:
    static constexpr uint64_t kStepUs = 1000;

    DrivenClock() : m_driver([this] { drive(); }) {}
    ~DrivenClock() {
        m_stop = true;
        m_driver.join();
    }
    DrivenClock(const DrivenClock &) = delete;
    DrivenClock &operator=(const DrivenClock &) = delete;

    static void sent() { s_sent.fetch_add(1); }
    void hold() { m_held = true; }
    void release() { m_held = false; }

    // The connections (noltfds, connected) and relays (their idle()) whose
    // traffic the clock waits for, for as long as the watch lives.
    class Watch {
    public:
        Watch(DrivenClock &clock, std::initializer_list<int> fds, std::function<bool()> relayIdle = nullptr)
            : m_clock(clock) {
            std::lock_guard<std::mutex> guard(clock.m_lock);
            for (int fd : fds) {
                nolt_connection_t *conn = nolt_united_lookup(fd, nullptr, nullptr);
                if (conn == nullptr) continue;
                if (conn->engine != nullptr && conn->engine->receiver != nullptr) {
                    clock.m_sockets.push_back(nolt_engine_sysfd(conn->engine));
                    nolt_ioreciver_t *r = conn->engine->receiver;
                    if (std::find(clock.m_receivers.begin(), clock.m_receivers.end(), r) == clock.m_receivers.end()) {
                        clock.m_receivers.push_back(r);
                    }
                }
                nolt_connection_put(conn);
            }
            if (relayIdle) clock.m_relays.push_back(relayIdle);
        }
        ~Watch() {
            std::lock_guard<std::mutex> guard(m_clock.m_lock);
            m_clock.m_sockets.clear();
            m_clock.m_receivers.clear();
            m_clock.m_relays.clear();
        }
        Watch(const Watch &) = delete;
        Watch &operator=(const Watch &) = delete;

    private:
        DrivenClock &m_clock;
    };

    // Waits until nothing is in flight (false once the clock stops).
    bool settle() {
        std::lock_guard<std::mutex> guard(m_lock);
        return settleLocked();
    }

private:
    void drive() {
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::microseconds(kStepUs));
            std::lock_guard<std::mutex> guard(m_lock);
            // A hold may come from a send of the look itself.
            if (settleLocked() && !m_held) m_clock.advance(kStepUs);
        }
    }

    bool settleLocked() {
        while (!m_stop) {
            const uint64_t sentBefore = s_sent.load();
            bool quiet = true;
            for (auto &idle : m_relays) quiet = quiet && idle();
            for (int fd : m_sockets) {
                pollfd p = {fd, POLLIN, 0};
                quiet = quiet && poll(&p, 1, 0) <= 0;
            }
            // The pass under way ends what it read; the one after it read
            // the time now and ran the timers due by then.
            if (!allPassed(2)) return false;
            if (quiet && s_sent.load() == sentBefore) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    }

    // Every watched receive thread ended `passes` more poll passes, woken
    // for each so that no pass waits out its poll.
    bool allPassed(uint64_t passes) {
        std::vector<uint64_t> target, notified;
        for (nolt_ioreciver_t *r : m_receivers) {
            target.push_back(r->polls.load() + passes);
            notified.push_back(UINT64_MAX);
        }
        for (;;) {
            bool done = true;
            for (size_t i = 0; i < m_receivers.size(); ++i) {
                const uint64_t polls = m_receivers[i]->polls.load();
                if (polls >= target[i]) continue;
                done = false;
                if (polls != notified[i]) {
                    nolt_iomux_notify(m_receivers[i]->mux);
                    notified[i] = polls;
                }
            }
            if (done) return true;
            if (m_stop) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

    static inline std::atomic<uint64_t> s_sent{0};
    FakeClock m_clock{1000000};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_held{false};
    std::mutex m_lock;  // the watched things; held through a look
    std::vector<int> m_sockets;
    std::vector<nolt_ioreciver_t *> m_receivers;
    std::vector<std::function<bool()>> m_relays;
    std::thread m_driver;  // last: it starts once the rest is built
};

}  // namespace nolttest
