// Link-priority groups: connections to one remote host form a group; while
// the group's high-class link is active its low-class links send no user
// data. Lock order: the map's lock, then the socket hash's, then a
// connection's; nothing takes them the other way.
#pragma once
#include <stdint.h>

struct nolt_mutex_t;
struct nolt_strmap_t;
struct nolt_connection_t;
struct nolt_id_hash_t;

enum { NOLT_LINK_CLASS_NONE = 0, NOLT_LINK_CLASS_LOW = 1, NOLT_LINK_CLASS_HIGH = 2 };
enum { NOLT_LP_INITIAL_CAPACITY = 128, NOLT_LP_KEY_LEN = 64 };

struct nolt_link_priority_group_t {
    char key[NOLT_LP_KEY_LEN + 1];  // the map keeps a pointer to it
    int active;                     // active high-class links
    int high;                       // high-class links
    nolt_connection_t *creator;
    nolt_connection_t **low;
    int capacity;
    int record;  // slots ever used
    int hint;    // where the search for a free slot starts
    int used;
};

struct nolt_link_priority_t {
    nolt_mutex_t *lock;
    nolt_strmap_t *groups;
};

nolt_link_priority_t *nolt_link_priority_init(void);
void nolt_link_priority_free(nolt_link_priority_t *self);
int nolt_link_priority_insert(nolt_link_priority_t *self, nolt_id_hash_t *hash, nolt_connection_t *conn);
int nolt_link_priority_erase(nolt_link_priority_t *self, nolt_connection_t *conn);
int nolt_link_priority_check_empty(nolt_link_priority_t *self, nolt_connection_t *conn);
int nolt_link_priority_inc(nolt_link_priority_t *self, nolt_connection_t *conn);
int nolt_link_priority_dec(nolt_link_priority_t *self, nolt_connection_t *conn);
void nolt_link_priority_wake_group(nolt_link_priority_t *self, nolt_connection_t *conn);
// The group of a host text, or null (tests; under the caller's care).
nolt_link_priority_group_t *nolt_link_priority_group_of(nolt_link_priority_t *self, const char *host);
