// The handshake manager: which server connection a 0-RTT token created, so
// that repeated requests reach it, and which tokens were spent. One per
// library start; shared by every receive thread under its own lock.
#pragma once
#include <stdint.h>

#include "core/nolt_internal.h"
#include "core/nolt_pkt.h"

enum { NOLT_ORTT_RECORDS_MAX = 4096 };
enum : uint64_t { NOLT_ORTT_SPENT_LIFETIME_US = 60000000 };
enum { NOLT_ORTT_CHECK_MISMATCH = -2, NOLT_ORTT_CHECK_SPENT = -3 };

struct nolt_handshake_ortt_record_t {
    nolt_connection_t *conn;  // null once the connection was released (spent)
    uint32_t conn_id;
    uint32_t peer_fd;
    uint32_t isn;
    uint32_t count;
    uint64_t spent_at;
};

struct nolt_handshake_mgnt_t {
    nolt_mutex_t *lock;
    nolt_idmap_t *records;  // token -> record
};

nolt_handshake_mgnt_t *nolt_handshake_mgnt_init(void);
void nolt_handshake_mgnt_free(nolt_handshake_mgnt_t *self);

// The library's manager (nolt_united.handshake_mgnt) is used by these.
// 0: no record; above 0: a live record with the block's ISN and noltfd
// (its request count, raised); -2: a record of another ISN or noltfd;
// -3: a spent token (its connection was released less than 60 s ago).
int nolt_handshake_ortt_check(uint64_t token, const nolt_ortt_block_t *block);
// 0: recorded; above 0: a matching record's raised count; -2: a record
// that does not match; -1: not stored (no memory, or 4096 records).
int nolt_handshake_ortt_add(uint64_t token, nolt_connection_t *conn, const nolt_ortt_block_t *block);
// The live record's connection, held (give it back with
// nolt_connection_put), or null.
nolt_connection_t *nolt_handshake_ortt_find(uint64_t token);
// A connection with this token is released: its record is kept 60 s as
// spent. 0, or -1 when there is none or it is another connection's.
int nolt_handshake_ortt_remove_impl(uint64_t token, nolt_connection_t *conn);
// Whether another token could be recorded (spent records older than 60 s
// are purged first when the manager is full).
bool nolt_handshake_ortt_room(void);
