// The send buffer: creation, growth, the two adds and the hand-outs.
#include "core/nolt_buff_send.h"

#include <errno.h>
#include <string.h>

#include "ccctrl/nolt_cc_measure.h"
#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_assert_line.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_send_ring.h"
#include "core/nolt_internal.h"
#include "core/nolt_profile.h"
#include "core/nolt_seq.h"

namespace {

// Reports every failure as ENOMEM under the caller's function name, then raises the assert with
// that same name, so both messages point at the operation that failed.
void logPoolError(const char *function) {
    char reason[128];
    NOLT_LOG_AS(NOLT_LOG_ERROR, function, " %s error %d:%s\n", function, nolt_wsa_from_errno(ENOMEM),
                nolt_error_text(ENOMEM, reason, sizeof(reason)));
    nolt_assert_line(function, "0");
}

// Gives a chain of blocks not yet in the ring back to the pool.
void recycleChain(nolt_buff_send_t *buf, nolt_pkt_t *first) {
    // A null chain is a no-op. increase() relies on this when takeChain() has already returned its
    // own packets and handed back null.
    while (first != nullptr) {
        nolt_pkt_t *next = first->next;  // null behind the last one (cleared by the pool)
        nolt_buff_pool_recycle(buf->links.pool, first);
        first = next;
    }
}

// Takes n packets from the pool, marked unsent and linked to each other;
// the first, with *last the last one, or null (nothing kept) when the pool
// fails.
nolt_pkt_t *takeChain(nolt_buff_send_t *buf, int n, nolt_pkt_t **last) {
    nolt_pkt_t *first = nullptr, *prev = nullptr;
    for (int i = 0; i < n; ++i) {
        nolt_pkt_t *pkt = nolt_buff_pool_apply_pkt(buf->links.pool, buf->pool_full_clear);
        if (pkt == nullptr) {
            // The packets taken so far form a chain that ends in null, because the pool clears
            // next, so the whole partial chain can be returned from its first packet.
            recycleChain(buf, first);
            return nullptr;
        }
        nolt_sndbuf_mark_unsent(pkt);
        if (prev != nullptr) {
            prev->next = pkt;
        } else {
            first = pkt;
        }
        prev = pkt;
    }
    *last = prev;
    return first;
}

// An index of `capacity` entries holding the handed-out blocks from entry 0.
nolt_pkt_t **newIndex(const nolt_buff_send_t *buf, int capacity) {
    auto **index = static_cast<nolt_pkt_t **>(nolt_calloc(static_cast<size_t>(capacity), sizeof(nolt_pkt_t *)));
    if (index == nullptr) return nullptr;
    // Unrolls the old ring so that the oldest handed-out block lands in entry 0. With 32 blocks,
    // sent_head 30 and sent_count 4, entries 30, 31, 0 and 1 become 0 to 3. block_count must still
    // be the old size here, because the modulo belongs to the old index.
    for (int i = 0; i < buf->sent_count; ++i) index[i] = buf->sent_index[(buf->sent_head + i) % buf->block_count];
    return index;
}

// 32 more blocks right after m_pLastBlock; false when the pool fails.
bool increase(nolt_buff_send_t *buf) {
    nolt_pkt_t *last = nullptr;
    nolt_pkt_t *first = takeChain(buf, NOLT_SNDBUF_GROW_STEP, &last);
    nolt_pkt_t **index = first != nullptr ? newIndex(buf, buf->block_count + NOLT_SNDBUF_GROW_STEP) : nullptr;
    // Both allocations are checked before the buffer is touched, so a failure leaves the ring, the
    // index and block_count as they were.
    if (index == nullptr) {
        recycleChain(buf, first);
        logPoolError("nolt_buff_send_increase");
        return false;
    }
    nolt_free(buf->sent_index);
    buf->sent_index = index;
    // newIndex() copied the entries to the front, so the old head no longer applies.
    buf->sent_head = 0;
    // The new chain must take over the old follower before m_pLastBlock->next is overwritten, or
    // the rest of the ring would be lost. m_pLastBlock itself stays the next block to write, now
    // with 32 more free blocks behind it.
    last->next = buf->m_pLastBlock->next;
    buf->m_pLastBlock->next = first;
    buf->block_count += NOLT_SNDBUF_GROW_STEP;
    return true;
}

// Grows until `needed` packets are fewer than the blocks.
bool growFor(nolt_buff_send_t *buf, int needed) {
    // Equality also grows, so at least one block stays free. Without it a full ring would bring
    // m_pLastBlock round to m_pCurrBlock, which is how an empty unsent part is recognised. With 32
    // blocks, 31 packets fit and 32 make the ring grow to 64.
    while (needed >= buf->block_count) {
        if (!increase(buf)) return false;
    }
    return true;
}

// Rounds up: 3000 bytes at 1400 per packet give (3000 + 1399) / 1400 = 3. The sum is made in 64
// bits so that a large len cannot overflow it. An empty or negative len, or a zero payload, gives
// 0, which callers treat as nothing to write.
int packetCount(int len, uint32_t payload) {
    if (len < 1 || payload < 1) return 0;
    return static_cast<int>((static_cast<int64_t>(len) + payload - 1) / payload);
}

// Wraps from 4094 to 1, so 0 is never issued.
uint16_t nextMsgNo(uint16_t n) { return n >= NOLT_MSG_NO_MAX ? 1 : static_cast<uint16_t>(n + 1); }

// Writes count packets from m_pLastBlock on (m_pLastBlock is not moved);
// the last one written.
nolt_pkt_t *writePackets(nolt_buff_send_t *buf, const uint8_t *data, int len, int count, uint32_t payload,
                         uint16_t msgNo, int classBit, bool begins, bool ends, uint8_t classFlag) {
    // One time stamp serves the whole call, so its packets share the same queue_time.
    uint64_t now = nolt_now_us();
    nolt_pkt_t *pkt = buf->m_pLastBlock, *last = nullptr;
    for (int i = 0; i < count; ++i) {
        int offset = static_cast<int>(payload) * i;
        // Every packet but the last is full. For 3000 bytes at 1400 the offsets are 0, 1400 and
        // 2800, and the last packet carries 200 bytes.
        int bytes = i + 1 < count ? static_cast<int>(payload) : len - offset;
        // A message that fits one packet gets both boundary bits. A piece of a longer message gets
        // only the bits its caller asked for.
        int boundary = (i == 0 && begins ? NOLT_BOUNDARY_FIRST : 0) | (i + 1 == count && ends ? NOLT_BOUNDARY_LAST : 0);
        int version = pkt->version == 2 ? 2 : 1;
        pkt->hdr[1] = 0;  // a reused block: no extension flag left over
        pkt->ext = nullptr;
        pkt->ext_wire = 0;
        pkt->hlen = NOLT_HDR_LEN;
        nolt_pkt_set_data(pkt, version, 0, 0, boundary, classBit, msgNo, 0);
        // Needed after the header is rebuilt: hdr[1] was zeroed above, and that is where packets
        // other than version 2 keep the sequence field.
        nolt_sndbuf_mark_unsent(pkt);
        nolt_pkt_set_payload(pkt, data + offset, bytes);
        pkt->queue_time = now;
        pkt->class_flag = classFlag;
        pkt->state_flags = 0;
        last = pkt;
        pkt = pkt->next;
    }
    return last;
}

// The block the next high-priority message follows: the last one still
// waiting when there is one, else the block right before m_pCurrBlock (the
// last handed out; with nothing handed out, the last free block, found from
// `freeStart`). The stored insert point is trusted only in the first case:
// once its message has left and been released it is a free block, which
// growth can move away from m_pFirstBlock and the adds can write over.
nolt_pkt_t *highInsertPoint(nolt_buff_send_t *buf, nolt_pkt_t *freeStart) {
    if (buf->hi_unsent > 0) return buf->m_priority_insert_blk;
    // The packet handed out last sits directly before m_pCurrBlock, and the index finds it without
    // walking the singly linked ring.
    if (buf->sent_count > 0) return buf->sent_index[(buf->sent_head + buf->sent_count - 1) % buf->block_count];
    nolt_pkt_t *pkt = freeStart;
    // The walk starts behind the new message and passes over free blocks until it meets the one
    // linked to m_pCurrBlock. The block_count bound ends it if no such block is found.
    for (int i = 0; i < buf->block_count && pkt != nullptr; ++i, pkt = pkt->next) {
        if (pkt->next == buf->m_pCurrBlock) return pkt;
    }
    nolt_sndbuf_log_null(__func__, __LINE__, "m_pFirstBlock");
    return nullptr;
}

// Places a high-priority message (from `first` to `last`, just written at
// the end) ahead of the ordinary data still waiting, behind any waiting
// high-priority message; `waiting` tells whether anything was unsent before.
void placeHighPriority(nolt_buff_send_t *buf, nolt_pkt_t *first, nolt_pkt_t *last, bool waiting) {
    // Read before any relinking, since last->next is about to point at ordinary data.
    nolt_pkt_t *afterNew = last->next;
    nolt_pkt_t *insert = waiting ? highInsertPoint(buf, afterNew) : buf->tail;
    if (insert == nullptr || insert == buf->tail) {  // nothing ordinary waits: the message stays at the end
        buf->m_priority_insert_blk = buf->tail = last;
        buf->m_pLastBlock = afterNew;
        return;
    }
    // Takes the new message out of the end of the ring and puts it in behind insert. With P sent,
    // A and B waiting and H1, H2 just written, P A B H1 H2 F becomes P H1 H2 A B F. The tail stays
    // on B, because ordinary data is still last.
    buf->tail->next = afterNew;
    buf->m_pLastBlock = afterNew;
    nolt_pkt_t *follower = insert->next;
    last->next = follower;
    insert->next = first;
    // The message went in directly before the next packet to send, so the send position must move
    // back to its first packet or it would be skipped. If nothing is handed out yet, m_pFirstBlock
    // stood on the same block and has to move too.
    if (buf->m_pCurrBlock == follower) {
        buf->m_pCurrBlock = first;
        if (buf->m_pFirstBlock == follower) buf->m_pFirstBlock = first;
    }
    // The next high-priority message goes behind this one, which keeps messages of that class in
    // the order they were added.
    buf->m_priority_insert_blk = last;
}

}  // namespace

// Version 2 keeps the full 32 bits in hdr[2]. Other packets have 31 bits in hdr[1] with the top
// bit cleared, so the unsent mark 0xFFFFFFFF is stored there as 0x7FFFFFFF.
void nolt_sndbuf_set_seq_field(nolt_pkt_t *pkt, uint32_t value) {
    if (pkt->version == 2) {
        pkt->hdr[2] = value;
    } else {
        pkt->hdr[1] = value & 0x7FFFFFFF;
    }
}

void nolt_sndbuf_mark_unsent(nolt_pkt_t *pkt) { nolt_sndbuf_set_seq_field(pkt, 0xFFFFFFFFu); }
void nolt_sndbuf_mark_released(nolt_pkt_t *pkt) { nolt_sndbuf_set_seq_field(pkt, 0xFFFFFFFEu); }

const char *nolt_sndbuf_name(const nolt_buff_send_t *buf) {
    return buf->links.conn != nullptr ? nolt_conn_name(buf->links.conn) : "";
}

// The offset counts from m_pFirstBlock. Handed-out packets come straight from the index, later
// ones by walking: with sent_count 5, offset 7 is two steps past m_pCurrBlock. The caller must
// hold the lock.
nolt_pkt_t *nolt_sndbuf_at(nolt_buff_send_t *buf, int offset) {
    if (offset < buf->sent_count) return buf->sent_index[(buf->sent_head + offset) % buf->block_count];
    nolt_pkt_t *pkt = buf->m_pCurrBlock;  // not handed out yet: walk the unsent part
    for (int i = buf->sent_count; i < offset && pkt != nullptr; ++i) pkt = pkt->next;
    return pkt;
}

// Drops only the index entry. The caller moves m_pFirstBlock itself, and the two must stay in step
// because offsets count from both. sent_count must be above 0.
void nolt_sndbuf_pop_sent(nolt_buff_send_t *buf) {
    buf->sent_head = (buf->sent_head + 1) % buf->block_count;
    --buf->sent_count;
}

void nolt_sndbuf_log_null(const char *function, int line, const char *what) {
    NOLT_LOG_AS(NOLT_LOG_WARN, function, " %s:%s:%d %s ptr is null\n", "nolt_buff_send.cpp", function, line, what);
}

// Builds a closed ring of 32 blocks with every position on the same block, which is the empty
// state. The structure is zeroed on allocation, so the counters start at 0. Returns null on
// failure, with nothing kept.
nolt_buff_send_t *nolt_buff_send_init(const nolt_buff_send_links_t *links, uint32_t payload, int flags) {
    auto *buf = nolt_calloc_one<nolt_buff_send_t>();
    if (buf == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc self, error %d, %s", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    buf->links = *links;
    buf->payload = payload;
    buf->block_count = NOLT_SNDBUF_GROW_STEP;
    buf->msg_no = buf->hi_msg_no = 1;
    buf->data_priority = (flags & NOLT_SNDBUF_DATA_PRIORITY) ? 1 : 0;
    buf->pool_full_clear = (flags & NOLT_SNDBUF_FEC) && nolt_profile()->has_fec ? 1 : 0;
    buf->lock = nolt_mutex_create();
    buf->sent_index = static_cast<nolt_pkt_t **>(nolt_calloc(NOLT_SNDBUF_GROW_STEP, sizeof(nolt_pkt_t *)));
    nolt_pkt_t *last = nullptr;
    // Packets are taken only once the lock and the index exist, so a null first covers all three
    // failures and no packet has to be given back below.
    nolt_pkt_t *first =
        buf->lock != nullptr && buf->sent_index != nullptr ? takeChain(buf, NOLT_SNDBUF_GROW_STEP, &last) : nullptr;
    if (first == nullptr) {
        logPoolError("nolt_buff_send_init");
        nolt_free(buf->sent_index);
        nolt_mutex_destroy(buf->lock);
        nolt_free(buf);
        return nullptr;
    }
    last->next = first;
    buf->anchor = buf->m_pFirstBlock = buf->m_pCurrBlock = buf->m_pLastBlock = first;
    buf->m_priority_insert_blk = buf->tail = first;
    return buf;
}

// The ring has no null end, so the loop counts block_count steps from anchor. No lock is taken and
// the lock itself is destroyed, so no other thread may still be using the buffer.
void nolt_buff_send_release(nolt_buff_send_t *buf) {
    if (buf == nullptr) return;
    nolt_pkt_t *pkt = buf->anchor;
    for (int i = 0; i < buf->block_count; ++i) {
        if (pkt == nullptr) {
            nolt_sndbuf_log_null(__func__, __LINE__, "node");
            break;
        }
        nolt_pkt_t *next = pkt->next;
        nolt_free(pkt);
        pkt = next;
    }
    nolt_free(buf->sent_index);
    nolt_mutex_destroy(buf->lock);
    nolt_free(buf);
}

void nolt_buff_send_set_loss_lists(nolt_buff_send_t *buf, nolt_sndloss_t *loss, nolt_sndloss_t *high_loss) {
    nolt_lock_guard guard(buf->lock);
    buf->links.loss = loss;
    buf->links.high_loss = high_loss;
}

// The priority add cuts its data by this value, while nolt_buff_send_add_impl takes the payload
// from its caller. Packets already written keep their size.
void nolt_buff_send_set_payload(nolt_buff_send_t *buf, uint32_t payload) {
    nolt_lock_guard guard(buf->lock);
    buf->payload = payload;
}

// Queues one complete ordinary message, with both boundaries set. The packets are written from
// m_pLastBlock on, and the position moves only afterwards. The unnamed flags argument is ignored.
int nolt_buff_send_add_impl(nolt_buff_send_t *buf, const void *data, int len, int, uint32_t payload) {
    int count = packetCount(len, payload);
    if (count > 0 && data == nullptr) return 0;
    nolt_lock_guard guard(buf->lock);
    // Packets sent but not yet released still occupy blocks, and the queued counters include them.
    if (count > 0 && !growFor(buf, count + buf->queued + buf->hi_queued)) return 0;
    if (count > 0) {
        nolt_pkt_t *last = writePackets(buf, static_cast<const uint8_t *>(data), len, count, payload, buf->msg_no, 0,
                                        true, true, 0);
        buf->tail = last;
        buf->m_pLastBlock = last->next;
        buf->queued += count;
    }
    // Outside the condition, so a call with len 0 uses up a message number although it queues
    // nothing.
    buf->msg_no = nextMsgNo(buf->msg_no);
    return count;
}

int nolt_buff_send_add_within(nolt_buff_send_t *buf, const void *data, int len, uint32_t payload, uint32_t capacity,
                              int *queuedBefore) {
    // nolt_buff_send_add_impl takes the same lock again below, so the mutex has to allow relocking
    // by its owner.
    nolt_lock_guard guard(buf->lock);
    const int queued = buf->queued + buf->hi_queued;
    *queuedBefore = queued;
    if (queued >= static_cast<int>(capacity)) return -1;
    // With payload 1400, capacity 10 and 8 packets queued, room is 2800 bytes. A len of 5000 is
    // then cut to 2800, and those bytes go out as a complete message of two packets. The product
    // is made in 64 bits to avoid overflow.
    const int64_t room = static_cast<int64_t>(payload) * (static_cast<int64_t>(capacity) - queued);
    const int n = room < len ? static_cast<int>(room) : len;
    return nolt_buff_send_add_impl(buf, data, n, 0, payload) > 0 ? n : 0;
}

// A message may be spread over several adds: BEGIN and END set the boundary bits, and the pieces
// share one number until END. Each class has its own number sequence. Packets are first written at
// the end, and high-priority ones are then moved forward.
int nolt_buff_send_data_priority_add_buff(nolt_buff_send_t *buf, const void *data, int len, int msg_flags) {
    nolt_lock_guard guard(buf->lock);
    int count = packetCount(len, buf->payload);
    if (count > 0 && data == nullptr) return 0;
    if (count > 0 && !growFor(buf, count + buf->queued + buf->hi_queued)) return 0;
    bool high = (msg_flags & NOLT_MSG_HIGH) != 0, ends = (msg_flags & NOLT_MSG_END) != 0;
    if (count > 0) {
        nolt_pkt_t *first = buf->m_pLastBlock;
        // Taken before the positions move: it tells whether older data is still unsent, which
        // decides if the new message has anything to overtake.
        bool waiting = buf->m_pCurrBlock != first;
        nolt_pkt_t *last = writePackets(buf, static_cast<const uint8_t *>(data), len, count, buf->payload,
                                        high ? buf->hi_msg_no : buf->msg_no, high ? 0 : 1,
                                        (msg_flags & NOLT_MSG_BEGIN) != 0, ends, high ? 1 : 0);
        if (high) {
            placeHighPriority(buf, first, last, waiting);
            buf->hi_queued += count;
            // Must follow placeHighPriority(), which reads hi_unsent to learn whether an earlier
            // high-priority message is still waiting. Counting the new packets first would make it
            // trust an outdated insert point.
            buf->hi_unsent += count;
        } else {
            buf->tail = last;
            buf->m_pLastBlock = last->next;
            buf->queued += count;
        }
    }
    if (ends) {
        if (high) {
            buf->hi_msg_no = nextMsgNo(buf->hi_msg_no);
        } else {
            buf->msg_no = nextMsgNo(buf->msg_no);
        }
    }
    return len;
}

// Hands out the next unsent packet, or null when there is none. The packet stays in the ring, now
// reachable through sent_index, until an acknowledgement releases it.
nolt_pkt_t *nolt_buff_send_read_data(nolt_buff_send_t *buf) {
    nolt_lock_guard guard(buf->lock);
    if (buf->m_pCurrBlock == buf->m_pLastBlock) return nullptr;
    nolt_pkt_t *pkt = buf->m_pCurrBlock;
    nolt_sockpk_t *sk = buf->links.sk;
    pkt->state_flags = 0;
    pkt->send_time = nolt_now_us();
    nolt_rate_skb_sent(sk, pkt);
    // The sequence number is given at hand-out and not when the data is added. A high-priority
    // message can therefore overtake waiting data and the numbers still rise in sending order.
    sk->snd_curr = nolt_seq_incr(sk->snd_curr);
    nolt_sndbuf_set_seq_field(pkt, static_cast<uint32_t>(sk->snd_curr));
    if (buf->data_priority) {
        // Moves the insert point along when the packet right behind it leaves, so it does not fall
        // behind the send position.
        if (buf->m_priority_insert_blk->next == pkt) buf->m_priority_insert_blk = pkt;
        if ((pkt->class_flag & 1) && buf->hi_unsent > 0) --buf->hi_unsent;
    }
    ++sk->packets_out;
    // The slot is free because growFor() keeps the packets fewer than block_count, which is also
    // the number of index entries.
    buf->sent_index[(buf->sent_head + buf->sent_count) % buf->block_count] = pkt;
    ++buf->sent_count;
    buf->m_pCurrBlock = pkt->next;
    if (buf->m_pCurrBlock == nullptr) nolt_sndbuf_log_null(__func__, __LINE__, "m_pCurrBlock");
    if (pkt->len <= NOLT_HDR_LEN) nolt_assert_line(__func__, "pkt->length > (int)nolt_pkt_head_len");
    return pkt;
}

// Prepares a packet for another transmission under its old sequence number. Returns null for an
// offset outside the handed-out packets and for data the peer has already acknowledged.
nolt_pkt_t *nolt_buff_send_read_data_retx(nolt_buff_send_t *buf, int offset) {
    nolt_lock_guard guard(buf->lock);
    if (offset < 0 || offset >= buf->sent_count) {
        NOLT_LOG(NOLT_LOG_ERROR, " %s ----- internal_strerror  ----> offset=%d, count=%d[%d]\n",
                 nolt_sndbuf_name(buf), offset, buf->queued, buf->hi_queued);
        return nullptr;
    }
    nolt_pkt_t *pkt = nolt_sndbuf_at(buf, offset);
    nolt_sockpk_t *sk = buf->links.sk;
    if (pkt->state_flags & (NOLT_PKT_ACKED | NOLT_PKT_SACKED)) return nullptr;
    if (nolt_seq_cmp(sk->last_ack_recv, nolt_pkt_data_seq(pkt)) > 0) return nullptr;
    // Each flag guards its counter, so a packet resent twice in a row counts once in lost_out and
    // retrans_out. NOLT_PKT_EVER_RETRANS stays set until release, where it rules out an RTT
    // sample.
    if (!(pkt->state_flags & NOLT_PKT_LOST)) {
        ++sk->lost_out;
        ++sk->lost;
        pkt->state_flags |= NOLT_PKT_LOST;
    }
    if (!(pkt->state_flags & NOLT_PKT_RETRANS)) {
        pkt->state_flags |= NOLT_PKT_RETRANS | NOLT_PKT_EVER_RETRANS;
        ++sk->retrans_out;
    }
    // Restarts the packet's age, so the loss checks measure from the latest transmission.
    pkt->send_time = nolt_now_us();
    nolt_rate_skb_sent(sk, pkt);
    return pkt;
}

int nolt_buff_send_queued(nolt_buff_send_t *buf) {
    nolt_lock_guard guard(buf->lock);
    return buf->queued + buf->hi_queued;
}

bool nolt_buff_send_has_unsent(nolt_buff_send_t *buf) {
    nolt_lock_guard guard(buf->lock);
    // The two positions meet only when everything written has been handed out, because the ring is
    // never filled completely.
    return buf->m_pCurrBlock != buf->m_pLastBlock;
}
