/*
 * Keeps values under 64-bit keys by putting red-black tree links at the start of heap nodes that
 * the map owns. Operations on a live map take the lock through MapGuard and then work on the tree,
 * directly or through the Unlocked helpers, which expect the lock to be held. Node pointers
 * outlive the lock under which they were found, so callers must keep other threads from erasing a
 * node they still use.
 */
#include "common/generic/nolt_idmap.h"

#include <stddef.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_sync.h"

namespace {

// Takes the map's lock for one scope when the map is locked.
class MapGuard {
public:
    // The choice is made once and kept in m_lock, so constructor and destructor agree on whether
    // there is a lock to release.
    explicit MapGuard(nolt_idmap_t *map) : m_lock(map->locked ? map->lock : nullptr) {
        if (m_lock != nullptr) nolt_mutex_lock(m_lock);
    }
    ~MapGuard() {
        if (m_lock != nullptr) nolt_mutex_unlock(m_lock);
    }

private:
    nolt_mutex_t *m_lock;
};

nolt_idmap_node_t *asNode(nolt_rbnode_t *links) {
    return links == nullptr ? nullptr : reinterpret_cast<nolt_idmap_node_t *>(links);
}

nolt_idmap_node_t *findUnlocked(nolt_idmap_t *map, uint64_t key) {
    // The comparator reads just the key, so a stack node with its key filled in serves as the
    // probe; it never enters the tree.
    nolt_idmap_node_t probe{};
    probe.key = key;
    return asNode(nolt_rbtree_find(&map->tree, &probe.links));
}

int insertUnlocked(nolt_idmap_t *map, uint64_t key, void *value, uint64_t number) {
    auto *node = nolt_calloc_one<nolt_idmap_node_t>();
    if (node == nullptr) return -1;
    node->key = key;
    node->value = value;
    node->spare = number;
    if (nolt_rbtree_insert(&map->tree, &node->links) != 0) {
        // The tree refused a duplicate key: the new node was never linked and can be freed at
        // once, and the entry already present keeps its value.
        nolt_free(node);
        return -1;
    }
    return 0;
}

void eraseUnlocked(nolt_idmap_t *map, nolt_idmap_node_t *node) {
    nolt_rbtree_erase(&map->tree, &node->links);
    nolt_free(node);
}

}  // namespace

static_assert(offsetof(nolt_idmap_node_t, links) == 0, "the tree links start the node");

int nolt_idmap_key_cmp(const nolt_rbnode_t *a, const nolt_rbnode_t *b, void *) {
    uint64_t ka = reinterpret_cast<const nolt_idmap_node_t *>(a)->key;
    uint64_t kb = reinterpret_cast<const nolt_idmap_node_t *>(b)->key;
    // Compared rather than subtracted, because a 64-bit difference does not fit an int: keys 0 and
    // 0x100000000 would look equal after truncation.
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

nolt_idmap_t *nolt_idmap_init(int locked) {
    auto *map = nolt_calloc_one<nolt_idmap_t>();
    if (map == nullptr) return nullptr;
    map->locked = locked;
    if (locked) {
        map->lock = nolt_mutex_create();
        if (map->lock == nullptr) {
            nolt_free(map);
            return nullptr;
        }
    }
    nolt_rbtree_init(&map->tree, nolt_idmap_key_cmp, nullptr);
    return map;
}

int nolt_idmap_insert(nolt_idmap_t *map, uint64_t key, void *value) {
    MapGuard guard(map);
    return insertUnlocked(map, key, value, 0);
}

int nolt_idmap_insert_u64(nolt_idmap_t *map, uint64_t key, uint64_t value) {
    MapGuard guard(map);
    // The number goes to spare and value stays null, so callbacks that are given node->value
    // receive null for such an entry.
    return insertUnlocked(map, key, nullptr, value);
}

nolt_idmap_node_t *nolt_idmap_find(nolt_idmap_t *map, uint64_t key) {
    MapGuard guard(map);
    return findUnlocked(map, key);
}

nolt_idmap_node_t *nolt_idmap_find_call(nolt_idmap_t *map, uint64_t key, nolt_idmap_call_func function, void *arg) {
    MapGuard guard(map);
    nolt_idmap_node_t *node = findUnlocked(map, key);
    if (node != nullptr && function != nullptr) function(node->value, arg);
    return node;
}

void nolt_idmap_erase_node(nolt_idmap_t *map, nolt_idmap_node_t *node) {
    if (node == nullptr) return;
    MapGuard guard(map);
    eraseUnlocked(map, node);
}

void nolt_idmap_erase(nolt_idmap_t *map, uint64_t key) {
    MapGuard guard(map);
    nolt_idmap_node_t *node = findUnlocked(map, key);
    if (node != nullptr) eraseUnlocked(map, node);
}

nolt_idmap_node_t *nolt_idmap_first(nolt_idmap_t *map) {
    MapGuard guard(map);
    // Largest key first: with keys 3, 7 and 9 this gives 9, and nolt_idmap_next then gives 7, 3
    // and null.
    return asNode(nolt_rbtree_max(&map->tree));
}

nolt_idmap_node_t *nolt_idmap_next(nolt_idmap_t *map, nolt_idmap_node_t *node) {
    MapGuard guard(map);
    return asNode(nolt_rbtree_prev(&map->tree, &node->links));
}

size_t nolt_idmap_count(nolt_idmap_t *map) {
    MapGuard guard(map);
    return map->tree.count;
}

void nolt_idmap_clear(nolt_idmap_t *map, nolt_idmap_value_func function) {
    MapGuard guard(map);
    nolt_rbnode_t *links;
    // Asks for the largest node again on each round, since the one just handled is freed. The
    // function runs before the erase because its argument is read from the node.
    while ((links = nolt_rbtree_max(&map->tree)) != nullptr) {
        nolt_idmap_node_t *node = asNode(links);
        if (function != nullptr) function(node->value);
        eraseUnlocked(map, node);
    }
}

void nolt_idmap_erase_if(nolt_idmap_t *map, nolt_idmap_pred_func function) {
    MapGuard guard(map);
    nolt_rbnode_t *links = nolt_rbtree_max(&map->tree);
    while (links != nullptr) {
        // Fetched before a possible erase, which nulls the node's links and frees it.
        nolt_rbnode_t *next = nolt_rbtree_prev(&map->tree, links);
        nolt_idmap_node_t *node = asNode(links);
        if (function(node->value) != 0) eraseUnlocked(map, node);
        links = next;
    }
}

void nolt_idmap_destroy(nolt_idmap_t *map, nolt_idmap_value_func function) {
    if (map == nullptr) return;
    // Clearing takes the lock, and its guard has released it again by the time the mutex is
    // destroyed.
    nolt_idmap_clear(map, function);
    nolt_mutex_destroy(map->lock);
    nolt_free(map);
}
