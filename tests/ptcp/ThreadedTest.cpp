// The engine driven as the transport drives it: datagrams handed in on a
// network thread, timers on a timer thread every 10 ms, sends and receives on
// user threads of both sides at once, on the real monotonic clock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "PtcpTestSupport.h"

using namespace Vornex::Tou;
using namespace ptcptest;

namespace {

// Joins two engines through one queue of addressed datagrams. What engine i emits is pushed for
// engine 1 - i, and a single network thread delivers both directions in queue order, so this link
// loses datagrams but does not reorder them. A second thread ticks both engines, while callers use
// the public engines directly from their own threads.
class ThreadedLink {
public:
    explicit ThreadedLink(double loss) : m_loss(loss) {
        for (int i = 0; i < 2; ++i) {
            engine[i] = std::make_unique<CPhonyTcp>(&events[i]);
            engine[i]->setOption(ptcpOptAckDelay, 10);
            events[i].forward = [this, i](const Bytes& d) { push(1 - i, d); };
        }
        // Started last, because both loops dereference the two engines as soon as they run.
        m_network = std::thread([this] { networkLoop(); });
        m_timer = std::thread([this] { timerLoop(); });
    }
    // Both threads must be joined before the members they use go away, and destroying a
    // std::thread that is still joinable would terminate the process. Datagrams still queued are
    // discarded.
    ~ThreadedLink() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_network.join();
        m_timer.join();
    }

    EngineEvents events[2];
    std::unique_ptr<CPhonyTcp> engine[2];

private:
    // Runs on whichever thread made an engine emit, so the generator and the queue share one lock.
    // A lost datagram is dropped before it is queued.
    void push(int to, const Bytes& datagram) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::uniform_real_distribution<double>(0, 1)(m_rng) < m_loss) return;
        m_queue.push_back({to, datagram});
        m_wake.notify_one();
    }
    void networkLoop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) return;
            // Moved out before pop_front, which destroys the queue's element.
            auto [to, datagram] = std::move(m_queue.front());
            m_queue.pop_front();
            // The lock is released during delivery because the engine may answer from inside the
            // call. That answer comes back through push, which would deadlock on this
            // non-recursive mutex.
            lock.unlock();
            deliver(*engine[to], datagram);
            lock.lock();
        }
    }
    void timerLoop() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop) return;
            }
            for (auto& e : engine) {
                uint32_t now = static_cast<uint32_t>(monotonicPtcpClock()->nowMs());
                int timeout = 0;
                // The engine is notified only when getNextClock returns true.
                if (e->getNextClock(now, &timeout)) e->notifyClock(now);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    double m_loss;
    // The seed is fixed, but thread timing decides which datagram meets which draw, so losses
    // differ between runs.
    std::mt19937 m_rng{11};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<int, Bytes>> m_queue;
    bool m_stop = false;
    std::thread m_network;
    std::thread m_timer;
};

// Packet i of a side: its size and every byte derive from (side, i).
size_t sizeOf(int side, uint32_t i) { return 1 + (i * 7919u + side * 104729u) % 1400; }
// Wraps modulo 256: side 0, packet 10, byte 0 gives 310 - 256 = 54. The two sides differ by one at
// the same position, which exposes a packet delivered to its own sender.
uint8_t byteOf(int side, uint32_t i, size_t j) { return uint8_t(i * 31 + j * 7 + side); }

}  // namespace

TEST(PtcpThreadedTest, BothDirectionsAtOnceOnTheirOwnThreads) {
    ThreadedLink link(0.02);
    ASSERT_EQ(link.engine[0]->connect(), 0);
    // One deadline bounds the handshake and the user loops, so a stalled transfer ends in failed
    // expectations.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto timeLeft = [&] { return std::chrono::steady_clock::now() < deadline; };
    while (timeLeft() && (link.events[0].connected == 0 || link.events[1].connected == 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(link.engine[1]->state(), tcpStateEstablished);

    const uint32_t count = 3000;
    uint32_t received[2] = {0, 0};
    bool intact[2] = {true, true};
    std::vector<std::thread> users;
    for (int side : {0, 1}) {
        users.emplace_back([&, side] {  // sender
            CPhonyTcp& e = *link.engine[side];
            // The index advances only on a successful send; a refused packet is rebuilt
            // identically and tried again. Sizes start at 1, so a result of 0 cannot mean success.
            for (uint32_t i = 0; i < count && timeLeft();) {
                CPacket packet(sizeOf(side, i), 0);
                for (size_t j = 0; j < packet.size(); ++j) packet.getBuffer()[j] = byteOf(side, i, j);
                if (e.send(packet) > 0)
                    ++i;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        users.emplace_back([&, side] {  // receiver of what the other side sends
            CPhonyTcp& e = *link.engine[side];
            int from = 1 - side;
            while (received[side] < count && timeLeft()) {
                CPacket packet;
                // Reads with the peek flag, so the packet is removed by the pop below, after its
                // contents are checked.
                if (e.recv(packet, true) <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                // Each counter has one writing thread, and the main thread reads it only after the
                // joins.
                uint32_t i = received[side]++;
                bool ok = packet.size() == sizeOf(from, i);
                for (size_t j = 0; ok && j < packet.size(); ++j) ok = packet.getBuffer()[j] == byteOf(from, i, j);
                intact[side] = intact[side] && ok;
                e.pop();
            }
        });
    }
    for (auto& t : users) t.join();
    for (int side : {0, 1}) {
        EXPECT_EQ(received[side], count) << side;
        EXPECT_TRUE(intact[side]) << side;
        EXPECT_TRUE(link.events[side].closed.empty()) << side;
    }
}
