// CPacket and the packet allocator: capacity rules, appending, shared
// buffers freed once, and allocation failures.

#include "Memory/Packet.h"
#include "Memory/PacketManager.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace Vornex::Memory;

namespace {

// Hooks that count calls and remember the last block handed out.
struct CountingHooks {
    static std::atomic<int> mallocs, frees, copies;
    static std::atomic<void*> lastBlock, lastFreed;

    static void* countMalloc(size_t n) {
        ++mallocs;
        lastBlock = std::malloc(n);
        return lastBlock;
    }
    static void countFree(void* p) {
        ++frees;
        lastFreed = p;
        std::free(p);
    }
    static void* countMemcpy(void* d, const void* s, size_t n) {
        ++copies;
        return std::memcpy(d, s, n);
    }
    static void* failMalloc(size_t) {
        ++mallocs;
        return nullptr;
    }

    static void install(void* (*allocate)(size_t)) {
        mallocs = frees = copies = 0;
        lastBlock = lastFreed = nullptr;
        PacketHooks hooks;
        hooks.malloc.setFunction(allocate);
        hooks.free.setFunction(&countFree);
        hooks.memcpy.setFunction(&countMemcpy);
        setPacketHooks(hooks);
    }
};
std::atomic<int> CountingHooks::mallocs, CountingHooks::frees, CountingHooks::copies;
std::atomic<void*> CountingHooks::lastBlock, CountingHooks::lastFreed;

class PacketTest : public ::testing::Test {
protected:
    void SetUp() override { CountingHooks::install(&CountingHooks::countMalloc); }
    void TearDown() override {
        resetPacketHooks();
        setMemoryErrorNotify(MemoryErrorDelegate());
    }
};

// The data area is the size rounded up to the alignment (4); the extension
// never takes from it.
TEST_F(PacketTest, CapacityIsSizeRoundedToTheAlignment) {
    struct Case {
        size_t size, ext, capacity;
    };
    const Case cases[] = {{12, 0, 12}, {5, 0, 8}, {0, 0, 0}, {1, 3, 4}, {13, 7, 16}, {1000, 1, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size << " ext " << c.ext);
        CPacket packet(c.size, c.ext);
        ASSERT_TRUE(packet.valid());
        EXPECT_EQ(c.size, packet.size());
        // Filling the whole data area must leave the header intact: the
        // copy and the releases below read it.
        std::memset(packet.getBuffer(), 0xFF, c.capacity);
        EXPECT_TRUE(packet.resize(c.capacity));
        EXPECT_FALSE(packet.resize(c.capacity + 1));
        EXPECT_EQ(c.capacity, packet.size());
        CPacket copy(packet);
        EXPECT_EQ(packet.getBuffer(), copy.getBuffer());
    }
    // One block per packet, given back once each.
    EXPECT_EQ(int(sizeof cases / sizeof cases[0]), CountingHooks::mallocs.load());
    EXPECT_EQ(CountingHooks::mallocs.load(), CountingHooks::frees.load());
}

TEST_F(PacketTest, PutDataAppendsUpToTheCapacity) {
    CPacket packet(12, 0);
    EXPECT_EQ(12u, packet.size());  // a new buffer is "full" until resized
    EXPECT_EQ(0u, packet.putData("x", 1));
    ASSERT_TRUE(packet.resize(0));
    EXPECT_EQ(12u, packet.putData("0123456789ab", 12));
    EXPECT_EQ(0u, packet.putData("c", 1));
    EXPECT_EQ(0, std::memcmp(packet.getBuffer(), "0123456789ab", 12));

    ASSERT_TRUE(packet.resize(8));
    EXPECT_EQ(4u, packet.putData("WXYZ++", 6));  // only the free room is taken
    EXPECT_EQ(12u, packet.size());
    EXPECT_EQ(0, std::memcmp(packet.getBuffer(), "01234567WXYZ", 12));
    EXPECT_EQ(0u, packet.putData(nullptr, 0));
    EXPECT_GE(CountingHooks::copies.load(), 2);  // through the memcpy hook
}

TEST_F(PacketTest, CopiesShareOneBufferFreedByTheLastCopy) {
    void* block;
    {
        CPacket first(32, 0);
        block = CountingHooks::lastBlock;
        CPacket second(first);
        CPacket third;
        third = second;
        third = first;  // the same buffer: count unchanged
        second = second;
        first.reset();
        second = CPacket();
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(0, CountingHooks::frees.load());
        EXPECT_EQ(block, static_cast<void*>(third.getBuffer()));
    }
    EXPECT_EQ(1, CountingHooks::mallocs.load());
    EXPECT_EQ(1, CountingHooks::frees.load());
    EXPECT_EQ(block, CountingHooks::lastFreed.load());
}

TEST_F(PacketTest, CopiesReleasedOnManyThreadsFreeOnce) {
    const int kThreads = 4, kRounds = 2000;
    for (int round = 0; round < 5; ++round) {
        CPacket packet(64, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([copy = packet]() mutable {
                for (int i = 0; i < kRounds; ++i) {
                    CPacket another(copy);
                    copy = another;
                }
            });
        }
        packet.reset();
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(round + 1, CountingHooks::frees.load());
    }
}

int g_notifiedCode = 0;
void onMemoryError(int code) { g_notifiedCode = code; }

TEST_F(PacketTest, FailedAllocationGivesAnEmptyHandleAWarningAndANotification) {
    testsupport::LogCapture log;
    CountingHooks::install(&CountingHooks::failMalloc);
    g_notifiedCode = 0;
    setMemoryErrorNotify(MemoryErrorDelegate::fromFunction(&onMemoryError));

    CPacket packet(16, 2);
    EXPECT_FALSE(packet.valid());
    EXPECT_TRUE(log.contains("PacketInternal::create(): NO enough, need size:16 ext:2"));
    EXPECT_EQ(0x1000000D, g_notifiedCode);

    // Every operation on the empty handle is harmless.
    EXPECT_EQ(0u, packet.size());
    EXPECT_EQ(nullptr, packet.getBuffer());
    EXPECT_FALSE(packet.resize(0));
    EXPECT_EQ(0u, packet.putData("abc", 3));
    CPacket copy(packet);
    EXPECT_FALSE(copy.valid());
    EXPECT_EQ(0, CountingHooks::frees.load());

    // A size that cannot be laid out fails the same way, without asking the hook.
    g_notifiedCode = 0;
    const int mallocsBefore = CountingHooks::mallocs;
    EXPECT_FALSE(CPacket(SIZE_MAX - 2, 0).valid());
    EXPECT_EQ(mallocsBefore, CountingHooks::mallocs.load());
    EXPECT_EQ(0x1000000D, g_notifiedCode);

    // Without a notification installed, a failure is only logged.
    setMemoryErrorNotify(MemoryErrorDelegate());
    g_notifiedCode = 0;
    EXPECT_FALSE(CPacket(8, 0).valid());
    EXPECT_EQ(0, g_notifiedCode);
}

TEST_F(PacketTest, DumpNodesReportsTheSystemPolicy) {
    testsupport::LogCapture log;
    CPacketManager::instance()->dumpNodes();
    EXPECT_TRUE(log.contains("CPacketManager dump: SYS Policy"));
}

} // namespace
