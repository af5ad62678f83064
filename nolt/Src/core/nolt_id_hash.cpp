/*
 * Maps a noltfd to its connection through an array of singly linked chains. The low bits of the
 * noltfd, cut out by the mask, choose the chain, and the full widened key is compared along it.
 * Nodes and the bucket array come from the allocator given at init and go back through its free
 * function. The table never resizes and does not take its own lock, so callers hold it around
 * find, insert and remove.
 */
#include "core/nolt_id_hash.h"

#include <string.h>

#include "common/linux/nolt_sync.h"

namespace {

// 1000 becomes 1024. The shift stops at 0x80000000, since one more would give 0 and the loop would
// not end.
uint32_t roundUpPow2(uint32_t n) {
    if (n <= 1) return n;
    uint32_t p = 1;
    while (p < n && p < 0x80000000u) p <<= 1;
    return p;
}

// A node whose next pointer is itself ends a chain like a null one.
nolt_id_hash_node_t *nextOf(nolt_id_hash_node_t *node) { return node->next == node ? nullptr : node->next; }

}  // namespace

int nolt_id_hash_init(nolt_id_hash_t *hash, uint32_t bucket_count, void *(*alloc)(void *, size_t),
                      void (*free)(void *, void *), void *user) {
    memset(hash, 0, sizeof(*hash));
    hash->alloc = alloc;
    hash->free = free;
    hash->user = user;
    // Zero is raised to one bucket, which makes the mask 0 and puts every key in bucket 0.
    hash->bucket_count = roundUpPow2(bucket_count == 0 ? 1 : bucket_count);
    hash->mask = hash->bucket_count - 1;
    size_t bytes = sizeof(nolt_id_hash_node_t *) * hash->bucket_count;
    hash->buckets = static_cast<nolt_id_hash_node_t **>(alloc(user, bytes));
    if (hash->buckets == nullptr) return -1;
    memset(hash->buckets, 0, bytes);
    hash->lock = nolt_mutex_create();
    if (hash->lock == nullptr) {
        free(user, hash->buckets);
        hash->buckets = nullptr;
        return -1;
    }
    return 0;
}

// Frees nodes and buckets but leaves the connections they point to alone.
void nolt_id_hash_destroy(nolt_id_hash_t *hash) {
    if (hash->buckets != nullptr) {
        for (uint32_t i = 0; i < hash->bucket_count; ++i) {
            nolt_id_hash_node_t *node = hash->buckets[i];
            while (node != nullptr) {
                // Read before the node is freed, as the link lies inside it.
                nolt_id_hash_node_t *next = nextOf(node);
                hash->free(hash->user, node);
                node = next;
            }
        }
        hash->free(hash->user, hash->buckets);
        hash->buckets = nullptr;
    }
    nolt_mutex_destroy(hash->lock);
    hash->lock = nullptr;
}

nolt_id_hash_node_t *nolt_id_hash_find(nolt_id_hash_t *hash, int32_t noltfd) {
    // A negative noltfd works too: -1 with mask 1023 looks in bucket 1023 for key -1.
    int64_t key = noltfd;
    for (nolt_id_hash_node_t *n = hash->buckets[static_cast<uint32_t>(noltfd) & hash->mask]; n != nullptr;
         n = nextOf(n)) {
        if (n->key == key) return n;
    }
    return nullptr;
}

int nolt_id_hash_insert(nolt_id_hash_t *hash, int32_t noltfd, nolt_connection_t *conn) {
    // A duplicate is refused before anything is allocated, so the existing entry stays.
    if (nolt_id_hash_find(hash, noltfd) != nullptr) return -1;
    auto *node = static_cast<nolt_id_hash_node_t *>(hash->alloc(hash->user, sizeof(nolt_id_hash_node_t)));
    if (node == nullptr) return -1;
    nolt_id_hash_node_t **head = &hash->buckets[static_cast<uint32_t>(noltfd) & hash->mask];
    node->next = *head;
    node->key = noltfd;
    node->conn = conn;
    *head = node;
    return 0;
}

nolt_connection_t *nolt_id_hash_remove(nolt_id_hash_t *hash, int32_t noltfd) {
    int64_t key = noltfd;
    // link points at the pointer that leads to the node, so unlinking the head and a later node is
    // the same write.
    nolt_id_hash_node_t **link = &hash->buckets[static_cast<uint32_t>(noltfd) & hash->mask];
    while (*link != nullptr) {
        nolt_id_hash_node_t *node = *link;
        if (node->key == key) {
            *link = nextOf(node);
            nolt_connection_t *conn = node->conn;
            hash->free(hash->user, node);
            return conn;
        }
        // Without this stop, a node linked to itself would be visited forever.
        if (nextOf(node) == nullptr) break;
        link = &node->next;
    }
    return nullptr;
}
