// An ordered map from 64-bit keys to pointers, optionally locked.
// Iteration runs from the largest key to the smallest.
#pragma once
#include <stdint.h>

#include "common/generic/nolt_rbtree.h"

struct nolt_mutex_t;

struct nolt_idmap_node_t {
    nolt_rbnode_t links;
    uint64_t key;
    void *value;
    uint64_t spare;  // the number of nolt_idmap_insert_u64
};

struct nolt_idmap_t {
    int locked;
    nolt_mutex_t *lock;  // only when locked
    nolt_rbtree_t tree;
};

typedef void (*nolt_idmap_value_func)(void *value);
typedef int (*nolt_idmap_pred_func)(void *value);
typedef void (*nolt_idmap_call_func)(void *value, void *arg);

// Unsigned 64-bit order of two nodes' keys.
int nolt_idmap_key_cmp(const nolt_rbnode_t *a, const nolt_rbnode_t *b, void *user);

nolt_idmap_t *nolt_idmap_init(int locked);
int nolt_idmap_insert(nolt_idmap_t *map, uint64_t key, void *value);  // -1: present or no memory
int nolt_idmap_insert_u64(nolt_idmap_t *map, uint64_t key, uint64_t value);
nolt_idmap_node_t *nolt_idmap_find(nolt_idmap_t *map, uint64_t key);
// Calls function(value, arg) under the map's lock when the key exists.
nolt_idmap_node_t *nolt_idmap_find_call(nolt_idmap_t *map, uint64_t key, nolt_idmap_call_func function, void *arg);
void nolt_idmap_erase_node(nolt_idmap_t *map, nolt_idmap_node_t *node);
void nolt_idmap_erase(nolt_idmap_t *map, uint64_t key);
nolt_idmap_node_t *nolt_idmap_first(nolt_idmap_t *map);
nolt_idmap_node_t *nolt_idmap_next(nolt_idmap_t *map, nolt_idmap_node_t *node);
size_t nolt_idmap_count(nolt_idmap_t *map);
void nolt_idmap_clear(nolt_idmap_t *map, nolt_idmap_value_func function);
void nolt_idmap_erase_if(nolt_idmap_t *map, nolt_idmap_pred_func function);
void nolt_idmap_destroy(nolt_idmap_t *map, nolt_idmap_value_func function);
