/*
 * Keeps pointers under text keys in a red-black tree, with memory for the map and its nodes coming
 * from the callbacks in the config. The config is copied into the map, and the tree receives the
 * map as its user pointer, which is how compareNodes reaches the key comparator. There is no lock
 * here, so callers that share a map must serialise access.
 */
#include "common/generic/nolt_strmap.h"

#include <stddef.h>
#include <string.h>

namespace {

nolt_strmap_node_t *asNode(nolt_rbnode_t *links) {
    if (links == nullptr) return nullptr;
    // links is not the first member, so its offset is subtracted to reach the node. Null is
    // answered before this, as the subtraction would turn it into a bogus non-null pointer.
    return reinterpret_cast<nolt_strmap_node_t *>(reinterpret_cast<char *>(links) -
                                                  offsetof(nolt_strmap_node_t, links));
}

const nolt_strmap_node_t *asNode(const nolt_rbnode_t *links) {
    return asNode(const_cast<nolt_rbnode_t *>(links));
}

int compareNodes(const nolt_rbnode_t *a, const nolt_rbnode_t *b, void *user) {
    auto *map = static_cast<nolt_strmap_t *>(user);
    return map->config.cmp(asNode(a)->key, asNode(b)->key);
}

}  // namespace

// Keys that agree in their first 64 characters count as equal, so in a map using this comparator
// the second of them cannot be inserted.
int nolt_strmap_cmp64(const char *a, const char *b) { return strncmp(a, b, 64); }

nolt_strmap_t *nolt_strmap_init(const nolt_strmap_config_t *config) {
    if (config == nullptr || config->alloc == nullptr || config->release == nullptr || config->cmp == nullptr) {
        return nullptr;
    }
    auto *map = static_cast<nolt_strmap_t *>(config->alloc(config->user, sizeof(nolt_strmap_t)));
    if (map == nullptr) return nullptr;
    // Cleared here, so the alloc callback may return memory with any contents.
    memset(map, 0, sizeof(*map));
    map->config = *config;
    nolt_rbtree_init(&map->tree, compareNodes, map);
    return map;
}

int nolt_strmap_insert(nolt_strmap_t *map, const char *key, void *value) {
    auto *node = static_cast<nolt_strmap_node_t *>(map->config.alloc(map->config.user, sizeof(nolt_strmap_node_t)));
    if (node == nullptr) return -1;
    memset(node, 0, sizeof(*node));
    node->key = key;
    node->value = value;
    if (nolt_rbtree_insert(&map->tree, &node->links) != 0) {
        map->config.release(map->config.user, node);
        return -1;
    }
    return 0;
}

nolt_strmap_node_t *nolt_strmap_find(nolt_strmap_t *map, const char *key) {
    nolt_strmap_node_t probe{};
    probe.key = key;
    return asNode(nolt_rbtree_find(&map->tree, &probe.links));
}

void nolt_strmap_erase(nolt_strmap_t *map, nolt_strmap_node_t *node) {
    if (node == nullptr) return;
    nolt_rbtree_erase(&map->tree, &node->links);
    map->config.release(map->config.user, node);
}

nolt_strmap_node_t *nolt_strmap_first(nolt_strmap_t *map) { return asNode(nolt_rbtree_min(&map->tree)); }

nolt_strmap_node_t *nolt_strmap_next(nolt_strmap_t *map, nolt_strmap_node_t *node) {
    // Reads the node's links, so a loop that erases must fetch the next node first.
    return asNode(nolt_rbtree_next(&map->tree, &node->links));
}

size_t nolt_strmap_count(const nolt_strmap_t *map) { return map->tree.count; }

void nolt_strmap_destroy(nolt_strmap_t *map) {
    if (map == nullptr) return;
    nolt_rbnode_t *links;
    while ((links = nolt_rbtree_min(&map->tree)) != nullptr) nolt_strmap_erase(map, asNode(links));
    // The config lives inside the block being released, so the call works from a copy.
    nolt_strmap_config_t config = map->config;
    config.release(config.user, map);
}
