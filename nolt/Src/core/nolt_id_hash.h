// The socket hash: noltfd to connection, one lock for the whole table.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct nolt_mutex_t;
struct nolt_connection_t;

struct nolt_id_hash_node_t {
    nolt_id_hash_node_t *next;
    int64_t key;  // the noltfd widened with its sign
    nolt_connection_t *conn;
};

struct nolt_id_hash_t {
    nolt_id_hash_node_t **buckets;
    uint32_t bucket_count;
    uint32_t mask;
    nolt_mutex_t *lock;
    void *(*alloc)(void *user, size_t size);
    void (*free)(void *user, void *block);
    void *user;
};

// The bucket count is rounded up to a power of two (0 and 1 stay). 0 or -1.
int nolt_id_hash_init(nolt_id_hash_t *hash, uint32_t bucket_count, void *(*alloc)(void *, size_t),
                      void (*free)(void *, void *), void *user);
void nolt_id_hash_destroy(nolt_id_hash_t *hash);

// The unlocked steps; callers hold `lock`.
nolt_id_hash_node_t *nolt_id_hash_find(nolt_id_hash_t *hash, int32_t noltfd);
int nolt_id_hash_insert(nolt_id_hash_t *hash, int32_t noltfd, nolt_connection_t *conn);  // 0, -1 present or no memory
nolt_connection_t *nolt_id_hash_remove(nolt_id_hash_t *hash, int32_t noltfd);            // the connection or null
