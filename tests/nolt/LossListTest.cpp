// The packet pool, the ACK window, the packet windows and the two loss lists.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "NoltCountingAlloc.h"
#include "NoltFakeClock.h"
#include "NoltLogCollector.h"
#include "core/nolt_ackwnd.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_pktwnd.h"
#include "core/nolt_rcvloss.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"

namespace {

using Range = std::vector<int32_t>;  // {first, last}

// Copies the list out through nolt_sndloss_get_ranges into a buffer with room for 64 pairs, so it
// suits the short fixed cases; the seeded test below uses a larger buffer of its own.
std::vector<Range> sndRanges(nolt_sndloss_t *list) {
    int32_t out[64][2];
    int n = nolt_sndloss_get_ranges(list, out, 64);
    std::vector<Range> r;
    for (int i = 0; i < n; ++i) r.push_back({out[i][0], out[i][1]});
    return r;
}

// Walks the node array by index from head along next until a negative index ends the chain. A node
// whose last is negative holds a single number, and is shown here as {first, first}, so a lone 10
// compares equal to {10, 10}.
std::vector<Range> rcvRanges(const nolt_rcvloss_t *list) {
    std::vector<Range> r;
    for (int i = list->head; i >= 0; i = list->nodes[i].next) {
        const nolt_rcvloss_node_t &n = list->nodes[i];
        r.push_back({n.first, n.last < 0 ? n.first : n.last});
    }
    return r;
}

// ---- receiver loss list ----

TEST(NoltRcvLoss, KnownVectors) {
    nolttest::LogCollector log;
    struct Step {
        char op;  // 'i' insert, 'r' remove
        int32_t a, b;
        int result;  // remove only
        std::vector<Range> after;
    };
    // Each inner vector is one scenario whose steps build on each other in the same list. A range
    // that directly follows a longer one is joined to it (10-12 then 13-15 gives 10-15), while one
    // that follows a single number stays a range of its own (10 then 11-12). Removing 11 from
    // 10-12 splits it into 10 and 12, and removing 12 again returns 0. The last scenario removes 0
    // from a range lying across the wrap.
    const std::vector<std::vector<Step>> cases = {
        {{'i', 10, 12, 0, {{10, 12}}}, {'i', 13, 15, 0, {{10, 15}}}},
        {{'i', 10, 10, 0, {{10, 10}}}, {'i', 11, 12, 0, {{10, 10}, {11, 12}}}},
        {{'i', 10, 15, 0, {{10, 15}}}, {'i', 14, 20, 0, {{10, 20}}}},
        {{'i', 10, 12, 0, {{10, 12}}}, {'r', 11, 0, 1, {{10, 10}, {12, 12}}}, {'r', 12, 0, 1, {{10, 10}}},
         {'r', 12, 0, 0, {{10, 10}}}, {'r', 10, 0, 1, {}}},
        {{'i', 10, 12, 0, {{10, 12}}}, {'i', 5, 5, 0, {{10, 12}}}},
        {{'i', 20, 22, 0, {{20, 22}}}, {'i', 30, 30, 0, {{20, 22}, {30, 30}}}, {'r', 20, 0, 1, {{21, 22}, {30, 30}}},
         {'r', 22, 0, 1, {{21, 21}, {30, 30}}}, {'r', 25, 0, 0, {{21, 21}, {30, 30}}}},
        {{'i', NOLT_SEQ_MAX - 1, 1, 0, {{NOLT_SEQ_MAX - 1, 1}}}, {'r', 0, 0, 1, {{NOLT_SEQ_MAX - 1, NOLT_SEQ_MAX}, {1, 1}}}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        nolt_rcvloss_t *list = nolt_rcvloss_init(64);
        ASSERT_NE(list, nullptr);
        for (const Step &s : cases[c]) {
            if (s.op == 'i') {
                nolt_rcvloss_insert(list, s.a, s.b);
            } else {
                EXPECT_EQ(nolt_rcvloss_remove(list, s.a), s.result) << "case " << c;
            }
            // The whole list is compared after every step, not just at the end, so a step that
            // damages the links shows up where it happens.
            EXPECT_EQ(rcvRanges(list), s.after) << "case " << c << " step " << s.op << s.a;
        }
        nolt_rcvloss_destroy(list);
    }
    // Both messages come from the scenarios above. With 12 as the largest number, 5 is wholly
    // behind it and is dropped; with 15 as the largest, 14-20 keeps its tail, starts again at 16
    // and so joins 10-15 into 10-20.
    EXPECT_TRUE(log.has(1, " insert(5, 5) to be inserted is too small max:12\n"));
    EXPECT_TRUE(log.has(2, " insert seqno1:14 too small, adjust to 16\n"));
}

TEST(NoltRcvLoss, RefusedRangesLeaveTheListAsItWas) {
    nolttest::LogCollector log;
    nolt_rcvloss_t *list = nolt_rcvloss_init(16);
    // This sets the head at 100, from which the capacity of 16 is measured. 120 is 20 away and is
    // refused; 115 is 15 away and is the last number that still fits.
    nolt_rcvloss_insert(list, 100, 103);
    nolt_rcvloss_insert(list, NOLT_SEQNO_NONE, 110);  // invalid
    nolt_rcvloss_insert(list, 120, 110);              // first after last
    nolt_rcvloss_insert(list, 110, 120);              // reaches past the capacity from the head
    // Starts near the head but ends more than a quarter of the number space
    // past it, where the distance from the head wraps negative.
    nolt_rcvloss_insert(list, 101 + 0x20000000, 101 + 0x50000000);
    EXPECT_EQ(rcvRanges(list), (std::vector<Range>{{100, 103}}));
    // A refused range must leave the largest number alone too. Had the refused 110-120 moved it to
    // 120, the later insert of 110-115 would count as already passed and be dropped.
    EXPECT_EQ(list->largest, 103);
    EXPECT_EQ(nolt_rcvloss_length(list), 4);
    nolt_rcvloss_insert(list, 110, 115);  // still fits
    EXPECT_EQ(rcvRanges(list), (std::vector<Range>{{100, 103}, {110, 115}}));
    nolt_rcvloss_destroy(list);
}

// A range starting at or before the largest number starts again just past
// it; where that wraps to 0, the ends of a range half the number space long
// read in the other order, and the range is refused as a whole.
TEST(NoltRcvLoss, ARangeWhoseMovedFirstPassesItsLastIsRefused) {
    nolttest::LogCollector log;
    struct Case {
        int32_t first, last;
        std::vector<Range> after;  // after {NOLT_SEQ_MAX, NOLT_SEQ_MAX}
    };
    // The largest number is NOLT_SEQ_MAX before each case, so a first at or before it moves to 0.
    // In the last row NOLT_SEQ_MAX - 1 to 5 therefore becomes 0 to 5.
    const std::vector<Case> cases = {
        {NOLT_SEQ_MAX, NOLT_SEQ_THRESHOLD, {{NOLT_SEQ_MAX, NOLT_SEQ_MAX}}},
        {NOLT_SEQ_MAX, NOLT_SEQ_THRESHOLD + 1, {{NOLT_SEQ_MAX, NOLT_SEQ_MAX}}},
        {NOLT_SEQ_MAX - 1, NOLT_SEQ_THRESHOLD, {{NOLT_SEQ_MAX, NOLT_SEQ_MAX}}},
        {NOLT_SEQ_MAX - 1, 5, {{NOLT_SEQ_MAX, NOLT_SEQ_MAX}, {0, 5}}},  // moved across the wrap, still in order
    };
    for (const Case &c : cases) {
        nolt_rcvloss_t *list = nolt_rcvloss_init(64);
        nolt_rcvloss_insert(list, NOLT_SEQ_MAX, NOLT_SEQ_MAX);
        nolt_rcvloss_insert(list, c.first, c.last);
        EXPECT_EQ(rcvRanges(list), c.after) << c.first << ", " << c.last;
        EXPECT_EQ(list->largest, c.after.back()[1]) << c.first << ", " << c.last;
        // The accepted ranges follow on without a gap, so the length is the distance from the
        // first number to the last, plus one: 5 is 6 past NOLT_SEQ_MAX, which gives 7, and a
        // refused case gives 0 + 1.
        EXPECT_EQ(nolt_rcvloss_length(list), nolt_seq_off(c.after.back()[1], NOLT_SEQ_MAX) + 1)
            << c.first << ", " << c.last;
        nolt_rcvloss_destroy(list);
    }
}

// The list as the receive path uses it: gaps inserted ascending after the
// largest number, holes filled anywhere.
TEST(NoltRcvLoss, MatchesASetModelOverSeededSteps) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        std::mt19937 rng(seed);
        const int capacity = 256;
        nolt_rcvloss_t *list = nolt_rcvloss_init(capacity);
        // The model keeps numbers that go on growing past NOLT_SEQ_MAX, so ordinary comparison
        // orders them correctly. They are wrapped just before they are handed to the list.
        std::set<int64_t> model;  // unwrapped numbers
        // Starting 1500 below the highest number puts the wrap within reach of the run.
        int64_t base = NOLT_SEQ_MAX - 1500, largest = base;
        auto wrap = [](int64_t v) { return static_cast<int32_t>(v & NOLT_SEQ_MAX); };
        for (int step = 0; step < 6000; ++step) {
            if (rng() % 3 == 0 || model.empty()) {
                // A new range starts 1 to 4 past the largest number and holds 1 to 6 numbers, so
                // it lies wholly ahead, as a gap seen on arrival does. Ranges that overlap the
                // largest number are left to the fixed cases above.
                int64_t first = largest + 1 + rng() % 4, last = first + rng() % 6;
                // What counts is the distance from the smallest missing number to the end of the
                // new range, not how many numbers are missing. With 1000 as the smallest and a
                // capacity of 256, a range ending at 1255 fits and one ending at 1256 is refused
                // whole.
                bool fits = model.empty() ? last - first < capacity : last - *model.begin() < capacity;
                nolt_rcvloss_insert(list, wrap(first), wrap(last));
                largest = last > largest && fits ? last : largest;
                if (fits) {
                    for (int64_t v = first; v <= last; ++v) model.insert(v);
                }
            } else {
                // The number is 0 to 11 past the smallest missing one, so it may fall in a hole or
                // beyond the end. The removal must then return 0 and change nothing.
                int64_t v = *model.begin() + static_cast<int64_t>(rng() % 12);
                int expected = model.erase(v) ? 1 : 0;
                ASSERT_EQ(nolt_rcvloss_remove(list, wrap(v)), expected) << "seed " << seed << " step " << step;
                // A number past the largest one moves the model's mark forward, so that later
                // ranges start beyond every number already asked for.
                if (v > largest) largest = v;
            }
            ASSERT_EQ(nolt_rcvloss_length(list), static_cast<int>(model.size()));
            ASSERT_EQ(nolt_rcvloss_first(list), model.empty() ? -1 : wrap(*model.begin()));
            if (step % 50 == 0) {
                std::set<int64_t> listed;
                int64_t prevEnd = -1;
                for (const Range &r : rcvRanges(list)) {
                    // Turns a wrapped number back into a growing one by its signed distance from
                    // the smallest number in the model. This works across the wrap because
                    // everything in the list lies within the capacity of that number.
                    int64_t f = *model.begin() + nolt_seq_off(r[0], wrap(*model.begin()));
                    int64_t l = f + nolt_seq_off(r[1], r[0]);
                    // The ranges must come in ascending order without overlap. Comparing the sets
                    // alone would miss that, since a set hides both order and duplicates.
                    ASSERT_GT(f, prevEnd);
                    for (int64_t v = f; v <= l; ++v) listed.insert(v);
                    prevEnd = l;
                }
                ASSERT_EQ(listed, model) << "seed " << seed << " step " << step;
            }
        }
        nolt_rcvloss_destroy(list);
    }
}

// ---- sender loss list ----

TEST(NoltSndLoss, KnownVectors) {
    nolttest::LogCollector log;
    nolt_sndloss_t *list = nolt_sndloss_init(64, "send_loss_list");
    // The insert returns how many numbers are new, not how long the range is: 3-7 adds 5, then 5-9
    // adds just 8 and 9, as 5 to 7 are already held.
    EXPECT_EQ(nolt_sndloss_insert(list, 3, 7), 5);
    EXPECT_EQ(nolt_sndloss_insert(list, 5, 9), 2);
    EXPECT_EQ(sndRanges(list), (std::vector<Range>{{3, 9}}));
    EXPECT_EQ(list->length, 7);
    // The bound is inclusive: 3 and 4 go, and the range is cut to start at 5. The pop then takes
    // the smallest number, 5, and leaves the four numbers 6 to 9.
    nolt_sndloss_remove_upto(list, 4);
    EXPECT_EQ(sndRanges(list), (std::vector<Range>{{5, 9}}));
    EXPECT_EQ(nolt_sndloss_pop(list), 5);
    EXPECT_EQ(list->length, 4);
    EXPECT_EQ(nolt_sndloss_insert(list, 6, 6), 0);
    EXPECT_EQ(nolt_sndloss_insert(list, 1, 2), 2);  // a new head
    EXPECT_EQ(nolt_sndloss_insert(list, 12, 12), 1);
    EXPECT_EQ(nolt_sndloss_insert(list, 11, 11), 1);
    EXPECT_EQ(sndRanges(list), (std::vector<Range>{{1, 2}, {6, 9}, {11, 11}, {12, 12}}));
    EXPECT_EQ(nolt_sndloss_insert(list, 8, 20), 9);  // 10 and 13-20; absorbs the two singles
    EXPECT_EQ(sndRanges(list), (std::vector<Range>{{1, 2}, {6, 20}}));
    EXPECT_EQ(nolt_sndloss_insert(list, -1, 3), 0);
    EXPECT_EQ(nolt_sndloss_insert(list, 30, 29), 0);
    EXPECT_EQ(nolt_sndloss_pop(list), 1);
    EXPECT_EQ(nolt_sndloss_pop(list), 2);
    // 100 lies past the last number held, 20, so this empties the list, and a pop from an empty
    // list gives -1.
    nolt_sndloss_remove_upto(list, 100);
    EXPECT_EQ(list->length, 0);
    EXPECT_EQ(nolt_sndloss_pop(list), -1);
    nolt_sndloss_destroy(list);
    EXPECT_TRUE(log.has(1, " tried to nolt_sndloss_insert negative seqno(-1, 3)\n"));
    EXPECT_TRUE(log.has(1, " tried to nolt_sndloss_insert too big range of seqno(30, 29)\n"));

    list = nolt_sndloss_init(8192, "send_loss_list");
    EXPECT_EQ(nolt_sndloss_insert(list, 100, 100), 1);
    // The limit is on the distance from the head, and it is exclusive: 8192 past 100 is refused
    // with 0, while 8191 past it is taken. The log line is compared letter by letter, its spelling
    // included.
    EXPECT_EQ(nolt_sndloss_insert(list, 100 + 8192, 100 + 8192), 0);
    EXPECT_EQ(nolt_sndloss_insert(list, 100 + 8191, 100 + 8191), 1);
    EXPECT_TRUE(log.has(1, " send_loss_list -- capacity:8192, lenght:1, offset:8192 (100, 8292) too far from the first\n"));
    nolt_sndloss_destroy(list);
}

// The list grows twice on the way (a send buffer made larger): what it
// holds stays, and it then takes what the larger capacity allows.
TEST(NoltSndLoss, MatchesASetModelAcrossTheWrapWhileItGrows) {
    for (uint32_t seed : {11u, 12u, 13u}) {
        std::mt19937 rng(seed);
        int capacity = 128;
        nolt_sndloss_t *list = nolt_sndloss_init(capacity, "send_loss_list");
        std::set<int64_t> model;
        int64_t base = NOLT_SEQ_MAX - 3000;
        auto wrap = [](int64_t v) { return static_cast<int32_t>(v & NOLT_SEQ_MAX); };
        int refused = 0;
        for (int step = 0; step < 8000; ++step) {
            if (step == 2500 || step == 5000) {
                // Asking for less than the present capacity succeeds but does not shrink the list,
                // so the ranges held stay within its bounds. The next call doubles it, from 128 to
                // 256 and then to 512.
                ASSERT_EQ(nolt_sndloss_reserve(list, capacity / 2), 0);  // smaller: nothing changes
                ASSERT_EQ(list->capacity, capacity);
                ASSERT_EQ(nolt_sndloss_reserve(list, 2 * capacity), 0);
                capacity = list->capacity;
                ASSERT_EQ(capacity, step == 2500 ? 256 : 512);
            }
            int op = static_cast<int>(rng() % 10);
            if (op < 6) {
                // The start runs from 20 before the base to 19 past base + capacity, so it covers
                // numbers already removed, numbers in use and numbers too far away. A popped
                // number can come in again, as a pop does not move the base.
                int64_t first = base - 20 + static_cast<int64_t>(rng() % (capacity + 40));
                int64_t last = first + static_cast<int64_t>(rng() % 12);
                if (rng() % 40 == 0) last = first + capacity;  // too big a range
                int64_t len = last - first + 1;
                // A range as long as the capacity is already too long; the forced case above has
                // capacity + 1 numbers.
                bool accept = len < capacity;
                if (accept && !model.empty()) {
                    int64_t head = *model.begin();
                    int64_t d = first - head;
                    // Just the start of the range is held against the head. With the head at 1000
                    // and a capacity of 128, a range starting at 1127 is taken even though it may
                    // end at 1138.
                    if (d >= capacity) accept = false;
                    // A range in front of the head would here stretch the list over the capacity
                    // or more. The step is dropped before the list or the model changes, so the
                    // two stay equal.
                    if (d < 0 && *model.rbegin() - first >= capacity) continue;  // ambiguous: skip
                    if (d < 0 && -d >= capacity) accept = false;
                }
                size_t before = model.size();
                if (accept) {
                    for (int64_t v = first; v <= last; ++v) model.insert(v);
                } else {
                    ++refused;
                }
                // The growth of the model is the count the list must return, which is 0 for a
                // refused range and for one already held in full.
                ASSERT_EQ(nolt_sndloss_insert(list, wrap(first), wrap(last)), static_cast<int>(model.size() - before))
                    << "seed " << seed << " step " << step;
            } else if (op < 8) {
                int64_t upto = base + static_cast<int64_t>(rng() % 8);
                nolt_sndloss_remove_upto(list, wrap(upto));
                model.erase(model.begin(), model.upper_bound(upto));
                // The base moves up with each removal, by 1 to 8 numbers. About a fifth of the
                // 8000 steps do this at 4.5 on average, some 7200 numbers in all, well past the
                // 3000 needed to reach the wrap.
                base = upto + 1;
            } else {
                int32_t expected = model.empty() ? -1 : wrap(*model.begin());
                ASSERT_EQ(nolt_sndloss_pop(list), expected) << "seed " << seed << " step " << step;
                if (!model.empty()) model.erase(model.begin());
            }
            ASSERT_EQ(list->length, static_cast<int>(model.size())) << "seed " << seed << " step " << step;
            if (step % 25 == 0 && !model.empty()) {
                // The accepted starts keep the list within capacity + 11 numbers, at most 523
                // here, so 600 pairs are enough even if every number were a range of its own.
                int32_t out[600][2];
                int n = nolt_sndloss_get_ranges(list, out, 600);
                std::set<int64_t> listed;
                int64_t prevEnd = INT64_MIN, head = *model.begin();
                for (int i = 0; i < n; ++i) {
                    int64_t f = head + nolt_seq_off(out[i][0], wrap(head));
                    int64_t l = f + nolt_seq_off(out[i][1], out[i][0]);
                    ASSERT_GT(f, prevEnd);
                    for (int64_t v = f; v <= l; ++v) listed.insert(v);
                    prevEnd = l;
                }
                ASSERT_EQ(listed, model) << "seed " << seed << " step " << step;
            }
        }
        // Guards the test itself: a change to the random steps that no longer produced refusals,
        // or no longer reached the wrap, would otherwise pass unnoticed.
        EXPECT_GT(refused, 10);
        EXPECT_GT(base, static_cast<int64_t>(NOLT_SEQ_MAX) + 1) << "the run crossed the wrap";
        nolt_sndloss_destroy(list);
    }
}

// ---- ACK window ----

TEST(NoltAckWnd, HoldsCapacityLessOneAndSearchesAcrossTheWrap) {
    nolttest::FakeClock clock(5000000);
    nolt_ackwnd_t *wnd = nolt_ackwnd_init(3);  // rounded up to 4
    ASSERT_EQ(wnd->capacity, 4);
    int32_t data = 0;
    EXPECT_EQ(nolt_ackwnd_acknowledge(wnd, 1, &data), -1);
    // Four entries go into four slots, of which one must stay free, so storing 4 drops 1. They are
    // stored 1000 microseconds apart and the clock ends 4000 past its start, so entry 3, stored at
    // 2000, gives 2000, and entry 4, stored at 3000, gives 1000.
    for (int32_t a = 1; a <= 4; ++a) {
        nolt_ackwnd_store(wnd, a, 100 + a);
        clock.advance(1000);
    }
    EXPECT_EQ(nolt_ackwnd_acknowledge(wnd, 1, &data), -1);  // overwritten
    EXPECT_EQ(nolt_ackwnd_acknowledge(wnd, 3, &data), 2000);
    EXPECT_EQ(data, 103);
    EXPECT_EQ(nolt_ackwnd_acknowledge(wnd, 2, &data), -1);  // older than the one found: dropped
    EXPECT_EQ(nolt_ackwnd_acknowledge(wnd, 4, &data), 1000);
    EXPECT_EQ(data, 104);
    // Equal head and tail mean empty, which is why one slot is left unused: a completely full ring
    // would look the same.
    EXPECT_EQ(wnd->head, wnd->tail);  // empty again
    EXPECT_EQ(nolt_ackwnd_acknowledge(wnd, 4, &data), -1);
    nolt_ackwnd_destroy(wnd);
}

// ---- packet windows ----

TEST(NoltPktWnd, RatesFromTheMedianFilter) {
    nolt_pktwnd_t *wnd = nolt_pktwnd_init_def();
    EXPECT_EQ(nolt_pktwnd_bandwidth(wnd), 1000);   // 65 initial probe intervals of 1000
    EXPECT_EQ(nolt_pktwnd_recv_speed(wnd), 1);     // 17 initial intervals of 1 s
    uint64_t t = 1000000;
    // Eighteen arrivals make 17 intervals of 1000 microseconds, enough to replace every initial
    // one, and 1000000 / 1000 is 1000 packets a second.
    for (int i = 0; i < 18; ++i, t += 1000) nolt_pktwnd_on_arrival(wnd, t);
    EXPECT_EQ(nolt_pktwnd_recv_speed(wnd), 1000);
    // Out-of-band samples are ignored while more than half stay in band.
    for (int i = 0; i < 5; ++i, t += 100000) nolt_pktwnd_on_arrival(wnd, t);
    // The first of the five arrivals still comes 1000 after the one before, so four intervals of
    // 100000 enter and 13 of the 17 remain at 1000.
    EXPECT_EQ(nolt_pktwnd_recv_speed(wnd), 1000);
    // Probe pairs 100 apart: once they are the median, the old 1000s fall
    // out of band and the estimate follows.
    for (int i = 0; i < 40; ++i) {
        nolt_pktwnd_probe1(wnd, t);
        nolt_pktwnd_probe2(wnd, t + 100);
        t += 10000;
    }
    // Forty of the 65 intervals are now 100, a majority, so the median is 100 and the rate is
    // 1000000 / 100.
    EXPECT_EQ(nolt_pktwnd_bandwidth(wnd), 10000);
    // The live samples are never reordered by the filter.
    EXPECT_EQ(wnd->probe[40], 1000);
    int values[] = {5, 1, 4, 2, 3, 9};
    // Sorted, the values are 1, 2, 3, 4, 5, 9; with an even count the lower of the two middle
    // values, 3, is returned.
    EXPECT_EQ(nolt_median_value(values, 6), 3);
    EXPECT_EQ(nolt_median_value(nullptr, 6), -1);
    EXPECT_EQ(nolt_median_value(values, 0), -1);
    nolt_pktwnd_destroy(wnd);
}

// ---- packet pool ----

TEST(NoltBuffPool, KeepsAtMost101FreePackets) {
    nolttest::CountingAlloc alloc;
    nolt_buff_pool_t *pool = nolt_buff_pool_init();
    nolt_buff_pool_set_version(pool, 2);
    std::vector<nolt_pkt_t *> taken;
    // All 150 packets are out at once, so none is reused yet. On their return the pool keeps 101
    // and frees the other 49.
    for (int i = 0; i < 150; ++i) taken.push_back(nolt_buff_pool_apply_pkt(pool, 0));
    EXPECT_EQ(taken[0]->version, 2);
    int liveWithAll = alloc.live();
    for (nolt_pkt_t *p : taken) nolt_buff_pool_recycle(pool, p);
    EXPECT_EQ(pool->count, 101);
    EXPECT_EQ(alloc.live(), liveWithAll - 49);
    // Reuse: the first recycled packet comes back first, cleared.
    taken[0]->len = 99;
    // Writing to a recycled packet is possible here because the first ones returned are among
    // those the pool keeps; the later ones have been freed. The dirt must be gone when the packet
    // is handed out again.
    taken[0]->buf[20] = 7;
    nolt_pkt_t *again = nolt_buff_pool_apply_pkt(pool, 0);
    EXPECT_EQ(again, taken[0]);
    EXPECT_EQ(again->len, 0);
    EXPECT_EQ(again->buf[20], 0);
    EXPECT_EQ(nolt_buff_pool_take(pool), taken[1]);
    // Packets in use belong to the caller, so both go back before the pool is destroyed; otherwise
    // the live count below would not reach 0.
    nolt_buff_pool_recycle(pool, again);
    nolt_buff_pool_recycle(pool, taken[1]);
    nolt_buff_pool_destroy(pool);
    EXPECT_EQ(alloc.live(), 0);
}

// Every creation function, with its k-th allocation failing: a clean null
// and nothing left behind.
TEST(NoltContainersAlloc, EachCreationFailsCleanly) {
    nolttest::LogCollector log;
    struct Maker {
        const char *name;
        bool (*make)();  // true when created (and destroyed again)
    };
    // The plain makers call destroy before looking at the result, so a failed creation also checks
    // that destroy accepts null. The pool packet maker does the same for recycling a null packet.
    const Maker makers[] = {
        {"pool", [] { nolt_buff_pool_t *p = nolt_buff_pool_init(); nolt_buff_pool_destroy(p); return p != nullptr; }},
        {"ackwnd", [] { nolt_ackwnd_t *w = nolt_ackwnd_init(64); nolt_ackwnd_destroy(w); return w != nullptr; }},
        {"pktwnd", [] { nolt_pktwnd_t *w = nolt_pktwnd_init_def(); nolt_pktwnd_destroy(w); return w != nullptr; }},
        {"rcvloss", [] { nolt_rcvloss_t *l = nolt_rcvloss_init(64); nolt_rcvloss_destroy(l); return l != nullptr; }},
        {"sndloss", [] { nolt_sndloss_t *l = nolt_sndloss_init(64, "x"); nolt_sndloss_destroy(l); return l != nullptr; }},
        {"pool packet", [] {
             nolt_buff_pool_t *p = nolt_buff_pool_init();
             if (p == nullptr) return false;
             nolt_pkt_t *k = nolt_buff_pool_apply_pkt(p, 1);
             nolt_buff_pool_recycle(p, k);
             nolt_buff_pool_destroy(p);
             return k != nullptr;
         }},
    };
    for (const Maker &m : makers) {
        // Fails the first allocation, then the second, and so on, until a creation succeeds with
        // fewer than k calls, which means the failure was not reached. A creation with three
        // allocations ends at k = 4. The limit of 20 stops a maker that would never get there.
        for (int k = 1;; ++k) {
            nolttest::CountingAlloc alloc(k);
            bool made = m.make();
            EXPECT_EQ(alloc.live(), 0) << m.name << " failing allocation " << k;
            if (made && alloc.calls() < k) break;
            ASSERT_LT(k, 20) << m.name;
        }
    }
}

}  // namespace
