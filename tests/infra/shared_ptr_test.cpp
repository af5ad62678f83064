/*
 * Checks how SharedPtr counts its owners, disposes of the object, casts and stops on misuse. The
 * objects add to a counter in their destructor, so a missed disposal leaves it too low and a
 * repeated one too high. Each counter is declared before the pointers and outlives them, and inner
 * blocks end the pointers before the final count is read.
 */
#include "Memory/SharedPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using Vornex::Memory::SharedPtr;

namespace {

struct Tracked {
    explicit Tracked(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    // Virtual, so that a child is destroyed properly through a base pointer and
    // dynamic_pointer_cast has a polymorphic type to work on.
    virtual ~Tracked() { ++*m_destroyed; }
    std::atomic<int>* m_destroyed;
};

struct TrackedChild : Tracked {
    using Tracked::Tracked;
    int value = 42;
};

// Records each disposal instead of deleting.
struct RecordingDeleter {
    // A pointer, so that copies of the deleter all write to the one list the test reads.
    std::vector<void*>* disposed;
    void operator()(Tracked* p) const { disposed->push_back(p); }
};

}  // namespace

TEST(SharedPtr, CountsCopiesAndDisposesOnceAtTheLast) {
    std::atomic<int> destroyed{0};
    {
        SharedPtr<Tracked> a(new Tracked(&destroyed));
        EXPECT_EQ(a.use_count(), 1);
        SharedPtr<Tracked> b(a);
        SharedPtr<Tracked> c;
        c = b;
        EXPECT_EQ(a.use_count(), 3);
        b = a;  // shares the counter already: unchanged
        EXPECT_EQ(a.use_count(), 3);
        c.reset();
        EXPECT_EQ(a.use_count(), 2);
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(SharedPtr, AssignmentReleasesTheOldObject) {
    std::atomic<int> destroyed{0};
    SharedPtr<Tracked> a(new Tracked(&destroyed));
    SharedPtr<Tracked> b(new Tracked(&destroyed));
    Tracked* second = b.get();
    // Drops the last hold on the first object, which is destroyed here, and makes a second owner
    // of the other.
    a = b;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(a.get(), second);
    EXPECT_EQ(b.use_count(), 2);
    a.swap(b);
    EXPECT_EQ(b.use_count(), 2);
}

TEST(SharedPtr, DeleterReplacesDeleteAndCanBeQueried) {
    std::atomic<int> destroyed{0};
    std::vector<void*> disposed;
    // Lives on the stack, so a plain delete by the pointer would be an error; the deleter only
    // notes the address.
    Tracked object(&destroyed);
    {
        SharedPtr<Tracked> a(&object, RecordingDeleter{&disposed});
        SharedPtr<Tracked> b = a;
        ASSERT_NE(a.getDeleter<RecordingDeleter>(), nullptr);
        EXPECT_EQ(a.getDeleter<RecordingDeleter>()->disposed, &disposed);
        // Asking for another type than the stored deleter's gives null, as does asking a pointer
        // made without one.
        EXPECT_EQ(a.getDeleter<int>(), nullptr);
        EXPECT_EQ(SharedPtr<Tracked>(new Tracked(&destroyed)).getDeleter<RecordingDeleter>(), nullptr);
        EXPECT_EQ(destroyed, 1);  // the temporary above
    }
    ASSERT_EQ(disposed.size(), 1u);
    EXPECT_EQ(disposed[0], &object);
    EXPECT_EQ(destroyed, 1) << "a deleter-held object is never deleted by the pointer";
}

TEST(SharedPtr, DerivedToBaseAndCastsShareOneCounter) {
    std::atomic<int> destroyed{0};
    {
        SharedPtr<TrackedChild> child(new TrackedChild(&destroyed));
        SharedPtr<Tracked> base = child;
        EXPECT_EQ(child.use_count(), 2);
        SharedPtr<TrackedChild> back = Vornex::Memory::dynamic_pointer_cast<TrackedChild>(base);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->value, 42);
        EXPECT_EQ(child.use_count(), 3);
        EXPECT_TRUE(back == child);

        SharedPtr<Tracked> plain(new Tracked(&destroyed));
        // A failed cast gives an empty pointer and leaves the count of its source at 1.
        EXPECT_FALSE(Vornex::Memory::dynamic_pointer_cast<TrackedChild>(plain));
        EXPECT_EQ(plain.use_count(), 1);
        // Leaves base as the last owner, so the child object is destroyed through the base type;
        // with plain that makes two.
        child.reset();
        back.reset();
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(SharedPtr, ConcurrentCopiesAndReleasesDisposeExactlyOnce) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> destroyed{0};
        std::atomic<bool> go{false};
        {
            SharedPtr<Tracked> source(new Tracked(&destroyed));
            std::vector<std::thread> threads;
            // The copies are captured by value before go is set, so the object stays alive when
            // source lets go.
            for (int t = 0; t < 4; ++t)
                threads.emplace_back([source, &go] {  // each thread owns a copy
                    while (!go) std::this_thread::yield();
                    for (int i = 0; i < 2000; ++i) {
                        SharedPtr<Tracked> local(source);
                        SharedPtr<Tracked> other;
                        other = local;
                    }
                });
            go = true;
            source.reset();  // the last release happens on one of the threads
            for (auto& t : threads) t.join();
        }
        ASSERT_EQ(destroyed, 1) << "round " << round;
    }
}

TEST(SharedPtrDeathTest, MisuseStopsTheProcess) {
    std::atomic<int> destroyed{0};
    SharedPtr<Tracked> held(new Tracked(&destroyed));
    // Taking over the pointer already held would start a second count for one object. The child
    // process dies, while held stays intact here.
    EXPECT_DEATH(held.reset(held.get()), R"(assertion \(p == 0 \|\| p != px\))");
    SharedPtr<Tracked> empty;
    EXPECT_DEATH((void)empty->m_destroyed, R"(assertion \(px != 0\))");
    // Null passes the same assertion and releases the object, which brings the counter to 1.
    held.reset(nullptr);
    EXPECT_FALSE(held);
    EXPECT_TRUE(held == nullptr);
    EXPECT_EQ(destroyed, 1);
}
