// A map from text keys to pointers, in ascending key order. Keys are not
// copied: the caller keeps them alive while they are in the map.
#pragma once
#include <stddef.h>

#include "common/generic/nolt_rbtree.h"

typedef int (*nolt_strmap_key_cmp)(const char *a, const char *b);

struct nolt_strmap_config_t {
    void *(*alloc)(void *user, size_t size);
    void (*release)(void *user, void *block);
    void *user;
    void *owner;
    nolt_strmap_key_cmp cmp;
};

struct nolt_strmap_node_t {
    const char *key;
    void *value;
    nolt_rbnode_t links;
};

struct nolt_strmap_t {
    nolt_strmap_config_t config;
    nolt_rbtree_t tree;
};

// strncmp over at most 64 characters (the link-priority map's comparator).
int nolt_strmap_cmp64(const char *a, const char *b);

nolt_strmap_t *nolt_strmap_init(const nolt_strmap_config_t *config);
int nolt_strmap_insert(nolt_strmap_t *map, const char *key, void *value);  // -1: present or no memory
nolt_strmap_node_t *nolt_strmap_find(nolt_strmap_t *map, const char *key);
void nolt_strmap_erase(nolt_strmap_t *map, nolt_strmap_node_t *node);
nolt_strmap_node_t *nolt_strmap_first(nolt_strmap_t *map);
nolt_strmap_node_t *nolt_strmap_next(nolt_strmap_t *map, nolt_strmap_node_t *node);
size_t nolt_strmap_count(const nolt_strmap_t *map);
void nolt_strmap_destroy(nolt_strmap_t *map);  // frees the nodes, not the values
