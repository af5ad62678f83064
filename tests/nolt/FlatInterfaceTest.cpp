// The flat interface and the library state, in the profile this executable
// links: start and stop, global configuration, error texts, the checks of
// every export, socket ids and the socket hash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "NoltLogCollector.h"
#include "common/generic/nolt_random.h"
#include "core/nolt_internal.h"
#include "core/nolt_profile.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

// Chooses between the two expected columns in the tables below. It asks the linked profile at run
// time, so the same source checks either profile.
bool isPellix() { return nolt_profile()->is_pellix_build; }

// Leaves the library stopped whatever a test did.
struct NoltFlat : ::testing::Test {
    // Zero-initialised, and passed unchanged to each counted start.
    nolt_init_config_t config{};
    void TearDown() override {
        // Starts are counted, so one stop may not be enough. A test that started twice needs two
        // rounds, one that already stopped needs none: at count 0 the call answers -1001 and the
        // loop ends.
        while (nolt_deinitialization() == 0) {
        }
    }
    // A failed ASSERT_EQ returns from this helper only, not from the test that called it.
    void start() { ASSERT_EQ(nolt_initialization(&config), 0); }
};

TEST(NoltStrerror, GivesTheTextOfTheAbsoluteCode) {
    // The sign is ignored: 2004 and -2004 give the same text. The last rows lie outside the known
    // codes, such as -2014 just after -2013. INT32_MIN + 1 is the lowest int whose absolute value
    // still fits an int.
    const std::pair<int, const char *> table[] = {
        {-1001, "NOLT 1001: resource uninitialized"},   {1002, "NOLT 1002: interface not implemented"},
        {-1003, "NOLT 1003: invalid param passed"},     {-1004, "NOLT 1004: internal error"},
        {-2001, "NOLT 2001: link error st = init"},     {2004, "NOLT 2004: link error st = onnecting"},
        {-2004, "NOLT 2004: link error st = onnecting"}, {-2009, "NOLT 2009: link error st = nonexist"},
        {-2010, "NOLT 2010: conn not found"},           {-2011, "NOLT 2011: conn already exists"},
        {-2012, "NOLT 2012: conn handshake timeout"},   {-2013, "NOLT 2013: conn accept not ready"},
        {-3001, "NOLT 3001: epoll id invalid"},         {-3005, "NOLT 3005: epoll repeat operation"},
        {-5000, "NOLT 5000: socket invalid"},           {5003, "NOLT 5003: network is unreachable"},
        {0, "NOLT unknown error"},                      {-2014, "NOLT unknown error"},
        {-1, "NOLT unknown error"},                     {INT32_MIN + 1, "NOLT unknown error"},
    };
    for (const auto &entry : table) EXPECT_STREQ(nolt_strerror(entry.first), entry.second) << entry.first;
}

// ---- global configuration ----

struct ConfigCase {
    const char *what;
    // True calls nolt_global_setconfig, false nolt_global_getconfig.
    bool set;
    int id;
    // Passed to the call as it stands, so a row can claim a length other than the true size of the
    // value.
    int len;
    int value;       // for 4-byte values
    bool afterInit;
    // Expected when isPellix() is false; the next field is for when it is true. The row "read
    // 0-RTT flag" is the one where they differ: 0 here, -1 there.
    int md;          // results per profile
    int pellix;
    const char *log; // a line the call writes, or null
};

TEST_F(NoltFlat, GlobalConfigurationAnswersByIdLengthAndPhase) {
    // The two profiles spell this warning differently, and countExact needs the right one.
    const char *mssWarnMd = " global_config_mtu invalid:99 user default:1316.\n";
    const char *mssWarnPellix = " global_config_mtu invaild:99 user default:1316.\n";
    // The mss rows sit on both edges of the accepted range: 99 and 1453 are refused, 100 and 1452
    // are taken. Length rows go one below the needed size, such as 87 for 88 or 95 for 96. Phase
    // matters too: the 0-RTT flag can't be read before the start in either profile.
    const ConfigCase cases[] = {
        {"mss 99", true, 2, 4, 99, false, -1, -1, nullptr},
        {"mss 1453", true, 2, 4, 1453, true, -1, -1, " global_config_mtu "},
        {"mss 100", true, 2, 4, 100, false, 0, 0, nullptr},
        {"mss 1452", true, 2, 4, 1452, true, 0, 0, nullptr},
        {"mss length 3", true, 2, 3, 1000, false, -1, -1, " arg invalid, len[3] need to be[4] \n"},
        {"mss length 0", true, 2, 0, 1000, true, -1, -1, nullptr},
        {"tlog attr 88", true, 0, 88, 0, false, 0, 0, nullptr},
        {"tlog attr 87", true, 0, 87, 0, true, -1, -1, " arg invalid, len[87] need to be[88] \n"},
        {"read tlog attr", false, 0, 88, 0, true, -1, -1, " arg invalid, len[88] need to be[88] g_tlog_attr is "},
        {"allocator 95", true, 1, 95, 0, false, -1, -1, " arg invalid, len[95] need to be[96] \n"},
        {"read allocator", false, 1, 96, 0, false, -1, -1, " unknown cfgname:1\n"},
        {"read mss", false, 2, 4, 0, true, -1, -1, " unknown cfgname:2\n"},
        {"set 0-RTT flag", true, 3, 4, 1, true, -1, -1, " unknown cfgname:3\n"},
        {"read 0-RTT flag before start", false, 3, 4, 0, false, -1, -1, nullptr},
        {"read 0-RTT flag length 8", false, 3, 8, 0, true, -1, -1, nullptr},
        {"read 0-RTT flag", false, 3, 4, 0, true, 0, -1, nullptr},
        {"set unknown", true, 9, 4, 0, false, -1, -1, " unknown cfgname:9\n"},
        {"read unknown", false, -4, 4, 0, true, -1, -1, " unknown cfgname:-4\n"},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.afterInit) start();
        nolttest::LogCollector log;
        // Larger than the longest length in the table, 96 bytes. Only the first four bytes carry
        // the row's value, so the 88-byte attribute is handed over as all zeros.
        char value[128] = {};
        memcpy(value, &c.value, sizeof(c.value));
        int rc = c.set ? nolt_global_setconfig(c.id, value, c.len) : nolt_global_getconfig(c.id, value, c.len);
        EXPECT_EQ(rc, isPellix() ? c.pellix : c.md);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.hasAny(c.log));
        }
        // Reached only where the read succeeded. The flag is copied out with memcpy because the
        // buffer is a plain char array with no promise of int alignment.
        if (!c.set && c.id == 3 && rc == 0) {
            int flag;
            memcpy(&flag, value, sizeof(flag));
            EXPECT_EQ(flag, 1);
            EXPECT_TRUE(log.has(3, " nolt_united_global_getconfig NOLT_GLOBAL_ENABLE_P2P_0RTT = 1\n"));
        }
        if (c.id == 2 && c.set && c.len == 4) {
            // A refused value must leave the default in force: after 99 or 1453 this still reads
            // 1316, after 100 it reads 100. The check relies on the reset below having run for the
            // rows before.
            EXPECT_EQ(nolt_united.default_mss.load(), rc == 0 ? c.value : 1316);
            if (c.value == 99) {
                EXPECT_EQ(log.countExact(2, isPellix() ? mssWarnPellix : mssWarnMd), 1u);
            }
            // The setting lives in the global library state, so it is put back by hand before the
            // next row and the next test.
            nolt_united.default_mss = 1316;
        }
        // Stops the library between rows, since a row with afterInit false must find it stopped.
        // The framework's own TearDown call afterwards is harmless, as its first stop attempt
        // fails and ends the loop.
        TearDown();
    }
    // Id 2 with length 4 is otherwise a valid request, so the null pointer alone decides the
    // refusal.
    EXPECT_EQ(nolt_global_setconfig(2, nullptr, 4), -1);
    EXPECT_EQ(nolt_global_getconfig(3, nullptr, 4), -1);
}

TEST_F(NoltFlat, TheAllocatorCanBeReplacedOnlyWhileStopped) {
    // The hooks are the C library's own functions, so the accepted change alters nothing for later
    // tests.
    nolt_alloc_hooks_t hooks = {malloc, calloc, realloc, free, {}};
    EXPECT_EQ(nolt_global_setconfig(NOLT_GLOBAL_MEMORY_ALLOC, &hooks, sizeof(hooks)), 0);
    start();
    nolttest::LogCollector log;
    // The very same hooks that were taken a moment ago, so only the running library makes the
    // difference. A swap now could hand blocks from one allocator to the free function of another.
    EXPECT_EQ(nolt_global_setconfig(NOLT_GLOBAL_MEMORY_ALLOC, &hooks, sizeof(hooks)), -1);
    EXPECT_TRUE(log.has(2, " memory alloc config falied, cfgval["));
}

// ---- every export before the start ----

struct ExportCase {
    const char *name;
    // Must answer -1001 in both profiles, since nothing but the missing start stands in the way.
    std::function<int()> good;  // arguments that pass the checks
    // Left empty (nullptr in the table) for exports without such a case; the loop tests for that
    // before calling it.
    std::function<int()> bad;   // arguments that fail them
    // Expected in the pellix profile only, which checks arguments before the start. The other
    // profile checks the start first and answers -1001 even here.
    int badCode;                // what the checks answer
};

TEST_F(NoltFlat, EveryExportBeforeTheStartAnswersInItsProfilesOrder) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    char buf[8] = {};
    // The size of a sockaddr_in, which the address calls below need; 15 or 8 in its place counts
    // as a bad argument.
    int len = 16;
    nolt_epoll_event_t ev[1];
    nolt_handshake_info_t hs{};
    auto *trace = reinterpret_cast<nolt_traceinfo_t *>(buf);
    auto *sa = reinterpret_cast<sockaddr *>(&addr);
    // At or above 0x10000000, where socket ids begin, so it passes the id checks although no such
    // socket was created. The 5 in the bad epoll_add row lies below that.
    const int fd = 0x10000005;
    // Each bad call spoils an argument of the good one. For bind, length 16 gives -1001 in both
    // profiles, while 15 gives -1003 in the pellix profile and -1001 in the other. The lambdas
    // capture the locals above by reference, so those must outlive the table.
    const ExportCase cases[] = {
        {"socket", [] { return nolt_socket(2, 2, 0); }, [] { return nolt_socket(3, 2, 0); }, -1},
        {"bind", [&] { return nolt_bind(fd, sa, 16); }, [&] { return nolt_bind(fd, sa, 15); }, -1003},
        {"bind_host", [&] { return nolt_bind_host(fd, "127.0.0.1", 1); }, [&] { return nolt_bind_host(fd, nullptr, 1); }, -1003},
        {"bind_udp", [&] { return nolt_bind_udp(fd, 3); }, [&] { return nolt_bind_udp(fd, 0); }, -1003},
        {"listen", [&] { return nolt_listen(fd, 5); }, nullptr, 0},
        {"accept", [&] { return nolt_accept(fd, nullptr, nullptr); }, nullptr, 0},
        {"connect", [&] { return nolt_connect(fd, sa, 16); }, [&] { return nolt_connect(fd, nullptr, 16); }, -1003},
        {"connect_host", [&] { return nolt_connect_host(fd, "127.0.0.1", 1); }, [&] { return nolt_connect_host(fd, nullptr, 1); }, -1003},
        {"zero_rtt_connect", [&] { return nolt_zero_rtt_connect(fd, sa, 16, nullptr, 0, 0); },
         [&] { return nolt_zero_rtt_connect(fd, sa, 8, nullptr, 0, 0); }, -1003},
        {"zero_rtt_connect_host", [&] { return nolt_zero_rtt_connect_host(fd, "127.0.0.1", 1, nullptr, 0, 0); },
         [&] { return nolt_zero_rtt_connect_host(fd, nullptr, 1, nullptr, 0, 0); }, -1003},
        {"connect_block", [&] { return nolt_connect_block(fd, sa, 16, 100); }, [&] { return nolt_connect_block(fd, sa, 16, 0); }, -1003},
        {"connect_host_block", [&] { return nolt_connect_host_block(fd, "127.0.0.1", 1, 100); },
         [&] { return nolt_connect_host_block(-1, "127.0.0.1", 1, 100); }, -1003},
        {"zero_rtt_connect_block", [&] { return nolt_zero_rtt_connect_block(fd, sa, 16, nullptr, 0, 0, 100); },
         [&] { return nolt_zero_rtt_connect_block(fd, sa, 16, nullptr, 0, 1, 100); }, -1003},
        {"zero_rtt_connect_host_block", [&] { return nolt_zero_rtt_connect_host_block(fd, "h", 1, buf, 1, 0, 100); },
         [&] { return nolt_zero_rtt_connect_host_block(fd, "h", 1, nullptr, 4, 0, 100); }, -1003},
        {"connect_without_hs", [&] { return nolt_connect_without_hs(fd, sa, 16); },
         [&] { return nolt_connect_without_hs(fd, sa, 0); }, -1003},
        {"set_handshakeinfo", [&] { return nolt_set_handshakeinfo(fd, &hs); }, [&] { return nolt_set_handshakeinfo(fd, nullptr); }, -1003},
        {"link_migration", [&] { return nolt_link_migration(fd, 3, sa, 16); }, nullptr, 0},
        {"close", [&] { return nolt_close(fd); }, nullptr, 0},
        {"getpeername", [&] { return nolt_getpeername(fd, sa, &len); }, [&] { return nolt_getpeername(fd, nullptr, &len); }, -1003},
        {"getsockname", [&] { return nolt_getsockname(fd, sa, &len); }, [&] { return nolt_getsockname(fd, sa, nullptr); }, -1003},
        {"getsockopt", [&] { return nolt_getsockopt(fd, 0, 1, buf, &len); }, nullptr, 0},
        {"setsockopt", [&] { return nolt_setsockopt(fd, 0, 1, buf, 4); }, nullptr, 0},
        {"send", [&] { return nolt_send(fd, buf, 4, 0); }, [&] { return nolt_send(fd, nullptr, 4, 0); }, -1003},
        {"recv", [&] { return nolt_recv(fd, buf, 4, 0); }, [&] { return nolt_recv(fd, buf, 0, 0); }, -1003},
        {"get_traceinfo", [&] { return nolt_get_traceinfo(fd, trace); }, [&] { return nolt_get_traceinfo(-1, trace); }, -1003},
        {"get_actualMSS", [&] { return nolt_get_actualMSS(fd, &len); }, [&] { return nolt_get_actualMSS(fd, nullptr); }, -1003},
        {"tlog_info", [&] { return nolt_tlog_info(fd, 0, buf, 4); }, [&] { return nolt_tlog_info(fd, 0, buf, 0); }, -1003},
        {"connect_block_impl", [&] {
             // No function is set in it, so the export has to answer before it would call one.
             nolt_conn_func_s f{};
             return nolt_connect_block_impl(fd, 100, &f);
         }, nullptr, 0},
        {"epoll_create", [] { return nolt_epoll_create(); }, nullptr, 0},
        {"epoll_add", [&] { return nolt_epoll_add(1, fd, NOLT_EPOLL_IN); }, [&] { return nolt_epoll_add(1, 5, 1); }, -3001},
        {"epoll_clear", [&] { return nolt_epoll_clear(1, fd, NOLT_EPOLL_IN); }, [&] { return nolt_epoll_clear(1, fd, 2); }, -3001},
        {"epoll_modify", [&] { return nolt_epoll_modify(1, fd, 0); }, [&] { return nolt_epoll_modify(-1, fd, 0); }, -3001},
        {"epoll_remove", [&] { return nolt_epoll_remove(1, fd); }, [&] { return nolt_epoll_remove(1, -1); }, -3001},
        {"epoll_wait", [&] { return nolt_epoll_wait(1, ev, 1, 10); }, [&] { return nolt_epoll_wait(1, ev, 0, 10); }, -1003},
        {"epoll_release", [&] { return nolt_epoll_release(1); }, [&] { return nolt_epoll_release(-1); }, -3001},
        {"epoll_notify", [&] { return nolt_epoll_notify(1); }, [&] { return nolt_epoll_notify(-2); }, -3001},
    };
    for (const ExportCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.good(), -1001);
        if (c.bad) {
            EXPECT_EQ(c.bad(), isPellix() ? c.badCode : -1001);
        }
    }
    // Kept out of the table because it answers with a state, not with an error code.
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_NONEXIST);
    EXPECT_EQ(nolt_deinitialization(), -1001);
    EXPECT_EQ(nolt_deinitialization(), -1001);  // the count never goes below 0
    // A start refused for its null config must not count as a start, which the next line checks.
    EXPECT_EQ(nolt_initialization(nullptr), -1003);
    EXPECT_EQ(nolt_united.init_count.load(), 0);
    // The result is unsigned, so an error code can only come back converted: -1001 reads as
    // 4294966295. The pellix profile gives a number in range even before the start.
    unsigned r = nolt_random(5, 9);
    if (isPellix()) {
        EXPECT_TRUE(r >= 5 && r <= 9);
    } else {
        EXPECT_EQ(r, static_cast<unsigned>(-1001));
    }
}

// ---- start and stop ----

TEST_F(NoltFlat, StartAndStopAreCounted) {
    nolttest::LogCollector log;
    start();
    // The second start only raises the count to 2. The console line is expected once after both,
    // which shows that the set-up step was not repeated.
    start();
    EXPECT_EQ(log.countExact(2, " nolt resource has already been initialized, cnt:2.\n"), 1u);
    EXPECT_EQ(log.countExact(2, " console register command failed.\n"), 1u);
    EXPECT_EQ(nolt_deinitialization(), 0);
    EXPECT_EQ(log.countExact(1, " nolt deinitialization, cnt:1\n"), 1u);
    int fd = nolt_socket(2, 2, 0);  // still running
    EXPECT_GE(fd, 0x10000000);
    // This stop brings the count to 0 and is the one that really ends the library: the console
    // step runs now, and the socket created above is gone afterwards.
    EXPECT_EQ(nolt_deinitialization(), 0);
    EXPECT_EQ(log.countExact(1, " nolt deinitialization, cnt:0\n"), 1u);
    EXPECT_EQ(log.countExact(2, " console unregister command failed.\n"), 1u);
    EXPECT_EQ(nolt_deinitialization(), -1001);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_NONEXIST);
    EXPECT_EQ(nolt_send(fd, "x", 1, 0), -1001);
}

// The id the start takes for itself, read from its warning line.
int startId(const nolttest::LogCollector &log) {
    // sscanf returns 1 as soon as the number is converted, so the text after it does not decide
    // the match. Without a matching line the result is -1, which makes the caller's range check on
    // the base fail.
    for (const nolttest::LogLine &l : log.lines()) {
        int id;
        if (sscanf(l.text.c_str(), " nolt initialization id:%d, macors:...\n", &id) == 1) return id;
    }
    return -1;
}

TEST_F(NoltFlat, SocketIdsStartAtTheBasePlusTwoAfterEveryStart) {
    for (bool failRandom : {false, true}) {
        SCOPED_TRACE(failRandom ? "random source failing" : "random source working");
        // Must come before the start, because the start is what chooses the base. Ids have to
        // follow the same rule whichever source supplied it.
        nolt_random_force_failure(failRandom);
        // A second round in the same process shows that counting begins again from the new start's
        // base instead of going on from the last id.
        for (int round = 0; round < 2; ++round) {
            nolttest::LogCollector log;
            start();
            // The start itself takes base + 1. With a base of 0x10000000 it logs 0x10000001 and
            // the first socket gets 0x10000002.
            int base = startId(log) - 1;
            ASSERT_GE(base, 0x10000000);
            ASSERT_LE(base, 0x6FFFFFFF);
            EXPECT_EQ(nolt_socket(2, 2, 0), base + 2);
            EXPECT_EQ(nolt_socket(23, 1, 0), base + 3);
            EXPECT_EQ(nolt_socket(10, 2, 0), base + 4);
            EXPECT_EQ(log.hasAny(" nolt_random_fallback use local "), failRandom);
            EXPECT_EQ(nolt_deinitialization(), 0);  // frees the three connections
        }
    }
    // The switch is global and outlasts a stop, so it is turned off for the tests that follow.
    nolt_random_force_failure(false);
}

// One argument is wrong at a time, so each log line can only come from its own check. The answer
// is -1 here, not the -1003 that other exports give for bad arguments.
TEST_F(NoltFlat, SocketChecksItsArguments) {
    start();
    nolttest::LogCollector log;
    EXPECT_EQ(nolt_socket(3, 2, 0), -1);
    EXPECT_TRUE(log.has(1, " nolt_united_socket param error, domain:3\n"));
    EXPECT_EQ(nolt_socket(2, 3, 0), -1);
    EXPECT_TRUE(log.has(1, " nolt_united_socket param error, type:3\n"));
    EXPECT_EQ(nolt_socket(2, 2, 17), -1);
    EXPECT_TRUE(log.has(1, " nolt_united_socket param error, protocol:17\n"));
}

// Counts the library's blocks and fails the k-th allocation (the library's
// threads allocate too).
struct FailingHooks {
    // Counts malloc and calloc calls together, refused ones included. All three counters are
    // atomic because several threads may allocate at once.
    static inline std::atomic<int> allocations{0};
    static inline std::atomic<int> failAt{0};
    // Blocks handed out and not yet freed; 0 after a stop or a failed start means nothing leaked.
    static inline std::atomic<long> live{0};
    static void *take(void *p) {
        if (p != nullptr) ++live;
        return p;
    }
    // Only one allocation is refused per round: with failAt 3 the third call fails, and the fourth
    // compares 4 with 3 and passes. A failAt of 0 refuses nothing, as the count is raised before
    // it is compared.
    static bool refuse() { return ++allocations == failAt; }
    static void *doMalloc(size_t n) { return refuse() ? nullptr : take(malloc(n)); }
    static void *doCalloc(size_t c, size_t n) { return refuse() ? nullptr : take(calloc(c, n)); }
    static void doFree(void *p) {
        if (p != nullptr) --live;
        free(p);
    }
};

TEST_F(NoltFlat, AStartFailingAtAnyAllocationReleasesWhatItBuilt) {
    nolt_alloc_hooks_t hooks = {FailingHooks::doMalloc, FailingHooks::doCalloc, nullptr, FailingHooks::doFree, {}};
    ASSERT_EQ(nolt_global_setconfig(NOLT_GLOBAL_MEMORY_ALLOC, &hooks, sizeof(hooks)), 0);
    int failures = 0;
    // Each round fails one allocation later than the round before, until a start gets through. 100
    // is just a bound to end the loop.
    for (int k = 1; k < 100; ++k) {
        FailingHooks::allocations = 0;
        FailingHooks::failAt = k;
        // The library is stopped at this point, so nothing should be live. The reset also keeps a
        // leak in one round from failing the rounds after it.
        FailingHooks::live = 0;
        int rc = nolt_initialization(&config);
        if (rc == 0) {
            // A start that got through must free everything on a normal stop as well, so the live
            // count is checked on this path too.
            EXPECT_EQ(nolt_deinitialization(), 0);
            EXPECT_EQ(FailingHooks::live.load(), 0);
            break;
        }
        ++failures;
        EXPECT_EQ(rc, -1) << "allocation " << k;
        EXPECT_EQ(nolt_united.init_count.load(), 0);
        EXPECT_EQ(FailingHooks::live.load(), 0) << "allocation " << k;
    }
    // Shows that the hooks were really in use: if the library ignored them, the first round would
    // succeed and this would be 0.
    EXPECT_GT(failures, 3);
    // The hooks are global and TearDown does not restore them. This has to happen while the
    // library is stopped, the only time a change is accepted.
    nolt_alloc_hooks_t defaults = {malloc, calloc, realloc, free, {}};
    ASSERT_EQ(nolt_global_setconfig(NOLT_GLOBAL_MEMORY_ALLOC, &defaults, sizeof(defaults)), 0);
}

// ---- the socket hash ----

TEST_F(NoltFlat, CloseOfACreatedSocketReleasesItAtOnce) {
    start();
    int fd = nolt_socket(2, 2, 0);
    ASSERT_GE(fd, 0x10000000);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_INIT);
    EXPECT_EQ(nolt_close(fd), 0);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_NONEXIST);
    // The id is no longer in the table, so the second close and the send both get "conn not
    // found".
    EXPECT_EQ(nolt_close(fd), -2010);
    EXPECT_EQ(nolt_send(fd, "x", 1, 0), -2010);

    // A call still using the record keeps it alive past the close.
    int other = nolt_socket(2, 2, 0);
    int err = 0;
    // The lookup takes a reference that the test must give back with nolt_connection_put.
    nolt_connection_t *conn = nolt_united_lookup(other, &err, nullptr);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(nolt_close(other), 0);
    EXPECT_EQ(nolt_getsockstatus(other), NOLT_STATUS_NONEXIST);
    EXPECT_EQ(conn->id, static_cast<uint32_t>(other));
    // The reference left is the test's own, as the close gave up the table's. The put below drops
    // the last one, so conn must not be touched after it.
    EXPECT_EQ(conn->use_count, 1);
    nolt_connection_put(conn);
}

TEST_F(NoltFlat, LookupTreatsBrokenAndClosedConnectionsAsGone) {
    start();
    int fd = nolt_socket(2, 2, 0);
    int err = 0;
    nolt_connection_t *conn = nolt_united_lookup(fd, &err, nullptr);
    ASSERT_NE(conn, nullptr);
    sockaddr_in addr{};
    nolttest::LogCollector log;
    for (int state : {NOLT_STATUS_BROKEN, NOLT_STATUS_CLOSED}) {
        // The state is forced by hand, while the reference from the lookup keeps the record in
        // memory.
        conn->state = state;
        EXPECT_EQ(nolt_getsockstatus(fd), state);
        // The code is built from the state: broken is state 5 and gives -2006, closed is 7 and
        // gives -2008. The status call above still reports the real state.
        EXPECT_EQ(nolt_send(fd, "x", 1, 0), -(2001 + state));
        EXPECT_EQ(nolt_bind(fd, reinterpret_cast<sockaddr *>(&addr), 16), -(2001 + state));
    }
    EXPECT_EQ(log.countExact(1, " nolt not found conn " + std::to_string(fd) + "\n"), 2u);  // bind logs, send not
    conn->state = NOLT_STATUS_INIT;
    nolt_connection_put(conn);
    // conn is still valid after the put because the socket was never closed and the table holds
    // its own reference. Adding an id twice is refused and leaves the first entry in place.
    EXPECT_EQ(nolt_united_conn_add(fd, conn), -2011);
    EXPECT_TRUE(log.has(1, " conn id " + std::to_string(fd) + " has already in table\n"));
}

TEST_F(NoltFlat, CallsOnAKnownSocketReachTheirConnection) {
    start();
    int fd = nolt_socket(2, 2, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    auto *sa = reinterpret_cast<sockaddr *>(&addr);
    nolttest::LogCollector log;
    // Only bind and connect create engines: listen and accept find none.
    EXPECT_EQ(nolt_listen(fd, 0), -1004);
    EXPECT_EQ(nolt_accept(fd, nullptr, nullptr), -1004);
    EXPECT_EQ(log.countExact(1, " nolt not found engine " + std::to_string(fd) + "\n"), 2u);
    // No socket has this id, so the connection lookup fails before an engine is looked for: -2010
    // instead of the -1004 above.
    EXPECT_EQ(nolt_listen(fd + 1000, 1), -2010);
    EXPECT_TRUE(log.has(1, " nolt not found conn " + std::to_string(fd + 1000) + "\n"));
    EXPECT_EQ(nolt_tlog_info(fd, 0, "x", 1), -1004);
    // Bind creates the engine; an opened socket refuses to send.
    EXPECT_EQ(nolt_bind(fd, sa, 16), 0);
    EXPECT_EQ(nolt_getsockstatus(fd), NOLT_STATUS_OPENED);
    EXPECT_EQ(nolt_send(fd, "x", 1, 0), -2002);
    // Checks behind the start test.
    EXPECT_EQ(nolt_getsockname(-1, sa, &fd), -1003);
    EXPECT_EQ(nolt_bind_udp(fd, 0), -1003);
    EXPECT_TRUE(log.has(1, " nolt_united_bind_udp param error, noltfd:"));
    // 0x10000 is 65536, one more than the largest port that fits 16 bits.
    EXPECT_EQ(nolt_zero_rtt_connect_host(fd, "127.0.0.1", 0x10000, nullptr, 0, 0), -1003);
    EXPECT_EQ(nolt_zero_rtt_connect(fd, sa, 16, nullptr, 65537, 0), -1003);
    EXPECT_EQ(nolt_link_migration(fd, 0, sa, 16), -1003);
    EXPECT_EQ(nolt_setsockopt(fd, 0, 1, "x", 0), -1003);
    EXPECT_TRUE(log.has(1, " nolt_united_getsockopt param error noltfd:"));
    // Passes its checks; the start fails (nothing can be sent to port 0) and its code comes back.
    EXPECT_EQ(nolt_zero_rtt_connect_block(fd, sa, 16, nullptr, 0, 0, 10), -1);
    EXPECT_EQ(nolt_zero_rtt_connect_block(fd, sa, 16, nullptr, 0, 1, 10), -1003);
    EXPECT_EQ(nolt_epoll_add(1, fd, 2), -3001);
    EXPECT_EQ(nolt_epoll_clear(1, fd, NOLT_EPOLL_OUT), -1);
}

TEST_F(NoltFlat, RandomStaysInItsRange) {
    start();
    // Both ends belong to the range, so a span of one value leaves a single possible answer.
    EXPECT_EQ(nolt_random(5, 5), 5u);
    for (int i = 0; i < 200; ++i) {
        unsigned r = nolt_random(10, 20);
        EXPECT_TRUE(r >= 10 && r <= 20) << r;
    }
    nolt_random(0, 0xFFFFFFFF);  // a span of 2^32: any value
    // Only has to return; the result is not checked. For this call and the one above, max - min +
    // 1 is 0 in 32-bit arithmetic, and a plain modulo by that span would divide by zero.
    nolt_random(7, 6);
    // The fallback source has to keep to the range as well. The narrow span of two values makes a
    // result that is off by one show up.
    nolt_random_force_failure(true);
    unsigned r = nolt_random(100, 101);
    EXPECT_TRUE(r == 100 || r == 101);
    nolt_random_force_failure(false);
}

}  // namespace
