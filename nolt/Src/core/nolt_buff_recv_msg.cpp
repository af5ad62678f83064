// The receive buffer's message side on data-priority links: message queues
// by class, the ring walk that files packets into them, the look-ahead that
// takes complete high-priority messages early, and the priority read.
#include <errno.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_recv_msg.h"
#include "core/nolt_pkt.h"

namespace {

const int kOrdinary = 0, kHigh = 1;

// Numbers run from 1 to 4094: after 4094 the sum is 0xFFF, which is replaced by 1, so 0 and 4095
// are never expected.
uint16_t nextExpected(uint16_t n) {
    uint16_t next = static_cast<uint16_t>((n + 1) & 0xFFF);
    return next == 0xFFF || next == 0 ? 1 : next;
}

// Class bit 1 is ordinary (queue 0), 0 high priority (queue 1).
int queueOf(const nolt_pkt_t *pkt) { return nolt_pkt_data_class(pkt) ? kOrdinary : kHigh; }

nolt_msg_node_t *nodeGet(nolt_msg_pool_t *pool) {
    {
        nolt_lock_guard guard(pool->lock);
        if (nolt_msg_node_t *node = pool->free) {
            pool->free = node->next;
            *node = {};
            return node;
        }
    }
    // Allocated outside the lock. Reused nodes are cleared above, so both ways give a node with
    // null links and zero counts.
    return nolt_calloc_one<nolt_msg_node_t>();
}

// Overwrites node->next, so the caller must have unlinked the node and read its successor before.
void nodePut(nolt_msg_pool_t *pool, nolt_msg_node_t *node) {
    nolt_lock_guard guard(pool->lock);
    node->next = pool->free;
    pool->free = node;
}

// The node's next must be null, as nodeGet leaves it, since it becomes the end of the list.
void appendNode(nolt_msg_queue_t *q, nolt_msg_node_t *node) {
    if (q->last != nullptr) {
        q->last->next = node;
    } else {
        q->first = node;
    }
    q->last = node;
}

// Moves the expected number on and raises the queue's and the buffer's counts together; the
// priority read lowers both again when the message is used up.
void completeMessage(nolt_buff_recv_t *buf, nolt_msg_queue_t *q, nolt_msg_node_t *node) {
    node->msg |= NOLT_MSG_COMPLETE;
    q->expected = nextExpected(q->expected);
    ++q->complete;
    ++buf->complete;
}

bool isOpen(const nolt_msg_node_t *node) { return node != nullptr && !(node->msg & NOLT_MSG_COMPLETE); }

// Checks a packet of the ring walk against its queue and files it; false
// stops the walk at this packet.
bool checkAndFile(nolt_buff_recv_t *buf, nolt_pkt_t *pkt) {
    nolt_msg_queue_t *q = buf->queues[queueOf(pkt)];
    uint16_t msg = static_cast<uint16_t>(nolt_pkt_data_msgno(pkt));
    if (msg != q->expected) {
        // The walk comes back to the same packet on each assemble call, so without stalled_pos the
        // log would fill with one error.
        if (buf->stalled_pos != buf->m_iStartPos) {  // once per stopped position
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_buff_recv_check", " error Pri/StartPos/recvMsg/PktMsgSeq:%d, %d, %d, %d\n",
                        q->index, buf->m_iStartPos, q->expected, msg);
            buf->stalled_pos = buf->m_iStartPos;
        }
        return false;
    }
    // With a ring's worth of packets queued, filing waits for the user to read. It goes on while
    // no message is complete, because the reader could then free nothing and both sides would wait
    // for ever.
    if (q->packets >= buf->unit_count && q->complete > 0) return false;
    int boundary = nolt_pkt_data_boundary(pkt);
    bool starts = (boundary & NOLT_BOUNDARY_FIRST) || !isOpen(q->last);  // a piece without its start opens a message
    if (starts) {
        nolt_msg_node_t *node = nodeGet(buf->node_pool);
        if (node == nullptr) return false;
        node->msg = msg;
        node->pkt_count = 1;
        node->first = pkt;
        appendNode(q, node);
    } else {
        q->last_pkt->msg_next = pkt;
        ++q->last->pkt_count;
    }
    pkt->msg_next = nullptr;
    q->last_pkt = pkt;
    ++q->packets;
    // A packet with both boundary bits opens and completes its message in this one call.
    if (boundary & NOLT_BOUNDARY_LAST) completeMessage(buf, q, q->last);
    return true;
}

// Empties the acknowledged part of the ring in order. The packet's flag tells who owns it once its
// unit is cleared: a message queue, or the pool if the user has already read it.
void ringWalk(nolt_buff_recv_t *buf) {
    while (buf->m_iStartPos != buf->ack_pos) {
        int pos = buf->m_iStartPos;
        nolt_pkt_t *pkt = buf->units[pos];
        if (pkt == nullptr) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_buff_recv_assemble", " invalid unit m_iStartPos [%d]\n", pos);
        } else if (pkt->recv_flags & NOLT_RCV_IN_RING) {
            // Returns before the unit is cleared, so the packet stays at the read position and the
            // next call tries it again.
            if (!checkAndFile(buf, pkt)) return;
            pkt->recv_flags = NOLT_RCV_QUEUED;
        } else if (pkt->recv_flags & NOLT_RCV_TAKEN_EARLY) {
            // Filed earlier by takeEarly. With its unit cleared the queue is the only owner, and
            // the priority read may recycle it.
            pkt->recv_flags = NOLT_RCV_QUEUED;
        } else if (pkt->recv_flags & NOLT_RCV_READ_EARLY) {
            // The user has read it already and the ring held the last reference.
            nolt_buff_pool_recycle(buf->pool, pkt);
        }
        buf->units[pos] = nullptr;
        buf->m_iStartPos = (pos + 1) % buf->unit_count;
        buf->stream_notch = 0;
        buf->stalled_pos = -1;
    }
}

// Takes the high-priority message in units [from, from + count) early.
void takeEarly(nolt_buff_recv_t *buf, int from, int count) {
    nolt_msg_queue_t *q = buf->queues[kHigh];
    nolt_msg_node_t *node = nodeGet(buf->node_pool);
    // Nothing has been touched yet, so the message simply stays in the ring for a later call.
    if (node == nullptr) return;
    nolt_pkt_t *prev = nullptr;
    for (int i = 0; i < count; ++i) {
        nolt_pkt_t *pkt = buf->units[(from + i) % buf->unit_count];
        // The unit keeps its pointer, so the position stays occupied: a repeated packet is still
        // refused, and the ring walk later finds the packet by this flag.
        pkt->recv_flags = NOLT_RCV_TAKEN_EARLY;
        pkt->msg_next = nullptr;
        if (prev != nullptr) {
            prev->msg_next = pkt;
        } else {
            node->first = pkt;
        }
        prev = pkt;
    }
    node->msg = static_cast<uint16_t>(nolt_pkt_data_msgno(node->first));
    node->pkt_count = count;
    appendNode(q, node);
    q->last_pkt = prev;
    q->packets += count;
    completeMessage(buf, q, node);
}

// Searches from the read position, over gaps, for whole high-priority messages in consecutive
// units. start is the unit of the current message's first packet, or -1 while none is being
// followed.
int lookAhead(nolt_buff_recv_t *buf) {
    nolt_msg_queue_t *q = buf->queues[kHigh];
    // Acknowledged units plus those up to the farthest stored packet. With 16 units, read position
    // 14, ACK position 2 and max_pos 3 this is 4 + 3 + 1 = 8, covering units 14 to 5.
    int span = (buf->ack_pos - buf->m_iStartPos + buf->unit_count) % buf->unit_count + buf->max_pos + 1;
    if (span > buf->unit_count - 1) span = buf->unit_count - 1;
    int taken = 0, start = -1, length = 0;
    uint32_t msg = 0;
    for (int i = 0; i < span; ++i) {
        int pos = (buf->m_iStartPos + i) % buf->unit_count;
        nolt_pkt_t *pkt = buf->units[pos];
        // A gap, a packet already taken early or an ordinary packet breaks the run, so a message
        // around it is not taken.
        if (pkt == nullptr || !(pkt->recv_flags & NOLT_RCV_IN_RING) || queueOf(pkt) != kHigh) {
            start = -1;
            continue;
        }
        int boundary = nolt_pkt_data_boundary(pkt);
        if (boundary & NOLT_BOUNDARY_FIRST) {
            start = pos;
            length = 0;
            msg = nolt_pkt_data_msgno(pkt);
        } else if (start < 0 || nolt_pkt_data_msgno(pkt) != msg) {
            start = -1;
            continue;
        }
        ++length;
        if (!(boundary & NOLT_BOUNDARY_LAST)) continue;
        bool full = q->packets >= buf->unit_count && q->complete > 0;
        // High-priority messages are handed over in number order. If 7 is expected but has a gap,
        // a complete 8 ends the search; if 7 is whole, taking it makes 8 the expected one and the
        // same pass can take both.
        if (msg != q->expected || full) break;
        takeEarly(buf, start, length);
        ++taken;
        start = -1;
    }
    return taken;
}

void freeChainOwned(nolt_pkt_t *pkt) {
    while (pkt != nullptr) {
        // Read before the packet may be freed.
        nolt_pkt_t *next = pkt->msg_next;
        if (pkt->recv_flags & NOLT_RCV_QUEUED) nolt_free(pkt);  // the others are freed with the ring
        pkt = next;
    }
}

}  // namespace

// On false the parts already made stay in buf, and the caller must run the teardown to free them.
bool nolt_msg_setup(nolt_buff_recv_t *buf) {
    for (int i = 0; i < 2; ++i) {
        buf->queues[i] = nolt_calloc_one<nolt_msg_queue_t>();
        if (buf->queues[i] == nullptr) {
            NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_buff_recv_init", " nolt_msg_queue_init error.\n");
            return false;
        }
        buf->queues[i]->index = i;
        buf->queues[i]->expected = 1;
    }
    buf->node_pool = nolt_calloc_one<nolt_msg_pool_t>();
    if (buf->node_pool != nullptr) buf->node_pool->lock = nolt_mutex_create();
    if (buf->node_pool == nullptr || buf->node_pool->lock == nullptr) {
        NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_buff_recv_init", " nolt_msg_pool_init error.\n");
        return false;
    }
    return true;
}

void nolt_msg_teardown(nolt_buff_recv_t *buf) {
    for (nolt_msg_queue_t *q : buf->queues) {
        if (q == nullptr) continue;
        for (nolt_msg_node_t *node = q->first; node != nullptr;) {
            nolt_msg_node_t *next = node->next;
            freeChainOwned(node->first);
            nolt_free(node);
            node = next;
        }
        nolt_free(q);
    }
    if (nolt_msg_pool_t *pool = buf->node_pool) {
        for (nolt_msg_node_t *node = pool->free; node != nullptr;) {
            nolt_msg_node_t *next = node->next;
            nolt_free(node);
            node = next;
        }
        nolt_mutex_destroy(pool->lock);
        nolt_free(pool);
    }
}

// The walk goes first so that acknowledged messages are filed and the expected number is current
// before lookAhead compares against it. The walk returns nothing, so its share is the rise in
// buf->complete.
int nolt_msg_assemble(nolt_buff_recv_t *buf) {
    int before = buf->complete;
    ringWalk(buf);
    int filed = buf->complete - before;
    return filed + lookAhead(buf);
}

// Fills dst from complete messages, high priority first, and may run over several messages in one
// call without marking their borders. Pieces of a class with no complete message are left waiting.
int nolt_msg_priority_read(nolt_buff_recv_t *buf, uint8_t *dst, int len) {
    int remaining = len;
    int order[3] = {kHigh, kOrdinary, -1};
    // pri_notch belongs to the first packet of the message that the last read cut off, so that
    // class must come first; applied to another packet it would skip unread bytes. For an ordinary
    // message the order is ordinary, high, ordinary.
    if (buf->reading_class >= 0) {
        order[0] = buf->reading_class;
        order[1] = kHigh;
        order[2] = kOrdinary;
    }
    for (int cls : order) {
        if (cls < 0) break;
        nolt_msg_queue_t *q = buf->queues[cls];
        while (q->complete > 0 && remaining > 0) {
            nolt_msg_node_t *node = q->first;
            if (node == nullptr) {
                NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_buff_recv_read", " some error or bug.\n");
                break;
            }
            if (node->first == nullptr) {
                NOLT_LOG_AS(NOLT_LOG_ERROR, "nolt_buff_recv_read", " some error happened msg[%d]\n", node->msg & 0xFFF);
            }
            while (node->first != nullptr && remaining > 0) {
                nolt_pkt_t *pkt = node->first;
                int avail = nolt_rcvbuf_payload_len(pkt) - buf->pri_notch;
                if (avail < 0) avail = 0;
                // The packet holds more than fits. With 100 bytes wanted and 150 available,
                // pri_notch becomes 100 and the next read starts with the remaining 50.
                if (remaining < avail) {
                    memcpy(dst + (len - remaining), pkt->body + buf->pri_notch, static_cast<size_t>(remaining));
                    buf->pri_notch += remaining;
                    buf->reading_class = cls;
                    return len;
                }
                memcpy(dst + (len - remaining), pkt->body + buf->pri_notch, static_cast<size_t>(avail));
                remaining -= avail;
                buf->pri_notch = 0;
                --node->pkt_count;
                --q->packets;
                // The link is read before the packet is recycled, after which it could be reused.
                node->first = pkt->msg_next;
                if (q->last_pkt == pkt) q->last_pkt = nullptr;
                if (pkt->recv_flags & NOLT_RCV_QUEUED) {
                    nolt_buff_pool_recycle(buf->pool, pkt);
                } else {
                    // The ring still points to this packet, so it cannot go back to the pool yet;
                    // the flag leaves that to the ring walk.
                    pkt->recv_flags = NOLT_RCV_READ_EARLY;
                }
            }
            // dst filled up exactly at a packet's end. The notch is 0, but the class is kept so
            // that the next read goes on with this message.
            if (node->first != nullptr) {
                buf->reading_class = cls;
                return len;
            }
            // The message is used up. Its successor is taken first, because nodePut reuses the
            // next link.
            q->first = node->next;
            if (q->last == node) q->last = nullptr;
            nodePut(buf->node_pool, node);
            --q->complete;
            --buf->complete;
            buf->reading_class = -1;
        }
    }
    return len - remaining;
}
