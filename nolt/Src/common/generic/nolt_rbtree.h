// An intrusive red-black tree: nodes are embedded in the caller's records;
// one black sentinel stands for every missing child and the root's parent.
#pragma once
#include <stddef.h>

enum { NOLT_RB_RED = 1, NOLT_RB_BLACK = 2 };

struct nolt_rbnode_t {
    int colour;
    nolt_rbnode_t *parent;
    nolt_rbnode_t *left;
    nolt_rbnode_t *right;
};

// Order of two nodes: negative when a sorts before b, 0 for equal keys.
typedef int (*nolt_rbtree_cmp)(const nolt_rbnode_t *a, const nolt_rbnode_t *b, void *user);

struct nolt_rbtree_t {
    nolt_rbnode_t sentinel;
    nolt_rbnode_t *root;
    nolt_rbtree_cmp cmp;
    void *user;
    size_t count;
};

void nolt_rbtree_init(nolt_rbtree_t *tree, nolt_rbtree_cmp cmp, void *user);
// 0, or -1 when a node with an equal key is present (nothing changes).
int nolt_rbtree_insert(nolt_rbtree_t *tree, nolt_rbnode_t *node);
void nolt_rbtree_erase(nolt_rbtree_t *tree, nolt_rbnode_t *node);
// The node comparing equal to the probe, or null. The probe is only compared.
nolt_rbnode_t *nolt_rbtree_find(const nolt_rbtree_t *tree, const nolt_rbnode_t *probe);
// Smallest / largest node and in-order neighbours; null past the ends.
nolt_rbnode_t *nolt_rbtree_min(const nolt_rbtree_t *tree);
nolt_rbnode_t *nolt_rbtree_max(const nolt_rbtree_t *tree);
nolt_rbnode_t *nolt_rbtree_next(const nolt_rbtree_t *tree, const nolt_rbnode_t *node);
nolt_rbnode_t *nolt_rbtree_prev(const nolt_rbtree_t *tree, const nolt_rbnode_t *node);
