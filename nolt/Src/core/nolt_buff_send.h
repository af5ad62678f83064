// The send buffer: a connection's outgoing data from the user's send until
// the peer acknowledged it. A ring of pool packets linked through `next`,
// divided by four positions in sending order:
//   m_pFirstBlock  oldest packet not yet released (snd_una once sent)
//   m_pCurrBlock   next packet to hand out for its first transmission
//   m_pLastBlock   next free block, where new data is written
//   from m_pLastBlock up to m_pFirstBlock: free blocks.
// It keeps the packet counters of the shared congestion state. Every
// operation holds the buffer's lock (taken after the transfer manager's).
#pragma once
#include <stdint.h>

#include "ccctrl/nolt_sockpk.h"

struct nolt_mutex_t;
struct nolt_pkt_t;
struct nolt_bufmgnt_t;
struct nolt_connection_t;
struct nolt_buff_pool_t;
struct nolt_sndloss_t;

// What the transfer manager links the buffer to.
struct nolt_buff_send_links_t {
    nolt_bufmgnt_t *bufmgnt;
    nolt_connection_t *conn;     // for log texts; may be null
    nolt_sockpk_t *sk;
    nolt_buff_pool_t *pool;
    nolt_sndloss_t *loss;        // "send_loss_list"
    nolt_sndloss_t *high_loss;   // "high_level_send_loss_list" (data-priority links)
};

enum { NOLT_SNDBUF_DATA_PRIORITY = 1 << 0, NOLT_SNDBUF_FEC = 1 << 1 };
enum { NOLT_SNDBUF_GROW_STEP = 32, NOLT_MSG_NO_MAX = 4094 };
// Message flags of the priority add.
enum { NOLT_MSG_HIGH = 1 << 0, NOLT_MSG_END = 1 << 1, NOLT_MSG_BEGIN = 1 << 2 };

struct nolt_buff_send_t {
    nolt_mutex_t *lock;
    nolt_buff_send_links_t links;
    nolt_pkt_t *anchor;  // the first block ever allocated
    nolt_pkt_t *m_pFirstBlock;
    nolt_pkt_t *m_pCurrBlock;
    nolt_pkt_t *m_pLastBlock;
    uint32_t payload;    // user bytes per packet
    int block_count;
    int queued;          // ordinary packets, sent or not
    uint16_t msg_no;     // next ordinary message number (1..4094)
    uint8_t data_priority;
    uint16_t hi_msg_no;
    int hi_queued;
    int hi_unsent;
    nolt_pkt_t *m_priority_insert_blk;
    nolt_pkt_t *tail;    // the last block written
    uint8_t pool_full_clear;
    int sent_count;      // blocks from m_pFirstBlock to m_pCurrBlock
    // The handed-out blocks in order (a ring of block_count entries), so a
    // retransmission finds its block by offset without walking the ring.
    nolt_pkt_t **sent_index;
    int sent_head;
};

nolt_buff_send_t *nolt_buff_send_init(const nolt_buff_send_links_t *links, uint32_t payload, int flags);
void nolt_buff_send_release(nolt_buff_send_t *buf);
void nolt_buff_send_set_loss_lists(nolt_buff_send_t *buf, nolt_sndloss_t *loss, nolt_sndloss_t *high_loss);
// The transfer manager's path-MTU refresh changes the payload of new packets.
void nolt_buff_send_set_payload(nolt_buff_send_t *buf, uint32_t payload);

// One message of ceil(len / payload) packets; their count (0 also when the
// ring cannot grow: then nothing is queued).
int nolt_buff_send_add_impl(nolt_buff_send_t *buf, const void *data, int len, int msg_flags, uint32_t payload);
// One message as far as `capacity` packets leave room, the room check and the
// add in one hold (a writer's run and the send thread meet on this lock):
// the bytes queued (len, or less when only part fits), 0 when the ring
// cannot grow, -1 when `capacity` packets are queued already. *queuedBefore:
// the packets queued before it.
int nolt_buff_send_add_within(nolt_buff_send_t *buf, const void *data, int len, uint32_t payload, uint32_t capacity,
                              int *queuedBefore);
// Adds by class (NOLT_MSG_* flags); len, or 0 when the ring cannot grow.
int nolt_buff_send_data_priority_add_buff(nolt_buff_send_t *buf, const void *data, int len, int msg_flags);

nolt_pkt_t *nolt_buff_send_read_data(nolt_buff_send_t *buf);
nolt_pkt_t *nolt_buff_send_read_data_retx(nolt_buff_send_t *buf, int offset);

void nolt_buff_send_ack_data(nolt_buff_send_t *buf, int count, uint64_t now, rate_sample *rs);
void nolt_buff_send_ack_data_nolt(nolt_buff_send_t *buf, int count, uint64_t now, rate_sample *rs);
void nolt_buff_send_sack_range(nolt_buff_send_t *buf, const int32_t range[2], rate_sample *rs);
void nolt_buff_send_sack_tag_write_queue(nolt_buff_send_t *buf, int32_t seq, int offset, uint64_t now,
                                         rate_sample *rs);
int nolt_rack_detect_loss(nolt_buff_send_t *buf, int64_t *reo_timeout);
int nolt_buff_send_enter_loss_v2(nolt_buff_send_t *buf, uint64_t now, uint64_t age);
int nolt_buff_send_pkt_priority_level(nolt_buff_send_t *buf, int offset);

// Packets of both classes in the buffer, sent or not; whether any is unsent.
int nolt_buff_send_queued(nolt_buff_send_t *buf);
bool nolt_buff_send_has_unsent(nolt_buff_send_t *buf);
