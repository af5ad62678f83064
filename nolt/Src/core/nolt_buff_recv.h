// The receive buffer: a connection's arriving data packets, held in a ring
// at their distance from the ACK position until the user reads them. On
// data-priority links packets are also assembled into messages of two
// classes, and complete high-priority messages are read first, even ahead
// of missing ordinary packets. Packets stay the pool's objects from
// reception to reading; nothing is copied before the user's read. Every
// operation holds the buffer's lock (the node pool's lock inside it).
#pragma once
#include <stdint.h>

struct nolt_mutex_t;
struct nolt_pkt_t;
struct nolt_buff_pool_t;

// Receive flags of a packet.
enum {
    NOLT_RCV_IN_RING = 1u << 0,     // stored in the ring
    NOLT_RCV_READ_EARLY = 1u << 1,  // read by the user after an early take (the ring walk frees it)
    NOLT_RCV_QUEUED = 1u << 3,      // owned by a message queue
    NOLT_RCV_TAKEN_EARLY = 1u << 4  // in a message queue while still in the ring
};

enum { NOLT_RCVBUF_DATA_PRIORITY = 1 << 0 };
enum { NOLT_RECV_TAKE = 1, NOLT_RECV_PEEK = 2 };

struct nolt_msg_node_t {
    uint16_t msg;  // message number (12 bits) and the complete bit (bit 12)
    int pkt_count;
    nolt_pkt_t *first;
    nolt_msg_node_t *next;
};
enum { NOLT_MSG_COMPLETE = 1 << 12 };

struct nolt_msg_queue_t {
    int index;          // 0 ordinary, 1 high priority
    uint16_t expected;  // next message number, 1..4094
    int complete;
    int packets;
    nolt_pkt_t *last_pkt;
    nolt_msg_node_t *first;
    nolt_msg_node_t *last;
};

struct nolt_msg_pool_t {
    nolt_msg_node_t *free;
    nolt_mutex_t *lock;
};

struct nolt_buff_recv_t {
    nolt_buff_pool_t *pool;
    nolt_pkt_t **units;
    int unit_count;  // flow window + 16
    int32_t last_read_seq;
    int m_iStartPos;  // the unit the user reads next
    int stream_notch;
    int ack_pos;      // just after the last acknowledged packet
    int max_pos;      // largest distance from the ACK position a packet was stored at
    int pri_notch;
    nolt_mutex_t *lock;
    int complete;       // complete messages, both classes
    int reading_class;  // -1 for none
    uint8_t data_priority;
    nolt_msg_pool_t *node_pool;
    nolt_msg_queue_t *queues[2];
    int stalled_pos;    // where the ring walk last stopped with an error, -1 for none
};

nolt_buff_recv_t *nolt_buff_recv_init(nolt_buff_pool_t *pool, int units, int flags);
void nolt_buff_recv_destroy(nolt_buff_recv_t *buf);
// 0 stored; -1 refused (occupied unit, null packet, offset outside the free units).
int nolt_buff_recv_add(nolt_buff_recv_t *buf, nolt_pkt_t *pkt, int offset);
void nolt_buff_recv_ack(nolt_buff_recv_t *buf, int n);
int nolt_buff_recv_free_units(nolt_buff_recv_t *buf);
int nolt_buff_recv_data_size(nolt_buff_recv_t *buf);
int nolt_buff_recv_readable(nolt_buff_recv_t *buf);
// flags 1 take, 2 peek (one packet); otherwise a priority read (data
// priority) or a stream read. Bytes copied, never more than len.
int nolt_buff_recv_read(nolt_buff_recv_t *buf, void *dst, int len, int flags);
// Messages completed by this call (data-priority links).
int nolt_buff_recv_assemble(nolt_buff_recv_t *buf);
