// The generic containers: red-black tree, idmap, string map, timing wheel,
// MD5 and the random source.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "NoltLogCollector.h"
#include "common/generic/nolt_alloc.h"
#include "common/generic/nolt_idmap.h"
#include "common/generic/nolt_md5.h"
#include "common/generic/nolt_random.h"
#include "common/generic/nolt_rbtree.h"
#include "common/generic/nolt_strmap.h"
#include "common/generic/nolt_timer.h"
#include "core/nolt_profile.h"

namespace {

// ---- red-black tree: invariants under random inserts and erases ----

struct IntNode {
    // The links must stay the first member: the comparator and the tree walk cast a node pointer
    // straight to IntNode, which holds only while both share one address.
    nolt_rbnode_t links;
    int key;
};

int cmpInt(const nolt_rbnode_t *a, const nolt_rbnode_t *b, void *) {
    int ka = reinterpret_cast<const IntNode *>(a)->key, kb = reinterpret_cast<const IntNode *>(b)->key;
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Black height of the subtree, or -1 when an invariant is broken.
int blackHeight(const nolt_rbtree_t &t, const nolt_rbnode_t *n) {
    // The sentinel stands for a missing child and counts as one black level, so a red leaf has
    // height 1 and a black leaf height 2. That keeps -1 free to mean a broken subtree.
    if (n == &t.sentinel) return 1;
    if (n->colour == NOLT_RB_RED && (n->left->colour == NOLT_RB_RED || n->right->colour == NOLT_RB_RED)) return -1;
    // The parent link is checked for real children only, because the one sentinel is shared by
    // many nodes and its parent cannot match them all.
    if (n->left != &t.sentinel && n->left->parent != n) return -1;
    if (n->right != &t.sentinel && n->right->parent != n) return -1;
    int l = blackHeight(t, n->left), r = blackHeight(t, n->right);
    // The signs are tested apart from the comparison: two broken subtrees both return -1 and would
    // otherwise pass as equal heights.
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (n->colour == NOLT_RB_BLACK ? 1 : 0);
}

TEST(NoltRbTree, KeepsItsInvariantsAndOrderUnderRandomChanges) {
    nolt_rbtree_t tree;
    nolt_rbtree_init(&tree, cmpInt, nullptr);
    // The tree links the nodes in place, so this vector must not grow or move while any of them is
    // inserted.
    std::vector<IntNode> nodes(2000);
    std::set<int> present;
    // The fixed seed repeats the same sequence of changes on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 20000; ++round) {
        int key = static_cast<int>(rng() % nodes.size());
        // The key is also the index of its node, so one key has one node, and the set decides
        // whether this round inserts or erases it.
        IntNode &n = nodes[key];
        if (present.count(key)) {
            nolt_rbtree_erase(&tree, &n.links);
            present.erase(key);
        } else {
            n.key = key;
            ASSERT_EQ(nolt_rbtree_insert(&tree, &n.links), 0);
            present.insert(key);
        }
        // The check visits the whole tree, so it runs in one round out of 500, which makes 40
        // checks over the 20000 rounds.
        if (round % 500 == 0) {
            ASSERT_EQ(tree.root->colour, NOLT_RB_BLACK);
            ASSERT_GT(blackHeight(tree, tree.root), 0);
        }
    }
    ASSERT_EQ(tree.count, present.size());
    std::vector<int> walked;
    for (nolt_rbnode_t *p = nolt_rbtree_min(&tree); p != nullptr; p = nolt_rbtree_next(&tree, p)) {
        walked.push_back(reinterpret_cast<IntNode *>(p)->key);
    }
    // std::set iterates in ascending order, so this one comparison proves both the content and the
    // order of the walk.
    EXPECT_EQ(walked, std::vector<int>(present.begin(), present.end()));
    // The duplicate has its own node on the stack with a key already in the tree. A refused insert
    // must leave the tree and its count as they were.
    IntNode dup{{}, *present.begin()};
    EXPECT_EQ(nolt_rbtree_insert(&tree, &dup.links), -1);
    EXPECT_EQ(tree.count, present.size());
}

// ---- idmap ----

TEST(NoltIdmap, IteratesFromTheLargestKeyAndRefusesDuplicates) {
    for (int locked : {0, 1}) {
        nolt_idmap_t *map = nolt_idmap_init(locked);
        ASSERT_NE(map, nullptr);
        int a = 1, b = 2, c = 3;
        ASSERT_EQ(nolt_idmap_insert(map, 5, &a), 0);
        // This key would be negative as a signed number and has the low 32 bits of key 1. A signed
        // comparison would sort it last, and one cut to 32 bits would refuse the next insert as a
        // duplicate.
        ASSERT_EQ(nolt_idmap_insert(map, 0xFFFFFFFF00000001ull, &b), 0);  // unsigned order
        ASSERT_EQ(nolt_idmap_insert(map, 1, &c), 0);
        EXPECT_EQ(nolt_idmap_insert(map, 5, &c), -1);
        EXPECT_EQ(nolt_idmap_find(map, 5)->value, &a);  // the old value stays
        std::vector<uint64_t> keys;
        for (nolt_idmap_node_t *n = nolt_idmap_first(map); n != nullptr; n = nolt_idmap_next(map, n)) {
            keys.push_back(n->key);
        }
        EXPECT_EQ(keys, (std::vector<uint64_t>{0xFFFFFFFF00000001ull, 5, 1}));
        nolt_idmap_erase(map, 5);
        EXPECT_EQ(nolt_idmap_find(map, 5), nullptr);
        EXPECT_EQ(nolt_idmap_count(map), 2u);
        nolt_idmap_destroy(map, nullptr);
    }
    nolt_idmap_destroy(nullptr, nullptr);
}

TEST(NoltIdmap, FindCallEraseIfClearAndNumbers) {
    nolt_idmap_t *map = nolt_idmap_init(1);
    // The map keeps the addresses of these elements, so the vector gets its full size before the
    // first insert.
    std::vector<int> values(10);
    for (int i = 0; i < 10; ++i) {
        values[i] = i;
        ASSERT_EQ(nolt_idmap_insert(map, static_cast<uint64_t>(i), &values[i]), 0);
    }
    int seen = -1;
    // The callback copies the value it is given into seen, so 4 shows that it ran, and ran on the
    // right entry. The -1 set before cannot come from any stored value.
    nolt_idmap_node_t *node = nolt_idmap_find_call(
        map, 4, [](void *value, void *arg) { *static_cast<int *>(arg) = *static_cast<int *>(value); }, &seen);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(seen, 4);
    EXPECT_EQ(nolt_idmap_find_call(map, 42, nullptr, nullptr), nullptr);

    // A non-zero result erases the entry: 1, 3, 5, 7 and 9 go, while 0, 2, 4, 6 and 8 stay.
    nolt_idmap_erase_if(map, [](void *value) { return *static_cast<int *>(value) % 2; });
    EXPECT_EQ(nolt_idmap_count(map), 5u);
    EXPECT_EQ(nolt_idmap_find(map, 3), nullptr);
    EXPECT_NE(nolt_idmap_find(map, 2), nullptr);

    // A number is stored in spare and leaves value null, so a callback that reads through value,
    // like the one above, must not meet such an entry. The number needs 40 bits, which would
    // expose a cut to 32.
    ASSERT_EQ(nolt_idmap_insert_u64(map, 100, 0xABCDEF0123ull), 0);
    nolt_idmap_node_t *number = nolt_idmap_find(map, 100);
    EXPECT_EQ(number->value, nullptr);
    EXPECT_EQ(number->spare, 0xABCDEF0123ull);

    // A lambda without captures converts to a plain function pointer, and a static can be used
    // without a capture. It is set to zero in a separate statement because a static initializer
    // runs only once, even if the test is repeated in one process.
    static int cleared;
    cleared = 0;
    nolt_idmap_clear(map, [](void *) { ++cleared; });
    // The five even values and the number entry make six: the callback runs for an entry with a
    // null value too.
    EXPECT_EQ(cleared, 6);
    EXPECT_EQ(nolt_idmap_first(map), nullptr);
    nolt_idmap_destroy(map, nullptr);
}

// ---- string map ----

TEST(NoltStrmap, KeepsAscendingOrderAndRefusesDuplicates) {
    nolt_strmap_config_t config = {nolt_map_alloc_adapter, nolt_map_free_adapter, nullptr, nullptr, nolt_strmap_cmp64};
    nolt_strmap_t *map = nolt_strmap_init(&config);
    ASSERT_NE(map, nullptr);
    int one = 1, two = 2;
    // The keys go in out of order, so a walk in insertion order would not match the sorted list
    // expected below.
    const char *keys[] = {"link-b", "link-a", "link-c"};
    for (const char *k : keys) ASSERT_EQ(nolt_strmap_insert(map, k, &one), 0);
    EXPECT_EQ(nolt_strmap_insert(map, "link-a", &two), -1);
    EXPECT_EQ(nolt_strmap_find(map, "link-a")->value, &one);
    std::vector<std::string> order;
    for (nolt_strmap_node_t *n = nolt_strmap_first(map); n != nullptr; n = nolt_strmap_next(map, n)) {
        order.push_back(n->key);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"link-a", "link-b", "link-c"}));
    // Erase takes the node and not the key, so the lookup comes first.
    nolt_strmap_erase(map, nolt_strmap_find(map, "link-b"));
    EXPECT_EQ(nolt_strmap_find(map, "link-b"), nullptr);
    EXPECT_EQ(nolt_strmap_count(map), 2u);
    nolt_strmap_destroy(map);
}

// ---- timing wheel ----

struct Fired {
    int count = 0;
    uint64_t at = 0;
};

struct NoltTimerWheel : ::testing::Test {
    nolt_timer_t *wheel = nullptr;
    uint64_t now = 0;
    void SetUp() override { wheel = nolt_timer_init(); }
    void TearDown() override { nolt_timer_free(wheel); }
    void tickTo(uint64_t t) {
        // The clock is set before the tick because the callbacks read it through a pointer to
        // record when they fired.
        now = t;
        nolt_timer_tick(wheel, now);
    }
};

struct TimerCase {
    nolt_timer_node_t node;
    uint64_t due;
    size_t armedBeforeTick;  // index of the first tick after arming
    Fired fired;
    uint64_t *clock;
};

void recordFire(nolt_timer_node_t *, void *data) {
    auto *c = static_cast<TimerCase *>(data);
    c->fired.count++;
    c->fired.at = *c->clock;
}

// Thousands of timers at the wheel boundaries (and past, and far beyond the
// top wheel), armed from many starting times and ticked with irregular
// steps: each fires exactly once, at the first tick at or after its due time.
TEST_F(NoltTimerWheel, EveryTimerFiresOnceAtTheFirstTickAtOrAfterItsDueTime) {
    // Most leads sit just below, at and above powers of 64: 64, 4096, 262144 and 0x1000000. The
    // negative ones are already past due, and the last is more than seven times 0x1000000.
    const int64_t leads[] = {0, -1, -5000, 1, 2, 63, 64, 65, 4095, 4096, 4097, 262143, 262144, 262145,
                             0xFFFFFF, 0x1000000, 0x1000001, 0x3000000, 0x7654321};
    std::mt19937_64 rng(11);
    std::vector<uint64_t> ticks;
    auto tick = [&](uint64_t t) {
        tickTo(t);
        ticks.push_back(t);
    };
    tick(0x123456789ull);
    std::vector<TimerCase> cases;
    // The wheel holds pointers into these elements, both the node and the callback data. Room for
    // all 3800 cases (200 batches of 19 leads) is reserved first, since a reallocation would leave
    // the armed timers dangling.
    cases.reserve(200 * (sizeof(leads) / sizeof(leads[0])));
    uint64_t end = now;
    for (int batch = 0; batch < 200; ++batch) {
        for (int64_t lead : leads) {
            cases.push_back({});
            TimerCase &c = cases.back();
            c.clock = &now;
            // The lead may be negative, so the sum is done in signed arithmetic. The random 0 to 2
            // shifts the due time around the boundary: lead 63 gives 63, 64 or 65.
            c.due = static_cast<uint64_t>(static_cast<int64_t>(now) + lead + static_cast<int64_t>(rng() % 3));
            c.armedBeforeTick = ticks.size();
            nolt_timer_node_init(&c.node, recordFire, &c);
            nolt_timer_add(wheel, &c.node, c.due);
            // The latest due time bounds the final loop, which ticks until the clock has passed
            // it, so no timer is left without a tick at or after its due time.
            end = std::max(end, c.due);
        }
        tick(now + 1 + rng() % 300);
    }
    while (now <= end) tick(now + ((rng() % 4 == 0) ? 10000 : 1 + rng() % 70000));
    for (const TimerCase &c : cases) {
        ASSERT_EQ(c.fired.count, 1) << "due " << c.due;
        // The search starts at the first tick after arming. A timer armed 5000 past its due time
        // would otherwise match an older tick, at which it was not yet on the wheel.
        auto first = std::find_if(ticks.begin() + static_cast<long>(c.armedBeforeTick), ticks.end(),
                                  [&](uint64_t t) { return t >= c.due; });
        ASSERT_NE(first, ticks.end());
        EXPECT_EQ(c.fired.at, *first) << "due " << c.due;
    }
}

TEST_F(NoltTimerWheel, PastAndZeroLeadTimersRunInTheNextTick) {
    tickTo(50000);
    TimerCase past{}, zero{};
    past.clock = zero.clock = &now;
    nolt_timer_node_init(&past.node, recordFire, &past);
    nolt_timer_node_init(&zero.node, recordFire, &zero);
    nolt_timer_add(wheel, &past.node, 10);
    nolt_timer_add(wheel, &zero.node, now);
    // The time has not moved since the last tick, yet the tick must still run what was added in
    // between.
    tickTo(now);
    EXPECT_EQ(past.fired.count, 1);
    EXPECT_EQ(zero.fired.count, 1);
}

TEST_F(NoltTimerWheel, RearmMovesAndDoubleDisarmDoesNothing) {
    tickTo(1000);
    TimerCase c{};
    c.clock = &now;
    nolt_timer_node_init(&c.node, recordFire, &c);
    nolt_timer_add(wheel, &c.node, 1100);
    // Adding an armed node moves it. The tick at 200000 is past the first due time of 1100, so any
    // firing there would mean the old entry survived.
    nolt_timer_add(wheel, &c.node, 300000);  // re-armed further out
    tickTo(200000);
    EXPECT_EQ(c.fired.count, 0);
    tickTo(300000);
    EXPECT_EQ(c.fired.count, 1);

    // A node that has fired can be armed again without another init.
    nolt_timer_add(wheel, &c.node, 400000);
    nolt_timer_del(wheel, &c.node);
    nolt_timer_del(wheel, &c.node);
    EXPECT_EQ(c.node.list, nullptr);
    // The OR is zero only if all four words are zero, so the disarm left no slot marked as
    // pending.
    EXPECT_EQ(wheel->pending[0] | wheel->pending[1] | wheel->pending[2] | wheel->pending[3], 0u);
    tickTo(500000);
    EXPECT_EQ(c.fired.count, 1);
}

struct SelfRearm {
    nolt_timer_node_t node;
    nolt_timer_t *wheel;
    uint64_t *now;
    int runs = 0;
    nolt_timer_node_t other;
    int otherRuns = 0;
};

// A callback that re-arms itself at now runs again in the same tick, and
// may arm another node on the same wheel (the lock is not held).
TEST_F(NoltTimerWheel, CallbackRearmingItselfAtNowRunsAgainInTheSameTick) {
    tickTo(1000);
    SelfRearm s{};
    s.wheel = wheel;
    s.now = &now;
    nolt_timer_node_init(&s.other, [](nolt_timer_node_t *, void *d) { static_cast<SelfRearm *>(d)->otherRuns++; }, &s);
    nolt_timer_node_init(
        &s.node,
        [](nolt_timer_node_t *node, void *d) {
            auto *self = static_cast<SelfRearm *>(d);
            // Only the first run re-arms. A callback that did so at now on each run would keep the
            // same tick busy without end.
            if (++self->runs == 1) {
                nolt_timer_add(self->wheel, node, *self->now);
                nolt_timer_add(self->wheel, &self->other, *self->now + 5000);
            }
        },
        &s);
    nolt_timer_add(wheel, &s.node, 1500);
    // The timer is due at 1500 but runs at 2000, so the callback re-arms its own node for 2000 and
    // the other for 7000. That gives two runs in this tick and none yet for the other node.
    tickTo(2000);
    EXPECT_EQ(s.runs, 2);
    EXPECT_EQ(s.otherRuns, 0);
    tickTo(7000);
    EXPECT_EQ(s.otherRuns, 1);
}

// ---- MD5 ----

std::string hex(const uint8_t *d, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string md5Chunked(const std::string &text, size_t chunk) {
    nolt_md5_t ctx;
    nolt_md5_init(&ctx);
    for (size_t i = 0; i < text.size(); i += chunk) {
        // The last piece is cut to what remains: 80 characters in chunks of 63 become 63 and 17.
        nolt_md5_update(&ctx, text.data() + i, static_cast<int>(std::min(chunk, text.size() - i)));
    }
    uint8_t out[16];
    nolt_md5_final(&ctx, out);
    return hex(out, 16);
}

TEST(NoltMd5, MatchesTheReferenceSuiteInOnePieceAndInChunks) {
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &entry : suite) {
        // A chunk one longer than the text passes it in a single update.
        EXPECT_EQ(md5Chunked(entry.first, entry.first.size() + 1), entry.second) << entry.first;
        // MD5 works on 64-byte blocks, so 63, 64 and 65 end an update just before, on and just
        // after a block boundary. Only the 80-character text is long enough to show it.
        for (size_t chunk : {1, 3, 63, 64, 65}) EXPECT_EQ(md5Chunked(entry.first, chunk), entry.second);
    }
    nolt_md5_t ctx;
    nolt_md5_init(&ctx);
    // A zero or negative length must add nothing, so the digest is that of the empty message.
    nolt_md5_update(&ctx, "ignored", 0);
    nolt_md5_update(&ctx, "ignored", -4);
    uint8_t out[16];
    nolt_md5_final(&ctx, out);
    EXPECT_EQ(hex(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

// ---- random source and allocator hooks ----

TEST(NoltRandom, FillsFromTheKernelAndFallsBackWhenItFails) {
    nolttest::LogCollector log;
    nolt_random_t *source = nolt_random_generator_init();
    ASSERT_NE(source, nullptr);
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(nolt_get_random(source, a, sizeof(a)), 0);
    ASSERT_EQ(nolt_get_random(source, b, sizeof(b)), 0);
    // Two draws of 32 random bytes are equal with a chance of 2^-256, so a match means the buffers
    // were not filled with fresh data.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);

    // The failure stays on until it is switched off below. Only EXPECT checks stand in between,
    // because a failing ASSERT would return early and leave it on for later tests in the process.
    nolt_random_force_failure(true);
    EXPECT_EQ(nolt_get_random(source, a, sizeof(a)), -1);
    EXPECT_EQ(log.has(1, " --- internal_strerror_assert --- nolt_get_random result \n"),
              nolt_profile()->logs_random_failure);
    // The fallback value cannot be predicted, so it is dropped and only the log line is checked.
    nolt_random_u32(source);
    EXPECT_TRUE(log.has(2, " nolt_random_fallback use local "));
    nolt_random_force_failure(false);
    nolt_random_free(source);
}

TEST(NoltAllocHooks, RefusesATableWithoutItsFunctions) {
    nolt_alloc_hooks_t saved;
    nolt_alloc_get_hooks(&saved);
    EXPECT_EQ(nolt_alloc_set_hooks(nullptr), -1);
    nolt_alloc_hooks_t partial = saved;
    partial.free_fn = nullptr;
    EXPECT_EQ(nolt_alloc_set_hooks(&partial), -1);
    // Setting the saved table both shows that a complete one is accepted and leaves the hooks as
    // the test found them.
    EXPECT_EQ(nolt_alloc_set_hooks(&saved), 0);
}

}  // namespace
