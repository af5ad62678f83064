/*
 * Balances a binary search tree whose nodes live inside the caller's records, so nothing here
 * allocates or frees. Insertion descends with the tree's comparator, links the node red and lets
 * insertFixup repair the colours; erasure relinks nodes and calls eraseFixup when a black one left
 * its place. Two rules hold between calls: a red node has no red child, and the paths from a node
 * down to the sentinel hold equally many black nodes. There is no lock here, and a node's key must
 * not change while it is linked.
 */
#include "common/generic/nolt_rbtree.h"

namespace {

using Node = nolt_rbnode_t;

inline Node *nil(nolt_rbtree_t *t) { return &t->sentinel; }

// Lifts x's right child y into x's place and hands y's left subtree to x, which keeps the sorted
// order. With x = 1, y = 3 and 2 at y's left, 3 ends on top, 1 becomes its left child and 2 the
// right child of 1.
void rotateLeft(nolt_rbtree_t *t, Node *x) {
    Node *y = x->right;
    x->right = y->left;
    // The sentinel's parent is not overwritten, because eraseFixup may be standing on the sentinel
    // and needs that link to climb.
    if (y->left != nil(t)) y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil(t)) {
        t->root = y;
    } else if (x == x->parent->left) {
        x->parent->left = y;
    } else {
        x->parent->right = y;
    }
    y->left = x;
    x->parent = y;
}

void rotateRight(nolt_rbtree_t *t, Node *x) {
    Node *y = x->left;
    x->left = y->right;
    if (y->right != nil(t)) y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil(t)) {
        t->root = y;
    } else if (x == x->parent->right) {
        x->parent->right = y;
    } else {
        x->parent->left = y;
    }
    y->right = x;
    x->parent = y;
}

// z is red and may have a red parent. That parent cannot be the root, which is black, so the
// grandparent g is a real node. The loop ends at the root at the latest, since the sentinel above
// it is black.
void insertFixup(nolt_rbtree_t *t, Node *z) {
    while (z->parent->colour == NOLT_RB_RED) {
        Node *g = z->parent->parent;
        if (z->parent == g->left) {
            Node *uncle = g->right;
            // With a red uncle recolouring is enough: g takes over the red, and a possible
            // conflict moves up two levels.
            if (uncle->colour == NOLT_RB_RED) {
                z->parent->colour = NOLT_RB_BLACK;
                uncle->colour = NOLT_RB_BLACK;
                g->colour = NOLT_RB_RED;
                z = g;
            } else {
                // An inner grandchild is first turned outward, so that one rotation at g finishes
                // the job. Inserting 3, 1, 2 rotates left at 1, then right at 3, and leaves a
                // black 2 over red 1 and 3.
                if (z == z->parent->right) {
                    z = z->parent;
                    rotateLeft(t, z);
                }
                z->parent->colour = NOLT_RB_BLACK;
                z->parent->parent->colour = NOLT_RB_RED;
                rotateRight(t, z->parent->parent);
            }
        } else {
            Node *uncle = g->left;
            if (uncle->colour == NOLT_RB_RED) {
                z->parent->colour = NOLT_RB_BLACK;
                uncle->colour = NOLT_RB_BLACK;
                g->colour = NOLT_RB_RED;
                z = g;
            } else {
                if (z == z->parent->left) {
                    z = z->parent;
                    rotateRight(t, z);
                }
                z->parent->colour = NOLT_RB_BLACK;
                z->parent->parent->colour = NOLT_RB_RED;
                rotateLeft(t, z->parent->parent);
            }
        }
    }
    // Recolouring may have painted the root red; blackening it adds one to every path alike.
    t->root->colour = NOLT_RB_BLACK;
}

void transplant(nolt_rbtree_t *t, Node *u, Node *v) {
    if (u->parent == nil(t)) {
        t->root = v;
    } else if (u == u->parent->left) {
        u->parent->left = v;
    } else {
        u->parent->right = v;
    }
    // Written even when v is the sentinel: erasing can make v the start of eraseFixup, which finds
    // its way up through this link.
    v->parent = u->parent;
}

Node *minimum(nolt_rbtree_t *t, Node *x) {
    while (x->left != nil(t)) x = x->left;
    return x;
}

Node *maximum(nolt_rbtree_t *t, Node *x) {
    while (x->right != nil(t)) x = x->right;
    return x;
}

// Paths through x are one black node short. The loop either passes the shortage to the parent or
// removes it with a rotation; a red x absorbs it by turning black after the loop.
void eraseFixup(nolt_rbtree_t *t, Node *x) {
    while (x != t->root && x->colour == NOLT_RB_BLACK) {
        if (x == x->parent->left) {
            Node *w = x->parent->right;
            // A red sibling is rotated above the parent, which gives x a black sibling, as the
            // cases below require.
            if (w->colour == NOLT_RB_RED) {
                w->colour = NOLT_RB_BLACK;
                x->parent->colour = NOLT_RB_RED;
                rotateLeft(t, x->parent);
                w = x->parent->right;
            }
            // Reddening w makes its side one black short as well, so both sides match and the
            // shortage now belongs to the parent.
            if (w->left->colour == NOLT_RB_BLACK && w->right->colour == NOLT_RB_BLACK) {
                w->colour = NOLT_RB_RED;
                x = x->parent;
            } else {
                // The closing rotation needs a red outer child of w. If just the inner child is
                // red, this turn brings it outward.
                if (w->right->colour == NOLT_RB_BLACK) {
                    w->left->colour = NOLT_RB_BLACK;
                    w->colour = NOLT_RB_RED;
                    rotateRight(t, w);
                    w = x->parent->right;
                }
                w->colour = x->parent->colour;
                x->parent->colour = NOLT_RB_BLACK;
                w->right->colour = NOLT_RB_BLACK;
                rotateLeft(t, x->parent);
                // The rotation has supplied the missing black node, so moving x to the root ends
                // the loop.
                x = t->root;
            }
        } else {
            Node *w = x->parent->left;
            if (w->colour == NOLT_RB_RED) {
                w->colour = NOLT_RB_BLACK;
                x->parent->colour = NOLT_RB_RED;
                rotateRight(t, x->parent);
                w = x->parent->left;
            }
            if (w->right->colour == NOLT_RB_BLACK && w->left->colour == NOLT_RB_BLACK) {
                w->colour = NOLT_RB_RED;
                x = x->parent;
            } else {
                if (w->left->colour == NOLT_RB_BLACK) {
                    w->right->colour = NOLT_RB_BLACK;
                    w->colour = NOLT_RB_RED;
                    rotateLeft(t, w);
                    w = x->parent->left;
                }
                w->colour = x->parent->colour;
                x->parent->colour = NOLT_RB_BLACK;
                w->left->colour = NOLT_RB_BLACK;
                rotateRight(t, x->parent);
                x = t->root;
            }
        }
    }
    x->colour = NOLT_RB_BLACK;
}

}  // namespace

void nolt_rbtree_init(nolt_rbtree_t *tree, nolt_rbtree_cmp cmp, void *user) {
    tree->sentinel.colour = NOLT_RB_BLACK;
    // Nodes store the address of this embedded sentinel, so the tree must not be copied or moved
    // once it is initialised.
    tree->sentinel.parent = tree->sentinel.left = tree->sentinel.right = &tree->sentinel;
    tree->root = &tree->sentinel;
    tree->cmp = cmp;
    tree->user = user;
    tree->count = 0;
}

int nolt_rbtree_insert(nolt_rbtree_t *tree, nolt_rbnode_t *node) {
    Node *parent = nil(tree);
    Node *cur = tree->root;
    int c = 0;
    while (cur != nil(tree)) {
        parent = cur;
        c = tree->cmp(node, cur, tree->user);
        // Nothing has been written to the node or the tree yet, so the caller can simply discard
        // the node.
        if (c == 0) return -1;
        cur = c < 0 ? cur->left : cur->right;
    }
    node->parent = parent;
    node->left = node->right = nil(tree);
    node->colour = NOLT_RB_RED;
    if (parent == nil(tree)) {
        tree->root = node;
    } else if (c < 0) {
        parent->left = node;
    } else {
        parent->right = node;
    }
    insertFixup(tree, node);
    tree->count++;
    return 0;
}

void nolt_rbtree_erase(nolt_rbtree_t *tree, nolt_rbnode_t *z) {
    Node *y = z;
    int yColour = y->colour;
    Node *x;
    if (z->left == nil(tree)) {
        x = z->right;
        transplant(tree, z, z->right);
    } else if (z->right == nil(tree)) {
        x = z->left;
        transplant(tree, z, z->left);
    } else {
        // With two children, the successor y takes z's place by relinking, not by copying a key,
        // so pointers to other records stay valid. Erasing 2 from 2 over 1 and 3 puts 3 on top
        // with 1 at its left.
        y = minimum(tree, z->right);
        yColour = y->colour;
        x = y->right;
        if (y->parent == z) {
            // This matters when x is the sentinel, whose parent has to name y before eraseFixup
            // starts there.
            x->parent = y;
        } else {
            transplant(tree, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        transplant(tree, z, y);
        y->left = z->left;
        y->left->parent = y;
        // With z's colour on y, the balance at z's place is unchanged; what remains to repair is
        // the colour lost at y's former place, kept in yColour.
        y->colour = z->colour;
    }
    if (yColour == NOLT_RB_BLACK) eraseFixup(tree, x);
    // The sentinel's parent may have been used as scratch by the fix-up.
    tree->sentinel.parent = &tree->sentinel;
    tree->count--;
    // A neighbour has to be fetched before the erase, because these links are gone afterwards.
    z->parent = z->left = z->right = nullptr;
}

nolt_rbnode_t *nolt_rbtree_find(const nolt_rbtree_t *tree, const nolt_rbnode_t *probe) {
    const Node *sentinel = &tree->sentinel;
    Node *cur = tree->root;
    while (cur != sentinel) {
        int c = tree->cmp(probe, cur, tree->user);
        if (c == 0) return cur;
        cur = c < 0 ? cur->left : cur->right;
    }
    return nullptr;
}

nolt_rbnode_t *nolt_rbtree_min(const nolt_rbtree_t *tree) {
    auto *t = const_cast<nolt_rbtree_t *>(tree);
    return t->root == nil(t) ? nullptr : minimum(t, t->root);
}

nolt_rbnode_t *nolt_rbtree_max(const nolt_rbtree_t *tree) {
    auto *t = const_cast<nolt_rbtree_t *>(tree);
    return t->root == nil(t) ? nullptr : maximum(t, t->root);
}

nolt_rbnode_t *nolt_rbtree_next(const nolt_rbtree_t *tree, const nolt_rbnode_t *node) {
    auto *t = const_cast<nolt_rbtree_t *>(tree);
    Node *x = const_cast<Node *>(node);
    // The successor is the leftmost node of the right subtree, or else the first ancestor reached
    // from its left side. In 2 over 1 and 3, 1 leads to 2, while 3 climbs to the sentinel and
    // gives null.
    if (x->right != nil(t)) return minimum(t, x->right);
    Node *y = x->parent;
    while (y != nil(t) && x == y->right) {
        x = y;
        y = y->parent;
    }
    return y == nil(t) ? nullptr : y;
}

nolt_rbnode_t *nolt_rbtree_prev(const nolt_rbtree_t *tree, const nolt_rbnode_t *node) {
    auto *t = const_cast<nolt_rbtree_t *>(tree);
    Node *x = const_cast<Node *>(node);
    if (x->left != nil(t)) return maximum(t, x->left);
    Node *y = x->parent;
    while (y != nil(t) && x == y->left) {
        x = y;
        y = y->parent;
    }
    return y == nil(t) ? nullptr : y;
}
