// The platform layer: locks, events, threads, the read multiplexer and the
// log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/HostileLogTexts.h"
#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "common/linux/nolt_iomux.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "common/linux/nolt_thread.h"
#include "core/nolt_profile.h"
#include "platform/debug_output.h"

namespace {

// ---- mutexes, events, threads ----

TEST(NoltSync, MutexIsReentrantAndNullIsRefused) {
    EXPECT_EQ(nolt_mutex_lock(nullptr), -1);
    EXPECT_EQ(nolt_mutex_unlock(nullptr), -1);
    EXPECT_EQ(nolt_mutex_destroy(nullptr), -1);
    nolt_mutex_t *m = nolt_mutex_create();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(nolt_mutex_lock(m), 0);
    ASSERT_EQ(nolt_mutex_lock(m), 0);  // the owner enters again
    nolt_mutex_unlock(m);
    nolt_mutex_unlock(m);
    // The second thread can enter because the two unlocks above matched the two locks. With one
    // unlock fewer, the owner would still hold the mutex and the join below would never return.
    std::thread other([&] {
        EXPECT_EQ(nolt_mutex_lock(m), 0);
        nolt_mutex_unlock(m);
    });
    other.join();
    EXPECT_EQ(nolt_mutex_destroy(m), 0);

    // Both calls answer the value after the change: 0 becomes 1 and returns 1, then 0, then -1.
    // The counter is signed, so going below zero is an ordinary result.
    int32_t counter = 0;
    EXPECT_EQ(nolt_atomic_inc(&counter), 1);
    EXPECT_EQ(nolt_atomic_dec(&counter), 0);
    EXPECT_EQ(nolt_atomic_dec(&counter), -1);
}

// Gives each case a fresh mutex and condition. The destructor destroys the condition first, then
// the mutex it was used with.
struct NoltCond : ::testing::Test {
    nolt_mutex_t *mutex = nolt_mutex_create();
    nolt_cond_t *cond = nolt_cond_create();
    ~NoltCond() override {
        nolt_cond_destroy(cond);
        nolt_mutex_destroy(mutex);
    }
    // Takes the mutex for the length of the call, because the timed wait expects its caller to
    // hold it; the guard releases it once the result is known.
    int wait(int64_t us) {
        nolt_lock_guard guard(mutex);
        return nolt_cond_timedwait(cond, mutex, us);
    }
};

TEST_F(NoltCond, AnswersZeroOnlyWhenSignalled) {
    EXPECT_EQ(wait(999), -1);   // no signal: time-out
    EXPECT_EQ(wait(0), -1);
    ASSERT_EQ(nolt_cond_signal(cond), 0);
    EXPECT_EQ(wait(999), 0);    // a signal given before the wait is kept
    EXPECT_EQ(wait(500), -1);   // auto-reset: one signal, one wait
    // A missing condition or mutex gives the same -1 as a time-out, so the result alone does not
    // tell the two apart.
    EXPECT_EQ(nolt_cond_timedwait(nullptr, mutex, 10), -1);
    EXPECT_EQ(nolt_cond_timedwait(cond, nullptr, 10), -1);
    EXPECT_EQ(nolt_cond_signal(nullptr), -1);
    EXPECT_EQ(nolt_cond_destroy(nullptr), -1);
}

TEST_F(NoltCond, ASignalFromAnotherThreadEndsAnUnlimitedWait) {
    std::atomic<bool> waiting{false};
    std::thread signaller([&] {
        while (!waiting) nolt_usleep(100);
        // Gives the main thread time to get from setting the flag into the wait. The result does
        // not hang on this pause, since a signal given early is kept for the next wait.
        nolt_usleep(2000);
        nolt_cond_signal(cond);
    });
    nolt_mutex_lock(mutex);
    waiting = true;
    EXPECT_EQ(nolt_cond_timedwait(cond, mutex, -1), 0);
    // The caller's mutex is held again: another thread cannot take it now.
    std::atomic<bool> taken{false};
    std::thread probe([&] {
        nolt_mutex_lock(mutex);
        taken = true;
        nolt_mutex_unlock(mutex);
    });
    // Gives the probe time to reach its lock call. If the machine is slow and it has not started
    // yet, the flag is still false, so the check below does not fail by chance.
    nolt_usleep(2000);
    EXPECT_FALSE(taken);
    // Must come before the joins: the probe is blocked on this mutex and could not finish while it
    // is held.
    nolt_mutex_unlock(mutex);
    probe.join();
    signaller.join();
    EXPECT_TRUE(taken);
}

TEST(NoltThread, RunsTheFunctionAndJoins) {
    std::atomic<int> ran{0};
    nolt_thread_t thread;
    ASSERT_EQ(nolt_thread_create(
                  &thread, [](void *arg) { static_cast<std::atomic<int> *>(arg)->store(7); }, &ran,
                  "a thread name longer than fifteen characters"),
              0);
    EXPECT_NE(nolt_thread_join(thread), 0);
    EXPECT_EQ(ran, 7);
    EXPECT_EQ(nolt_usleep(0), 0);
    EXPECT_EQ(nolt_usleep(500), 0);
    EXPECT_EQ(nolt_version(), 0x20100u);
}

// ---- read multiplexer ----

struct Received {
    int sock;
    std::string data;
    int family;
    int fromlen;
};

// Matches the callback type of the multiplexer; the context is the vector to append to. The bytes
// are copied by length, so an entry does not depend on the buffer after the callback returns, and
// zero bytes survive.
void collectDatagram(void *context, int sock, char *buf, int len, const struct sockaddr *from, int fromlen) {
    static_cast<std::vector<Received> *>(context)->push_back({sock, std::string(buf, static_cast<size_t>(len)),
                                                              from->sa_family, fromlen});
}

// Binds to the loopback address of the family. The port stays zero from the initialiser, so the
// system picks a free one and a hundred sockets can coexist; sendToSocket asks for it later.
int boundUdp(int family) {
    int fd = socket(family, SOCK_DGRAM, 0);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    return fd;
}

void sendToSocket(int from, int to, const std::string &data) {
    sockaddr_storage addr{};
    // Goes in as the room available and comes back as the real address size, which sendto then
    // needs; the storage type is large enough for either family.
    socklen_t len = sizeof(addr);
    getsockname(to, reinterpret_cast<sockaddr *>(&addr), &len);
    sendto(from, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&addr), len);
}

// Owns the multiplexer and each socket made through open(). The multiplexer is released before the
// descriptors are closed, so it never holds a number that has already been given back.
struct NoltIomux : ::testing::Test {
    nolt_iomux_t *mux = nolt_iomux_init();
    std::vector<int> fds;
    std::vector<Received> got;
    ~NoltIomux() override {
        nolt_iomux_release(mux);
        for (int fd : fds) close(fd);
    }
    int open(int family) {
        fds.push_back(boundUdp(family));
        return fds.back();
    }
    // The limit of 300 passes turns a lost datagram into a failed size check instead of an endless
    // loop. One pass can deliver several datagrams, so the total may exceed the count and callers
    // compare the exact size.
    void pollUntil(size_t count) {
        for (int pass = 0; pass < 300 && got.size() < count; ++pass) nolt_iomux_poll(mux, collectDatagram, &got);
    }
};

TEST_F(NoltIomux, DeliversFromAHundredSocketsAndBothAddressFamilies) {
    ASSERT_NE(mux, nullptr);
    int sender4 = open(AF_INET);
    int sender6 = open(AF_INET6);
    // Keyed by socket because the order in which ready sockets are served is not fixed; each
    // datagram is checked against the text sent to its own socket.
    std::map<int, std::string> expected;
    for (int i = 0; i < 100; ++i) {
        int fd = open(AF_INET);
        ASSERT_EQ(nolt_iomux_add(mux, fd), 0);
        expected[fd] = "datagram " + std::to_string(i);
    }
    int v6 = open(AF_INET6);
    ASSERT_EQ(nolt_iomux_add(mux, v6), 0);
    EXPECT_EQ(nolt_iomux_add(mux, v6), -1);  // already polled
    for (const auto &e : expected) sendToSocket(sender4, e.first, e.second);
    // An IPv6 source after IPv4 ones: the source length is reset for each read.
    sendToSocket(sender6, v6, "from ::1");
    pollUntil(101);
    ASSERT_EQ(got.size(), 101u);
    for (const Received &r : got) {
        if (r.sock == v6) {
            EXPECT_EQ(r.data, "from ::1");
            EXPECT_EQ(r.family, AF_INET6);
            EXPECT_EQ(r.fromlen, static_cast<int>(sizeof(sockaddr_in6)));
        } else {
            EXPECT_EQ(r.data, expected.at(r.sock));
            EXPECT_EQ(r.family, AF_INET);
            EXPECT_EQ(r.fromlen, static_cast<int>(sizeof(sockaddr_in)));
        }
    }
    EXPECT_EQ(nolt_iomux_add(nullptr, v6), -1);
    EXPECT_EQ(nolt_iomux_add(mux, -1), -1);
    EXPECT_EQ(nolt_iomux_remove(mux, -1), -1);
}

TEST_F(NoltIomux, NotifyEndsAPassAndIsNeverDelivered) {
    int fd = open(AF_INET);
    ASSERT_EQ(nolt_iomux_add(mux, fd), 0);
    // Given before the pass starts, the notification has to stay pending; otherwise the poll below
    // would have nothing to end it early.
    ASSERT_EQ(nolt_iomux_notify(mux), 0);
    EXPECT_EQ(nolt_iomux_poll(mux, collectDatagram, &got), 0);
    EXPECT_TRUE(got.empty());
    // A pass blocked in its wait is ended by a notify from another thread.
    std::thread notifier([&] {
        nolt_usleep(1000);
        nolt_iomux_notify(mux);
    });
    EXPECT_EQ(nolt_iomux_poll(mux, collectDatagram, &got), 0);
    notifier.join();
    EXPECT_TRUE(got.empty());
}

TEST_F(NoltIomux, ReadsAtMostSixtyFourPerSocketAndDropsOversizedDatagrams) {
    int sender = open(AF_INET);
    int fd = open(AF_INET);
    ASSERT_EQ(nolt_iomux_add(mux, fd), 0);
    sendToSocket(sender, fd, std::string(3000, 'x'));  // larger than the buffer
    for (int i = 0; i < 100; ++i) sendToSocket(sender, fd, std::to_string(i));
    uint64_t readsBefore = mux->reads;
    // Stops after the first pass that delivers anything, so the vector holds one pass's share and
    // the limit per socket can be seen.
    for (int pass = 0; pass < 50 && got.empty(); ++pass) nolt_iomux_poll(mux, collectDatagram, &got);
    // 64 reads: the oversized datagram is read and dropped, 63 are delivered;
    // they were all waiting, so two system calls of 32 took them.
    EXPECT_EQ(got.size(), 63u);
    EXPECT_EQ(mux->reads - readsBefore, 2u);
    EXPECT_EQ(got.front().data, "0");
    // The 37 datagrams left over, "63" to "99", were still queued in the socket; a later pass
    // picks them up in order.
    pollUntil(100);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.back().data, "99");
    // A removed socket is no longer read.
    ASSERT_EQ(nolt_iomux_remove(mux, fd), 0);
    sendToSocket(sender, fd, "late");
    got.clear();
    for (int pass = 0; pass < 3; ++pass) nolt_iomux_poll(mux, collectDatagram, &got);
    EXPECT_TRUE(got.empty());
}

// ---- log line ----

struct SinkCapture {
    std::mutex lock;
    std::vector<std::string> texts;
    SinkCapture() {
        // The sink is a plain function without captures, so the object travels as the user
        // pointer. It must stay at this address until the destructor takes the sink away.
        vxplat::setDebugOutputSink(
            [](const char *text, void *user) {
                auto *self = static_cast<SinkCapture *>(user);
                std::lock_guard<std::mutex> guard(self->lock);
                self->texts.push_back(text);
            },
            this);
    }
    ~SinkCapture() { vxplat::setDebugOutputSink(nullptr, nullptr); }
};

// Builds the stamp from local time, so the expected text is the same in any time zone. The fields
// of tm count years from 1900 and months from 0: 2024 and 3 become 124 and 2. A daylight flag of
// -1 lets mktime decide, and 42 ms add 42000 us.
uint64_t localTimeUs(int year, int month, int day, int hour, int minute, int second, int ms) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return static_cast<uint64_t>(mktime(&t)) * 1000000 + static_cast<uint64_t>(ms) * 1000;
}

TEST(NoltLog, WritesTheWorkedExampleByteForByte) {
    nolttest::FakeClock clock;
    nolttest::FakeClock::setWall(localTimeUs(2024, 3, 5, 14, 7, 9, 42));
    SinkCapture sink;
    // The path mixes both kinds of separator, and just the part after the last one reaches the
    // line. The function name is not printed, and the message brings its own leading space.
    nolt_log_write(&nolt_log_config, NOLT_LOG_ERROR, "C:\\build\\src/nolt_united", "nolt_united_bind", 473,
                   " nolt not found conn %d\n", 268435457);
    nolt_log_write(&nolt_log_config, NOLT_LOG_WARN, "nolt_united", "f", 1, " w\n");
    nolt_log_write(&nolt_log_config, NOLT_LOG_INFO, "nolt_united", "f", 2, " i\n");
    const std::string rev = nolt_profile()->revision;
    ASSERT_EQ(sink.texts.size(), 3u);
    EXPECT_EQ(sink.texts[0],
              "[2024-03-05 14:07:09.042 ERROR] NOLT:" + rev + " nolt_united:473 nolt not found conn 268435457\n");
    EXPECT_EQ(sink.texts[1], "[2024-03-05 14:07:09.042 -WARN] NOLT:" + rev + " nolt_united:1 w\n");
    EXPECT_EQ(sink.texts[2], "[2024-03-05 14:07:09.042 -INFO] NOLT:" + rev + " nolt_united:2 i\n");
}

TEST(NoltLog, CutsLongMessagesAt2047Characters) {
    const std::string longText(3000, 'a');
    {
        SinkCapture sink;
        nolt_log_write(&nolt_log_config, NOLT_LOG_ERROR, "f.cpp", "f", 1, "%s", longText.c_str());
        ASSERT_EQ(sink.texts.size(), 1u);
        // The limit covers the whole line here, prefix included, so fewer than 2047 of the letters
        // remain. The collector below receives the prefix fields separately, and its text is 2047
        // letters.
        EXPECT_EQ(sink.texts[0].size(), 2047u);
    }
    nolttest::LogCollector log;
    nolt_log_write(&nolt_log_config, NOLT_LOG_ERROR, "f.cpp", "f", 1, "%s", longText.c_str());
    std::vector<nolttest::LogLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(2047, 'a'));
    EXPECT_EQ(lines[0].module, "NOLT");
    EXPECT_EQ(lines[0].revision, nolt_profile()->revision);
    EXPECT_EQ(lines[0].function, "f");
}

// A peer's text in a message stays on its line, with the print callback and
// without (tests/platform/HostileLogTexts.h).
TEST(NoltLog, APeersTextStaysOnTheMessagesLine) {
    for (const hostiletext::HostileText &h : hostiletext::hostileTexts()) {
        const int length = static_cast<int>(h.text.size());
        std::vector<std::string> lines;
        {
            // This scope ends the sink before the collector is created, so each route is captured
            // on its own and the two lines counted below are one from each.
            SinkCapture sink;
            nolt_log_write(&nolt_log_config, NOLT_LOG_ERROR, "f.cpp", "f", 1, " peer said [%.*s]\n", length,
                           h.text.data());
            lines = sink.texts;
        }
        nolttest::LogCollector log;
        nolt_log_write(&nolt_log_config, NOLT_LOG_ERROR, "f.cpp", "f", 1, " peer said [%.*s]\n", length,
                       h.text.data());
        for (const nolttest::LogLine &line : log.lines()) lines.push_back(line.text);
        ASSERT_EQ(lines.size(), 2u) << h.what;
        for (const std::string &line : lines) EXPECT_EQ("", hostiletext::notOneLine(line)) << h.what << ": " << line;
    }
}

TEST(NoltLog, TheThresholdFiltersAllButFatalLines) {
    nolttest::LogCollector log;
    nolt_log_config.threshold = NOLT_LOG_ERROR;
    NOLT_LOG(NOLT_LOG_WARN, " dropped\n");
    NOLT_LOG(NOLT_LOG_ERROR, " kept\n");
    // Lies below the error level, yet the fatal line must still come through.
    nolt_log_config.threshold = -1;
    NOLT_LOG(NOLT_LOG_FATAL, " fatal\n");
    // The threshold is global state, so leaving it at -1 would silence later tests. Lines already
    // collected stay readable after the callback is detached.
    nolt_attach_print(nullptr);  // restores the threshold 4 as well
    EXPECT_EQ(nolt_log_config.threshold.load(), NOLT_LOG_DEBUG);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, " kept\n");
    EXPECT_EQ(lines[1].text, " fatal\n");
}

}  // namespace
