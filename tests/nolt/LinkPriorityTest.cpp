// Link-priority groups on small connection records and the real map and
// socket hash (no library threads): membership, slot reuse, growth, the
// sweep when a group is founded, and the end of a group.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "NoltLogCollector.h"
#include "common/generic/nolt_alloc.h"
#include "core/nolt_id_hash.h"
#include "core/nolt_internal.h"
#include "core/nolt_iopool.h"
#include "core/nolt_link_priority.h"

namespace {

// Holds the state each test starts from: an empty group map, a socket hash, a send dispatcher and
// the connection records they refer to. Tests call the group functions directly and then read the
// fields of the group and the records.
struct NoltLinkPriority : ::testing::Test {
    nolt_link_priority_t *map = nullptr;
    nolt_id_hash_t hash{};
    nolt_iodispatch_t *dispatch = nullptr;
    // Owns the records while the hash, the dispatcher and the groups work with bare pointers to
    // them. Holding each one by unique_ptr keeps its address fixed when the vector grows.
    std::vector<std::unique_ptr<nolt_connection_t>> conns;
    int32_t nextId = 0x10000010;

    void SetUp() override {
        map = nolt_link_priority_init();
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(nolt_id_hash_init(&hash, 64, nolt_map_alloc_adapter, nolt_map_free_adapter, nullptr), 0);
        dispatch = nolt_iodispatch_init();
    }
    void TearDown() override {
        // Each record leaves the send heap before its node is released, and the dispatcher goes
        // last because this loop still needs it. The records themselves live until the fixture is
        // destroyed, so freeing the map and the hash never leaves either with dangling entries.
        for (auto &c : conns) {
            nolt_iodispatch_remove(dispatch, c.get());
            nolt_iodispatch_node_release(c->dispatcher_node);
        }
        nolt_link_priority_free(map);
        nolt_id_hash_destroy(&hash);
        nolt_iodispatch_release(dispatch);
    }
    // A record in the socket hash with its peer host, class and state.
    nolt_connection_t *make(const char *host, int linkClass, int state = NOLT_STATUS_CONNECTED) {
        auto c = std::make_unique<nolt_connection_t>();
        c->id = static_cast<uint32_t>(nextId++);
        // Stops one byte short of the field, so the zero from value-initialisation still ends a
        // host that fills it.
        strncpy(c->peer.ip, host, sizeof(c->peer.ip) - 1);
        c->lp_class = linkClass;
        c->state = state;
        c->dispatcher = dispatch;
        c->dispatcher_node = nolt_iodispatch_node_init(c.get());
        c->use_count = 1;
        nolt_id_hash_insert(&hash, static_cast<int32_t>(c->id), c.get());
        conns.push_back(std::move(c));
        return conns.back().get();
    }
    // Looks the group up afresh and gives null when the host has none. A pointer kept from here is
    // good only while a high link remains in the group.
    nolt_link_priority_group_t *group(const char *host) { return nolt_link_priority_group_of(map, host); }
};

TEST_F(NoltLinkPriority, OnlyAHighClassLinkFoundsAGroup) {
    nolt_connection_t *low = make("10.0.0.1", NOLT_LINK_CLASS_LOW);
    EXPECT_EQ(nolt_link_priority_insert(map, &hash, low), -1);  // no group: it sends freely
    EXPECT_EQ(low->lp_in_group.load(), 0);
    EXPECT_EQ(nolt_link_priority_check_empty(map, low), 0);
    // Without a connection there is nothing to insert, and the call reports that as it does a link
    // without a group.
    EXPECT_EQ(nolt_link_priority_insert(map, nullptr, nullptr), -1);
    // Erasing a link that never joined counts as success, so a caller need not check membership
    // first.
    EXPECT_EQ(nolt_link_priority_erase(map, low), 0);
}

TEST_F(NoltLinkPriority, AFoundingLinkSweepsTheHashWhateverTheClass) {
    nolt_connection_t *plain = make("10.0.0.1", NOLT_LINK_CLASS_NONE);
    nolt_connection_t *otherHigh = make("10.0.0.1", NOLT_LINK_CLASS_HIGH);
    nolt_connection_t *broken = make("10.0.0.1", NOLT_LINK_CLASS_LOW, NOLT_STATUS_BROKEN);
    nolt_connection_t *closing = make("10.0.0.1", NOLT_LINK_CLASS_LOW, NOLT_STATUS_CLOSING);
    nolt_connection_t *closed = make("10.0.0.1", NOLT_LINK_CLASS_LOW, NOLT_STATUS_CLOSED);
    // Connected and of low class, so only its host keeps it out of the sweep.
    nolt_connection_t *elsewhere = make("10.0.0.2", NOLT_LINK_CLASS_LOW);
    nolt_connection_t *high = make("10.0.0.1", NOLT_LINK_CLASS_HIGH);
    nolttest::LogCollector log;
    ASSERT_EQ(nolt_link_priority_insert(map, &hash, high), 0);
    nolt_link_priority_group_t *g = group("10.0.0.1");
    ASSERT_NE(g, nullptr);
    // The sweep takes otherHigh in as a low member despite its class, so the founder alone is
    // counted here.
    EXPECT_EQ(g->high, 1);
    EXPECT_EQ(g->creator, high);
    // The two slots belong to plain and otherHigh; the founder takes none.
    EXPECT_EQ(g->used, 2);
    EXPECT_TRUE(plain->lp_in_group && otherHigh->lp_in_group);
    for (nolt_connection_t *c : {broken, closing, closed, elsewhere}) EXPECT_FALSE(c->lp_in_group) << c->id;
    // (These records have no name, hence the empty field.)
    EXPECT_EQ(log.countExact(2, "  create_rbtree_map_value_obj add low conn ok.\n"), 2u);
    // Inserting again changes nothing.
    EXPECT_EQ(nolt_link_priority_insert(map, &hash, high), 0);
    // A second count for the same link would keep the group alive after its last high link had
    // left.
    EXPECT_EQ(g->high, 1);
}

TEST_F(NoltLinkPriority, FreedSlotsAreReusedFromTheHintAndTheListGrows) {
    nolt_connection_t *high = make("10.0.0.3", NOLT_LINK_CLASS_HIGH);
    ASSERT_EQ(nolt_link_priority_insert(map, &hash, high), 0);
    std::vector<nolt_connection_t *> lows;
    for (int i = 0; i < 3; ++i) {
        lows.push_back(make("10.0.0.3", NOLT_LINK_CLASS_LOW));
        ASSERT_EQ(nolt_link_priority_insert(map, &hash, lows.back()), 0);
        EXPECT_EQ(lows.back()->lp_index, i);
    }
    nolt_link_priority_group_t *g = group("10.0.0.3");
    ASSERT_EQ(nolt_link_priority_erase(map, lows[1]), 0);
    // Slots 0, 1 and 2 were taken; freeing slot 1 pulls the hint back to it and lowers used from 3
    // to 2.
    EXPECT_EQ(g->hint, 1);
    EXPECT_EQ(g->used, 2);
    nolt_connection_t *again = make("10.0.0.3", NOLT_LINK_CLASS_LOW);
    ASSERT_EQ(nolt_link_priority_insert(map, &hash, again), 0);
    EXPECT_EQ(again->lp_index, 1);
    // The hint moves just past the slot handed out. It is only where the next search starts: slot
    // 2 is still occupied by the third low link.
    EXPECT_EQ(g->hint, 2);
    // Reusing slot 1 does not extend the list, so record stays at 3.
    EXPECT_EQ(g->record, 3);
    // With no free slot left among the first three, each insert extends the list: 3 + 130 = 133
    // for both record and used.
    for (int i = 0; i < 130; ++i) ASSERT_EQ(nolt_link_priority_insert(map, &hash, make("10.0.0.3", 1)), 0) << i;
    EXPECT_EQ(g->capacity, 256);
    EXPECT_EQ(g->record, 133);
    EXPECT_EQ(g->used, 133);
}

TEST_F(NoltLinkPriority, ActiveHighLinkHoldsLowLinksBackUntilTheGroupEnds) {
    nolt_connection_t *high = make("10.0.0.4", NOLT_LINK_CLASS_HIGH);
    ASSERT_EQ(nolt_link_priority_insert(map, &hash, high), 0);
    // Made after the group was founded, so not swept: joins as a second high link.
    nolt_connection_t *second = make("10.0.0.4", NOLT_LINK_CLASS_HIGH);
    ASSERT_EQ(nolt_link_priority_insert(map, &hash, second), 0);
    nolt_connection_t *low = make("10.0.0.4", NOLT_LINK_CLASS_LOW);
    ASSERT_EQ(nolt_link_priority_insert(map, &hash, low), 0);
    EXPECT_EQ(group("10.0.0.4")->high, 2);
    // Two high links are present but neither is active, and presence alone does not hold the low
    // link back.
    EXPECT_EQ(nolt_link_priority_check_empty(map, low), 0);
    // The flag marks this link as active on its own record, and the inc call then counts it in the
    // group.
    high->lp_active_high = 1;
    ASSERT_EQ(nolt_link_priority_inc(map, high), 0);
    EXPECT_EQ(nolt_link_priority_check_empty(map, low), 1);
    // The active link leaves: the group stays with the other high link.
    ASSERT_EQ(nolt_link_priority_erase(map, high), 0);
    // Erasing the active link also takes back its share of the active count; otherwise the low
    // link would stay blocked by a link that is gone.
    EXPECT_EQ(nolt_link_priority_check_empty(map, low), 0);
    EXPECT_TRUE(low->lp_in_group);
    // A negative heap location means the node is not queued, which shows that the scheduling seen
    // below comes from the end of the group.
    EXPECT_LT(low->dispatcher_node->m_iHeapLoc, 0);
    // The last high link frees the group and schedules the low links at once.
    ASSERT_EQ(nolt_link_priority_erase(map, second), 0);
    EXPECT_EQ(group("10.0.0.4"), nullptr);
    EXPECT_FALSE(low->lp_in_group);
    EXPECT_GE(low->dispatcher_node->m_iHeapLoc, 0);
    EXPECT_EQ(low->dispatcher_node->next_time, 1u);
    // With its group gone, the link has nothing to be counted in.
    EXPECT_EQ(nolt_link_priority_inc(map, second), -1);
    // A new high link founds a new group.
    ASSERT_EQ(nolt_link_priority_insert(map, &hash, second), 0);
    EXPECT_NE(group("10.0.0.4"), nullptr);
}

}  // namespace
