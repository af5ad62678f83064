// The receive buffer: the ring, storing, the ACK position and the reads of
// single packets and of the byte stream.
#include "core/nolt_buff_recv.h"

#include <errno.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_assert_line.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_recv_msg.h"
#include "core/nolt_pkt.h"

namespace {

// Acknowledged units not yet read, across the wrap: with 16 units, read position 14 and ACK
// position 2, (2 - 14 + 16) % 16 = 4.
int dataSize(const nolt_buff_recv_t *buf) {
    return (buf->ack_pos - buf->m_iStartPos + buf->unit_count) % buf->unit_count;
}

// One unit always stays empty, because equal read and ACK positions mean that nothing is readable.
// With 16 units and 4 in use, 11 are free.
int freeUnits(const nolt_buff_recv_t *buf) { return buf->unit_count - dataSize(buf) - 1; }

// The FEC scheme's words ahead of the user bytes (FEC mode). Kinds 2 and 3
// are dropped on arrival, so only kind 1 reaches the ring; kind 2's skip is
// kept with the read rule.
int payloadSkip(const nolt_pkt_t *pkt) {
    if (pkt->payload_kind == 2) return 20;
    if (pkt->payload_kind == 1) return 4;
    return 0;
}

// The packet at the read position leaves the ring.
void dropReadPacket(nolt_buff_recv_t *buf) {
    nolt_pkt_t *pkt = buf->units[buf->m_iStartPos];
    buf->units[buf->m_iStartPos] = nullptr;
    buf->m_iStartPos = (buf->m_iStartPos + 1) % buf->unit_count;
    // The notch counts bytes read from the packet at the read position, so it restarts with each
    // new one.
    buf->stream_notch = 0;
    if (pkt->recv_flags & NOLT_RCV_TAKEN_EARLY) {
        // Its message queue still holds it: the queue frees it once read.
        pkt->recv_flags = NOLT_RCV_QUEUED;
        return;
    }
    // Takes the pool's lock while the buffer's lock is held; that order must be kept everywhere.
    nolt_buff_pool_recycle(buf->pool, pkt);
}

// An acknowledged unit without a packet (never expected) is passed, so
// reading cannot stall on it.
void skipEmptyUnits(nolt_buff_recv_t *buf) {
    while (buf->m_iStartPos != buf->ack_pos && buf->units[buf->m_iStartPos] == nullptr) {
        buf->m_iStartPos = (buf->m_iStartPos + 1) % buf->unit_count;
        buf->stream_notch = 0;
    }
}

// Take and peek: one packet's remaining payload, at most len bytes.
int readOnePacket(nolt_buff_recv_t *buf, uint8_t *dst, int len, int flags) {
    skipEmptyUnits(buf);
    if (buf->m_iStartPos == buf->ack_pos || len <= 0) return 0;
    nolt_pkt_t *pkt = buf->units[buf->m_iStartPos];
    int remaining = nolt_rcvbuf_payload_len(pkt) - buf->stream_notch;
    if (remaining < 0) remaining = 0;
    int n = len < remaining ? len : remaining;
    memcpy(dst, pkt->body + buf->stream_notch, static_cast<size_t>(n));
    if (n < remaining) {
        if (flags == NOLT_RECV_TAKE) buf->stream_notch += n;  // the rest stays for the next read
        return n;
    }
    if (flags == NOLT_RECV_TAKE) {
        // Noted before the drop, after which the packet may already be in other hands.
        buf->last_read_seq = nolt_pkt_data_seq(pkt);
        dropReadPacket(buf);
    } else {
        buf->stream_notch = 0;
    }
    return n;
}

// Copies across packet borders until dst is full or the acknowledged data ends. With len 1000 and
// two packets of 600 user bytes, the first is copied and dropped, the second gives 400 and stays
// with stream_notch 400, and the next read starts with its last 200.
int streamRead(nolt_buff_recv_t *buf, uint8_t *dst, int len) {
    int copied = 0;
    for (skipEmptyUnits(buf); buf->m_iStartPos != buf->ack_pos && copied < len; skipEmptyUnits(buf)) {
        nolt_pkt_t *pkt = buf->units[buf->m_iStartPos];
        int skip = payloadSkip(pkt);
        // stream_notch counts user bytes only, so the skip is added anew on each visit to the
        // packet.
        int avail = nolt_rcvbuf_payload_len(pkt) - skip - buf->stream_notch;
        if (avail < 0) avail = 0;
        const uint8_t *from = pkt->body + skip + buf->stream_notch;
        // A packet that fits exactly is not cut: it takes the path below and is dropped at once.
        if (len - copied < avail) {
            int n = len - copied;
            memcpy(dst + copied, from, static_cast<size_t>(n));
            buf->stream_notch += n;
            return len;
        }
        memcpy(dst + copied, from, static_cast<size_t>(avail));
        copied += avail;
        buf->last_read_seq = nolt_pkt_data_seq(pkt);
        dropReadPacket(buf);
    }
    return copied;
}

}  // namespace

int nolt_rcvbuf_payload_len(const nolt_pkt_t *pkt) {
    // pkt->len counts from the start of buf, so the bytes ahead of body are subtracted: with len
    // 1016 and body 16 bytes in, the payload is 1000. A packet shorter than its header counts as
    // empty.
    int n = pkt->len - static_cast<int>(pkt->body - pkt->buf);
    return n > 0 ? n : 0;
}

nolt_buff_recv_t *nolt_buff_recv_init(nolt_buff_pool_t *pool, int units, int flags) {
    // As one unit stays empty, a ring of one could never hold a packet.
    if (units < 2) return nullptr;
    auto *buf = nolt_calloc_one<nolt_buff_recv_t>();
    if (buf != nullptr) {
        buf->units = static_cast<nolt_pkt_t **>(nolt_calloc(static_cast<size_t>(units), sizeof(nolt_pkt_t *)));
        buf->lock = nolt_mutex_create();
        if (buf->units == nullptr || buf->lock == nullptr) {
            nolt_free(buf->units);
            nolt_mutex_destroy(buf->lock);
            nolt_free(buf);
            buf = nullptr;
        }
    }
    if (buf == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt malloc self, error %d, %s\n", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    buf->pool = pool;
    buf->unit_count = units;
    buf->reading_class = -1;
    buf->stalled_pos = -1;
    buf->data_priority = (flags & NOLT_RCVBUF_DATA_PRIORITY) ? 1 : 0;
    if (buf->data_priority && !nolt_msg_setup(buf)) {
        // The setup may have stopped half-way; the teardown copes with missing queues and a
        // missing node pool.
        nolt_buff_recv_destroy(buf);
        return nullptr;
    }
    return buf;
}

void nolt_buff_recv_destroy(nolt_buff_recv_t *buf) {
    if (buf == nullptr) return;
    // Must run before the ring is freed: a message chain can pass through packets that the ring
    // still holds, and the teardown reads their flags and links.
    nolt_msg_teardown(buf);  // frees only what the queues own alone
    for (int i = 0; i < buf->unit_count; ++i) nolt_free(buf->units[i]);
    nolt_free(buf->units);
    nolt_mutex_destroy(buf->lock);
    nolt_free(buf);
}

// Stores the packet offset units after the ACK position; the buffer owns it only when 0 is
// returned. On -1 it stays with the caller, who has to recycle it.
int nolt_buff_recv_add(nolt_buff_recv_t *buf, nolt_pkt_t *pkt, int offset) {
    if (pkt == nullptr) {
        NOLT_LOG(NOLT_LOG_ERROR, " internal error pkt is null\n");
        return -1;
    }
    nolt_lock_guard guard(buf->lock);
    // Keeps the unit before the read position empty. With 16 units, read position 14 and ACK
    // position 2, offsets 0 to 10 are accepted and end at unit 12, leaving 13 unused.
    if (offset < 0 || offset >= freeUnits(buf)) return -1;
    int unit = (buf->ack_pos + offset) % buf->unit_count;
    if (offset > buf->max_pos) buf->max_pos = offset;
    nolt_pkt_t *occupant = buf->units[unit];
    if (occupant == nullptr) {
        pkt->recv_flags = NOLT_RCV_IN_RING;
        buf->units[unit] = pkt;
        return 0;
    }
    // The same number in the unit is a plain duplicate and is refused silently. A different number
    // means that offset and ring have come apart, so it is logged.
    if (nolt_pkt_data_seq(occupant) != nolt_pkt_data_seq(pkt)) {
        NOLT_LOG(NOLT_LOG_ERROR,
                 " add buff exists, but not equal, offset:%d, maxpos:%d, pos:%d, uint seqno:%d, pkt seqno:%d\n", offset,
                 buf->max_pos, unit, nolt_pkt_data_seq(occupant), nolt_pkt_data_seq(pkt));
        nolt_assert_line(__func__, "0");
    }
    return -1;
}

// Makes the next n units readable. It does not check that they hold packets, so the caller must
// count only packets that have arrived.
void nolt_buff_recv_ack(nolt_buff_recv_t *buf, int n) {
    nolt_lock_guard guard(buf->lock);
    int room = freeUnits(buf);
    if (n < 0) n = 0;
    // Going further would let the ACK position meet the read position, and a full ring would look
    // empty.
    if (n > room) n = room;  // never past the read position
    buf->ack_pos = (buf->ack_pos + n) % buf->unit_count;
    // max_pos is a distance from the ACK position, so it shrinks as that moves: 5 becomes 2 after
    // acknowledging 3.
    buf->max_pos = buf->max_pos > n ? buf->max_pos - n : 0;
}

int nolt_buff_recv_free_units(nolt_buff_recv_t *buf) {
    nolt_lock_guard guard(buf->lock);
    return freeUnits(buf);
}

int nolt_buff_recv_data_size(nolt_buff_recv_t *buf) {
    nolt_lock_guard guard(buf->lock);
    return dataSize(buf);
}

int nolt_buff_recv_readable(nolt_buff_recv_t *buf) {
    nolt_lock_guard guard(buf->lock);
    // On data-priority links acknowledged packets alone are not enough: the result is the number
    // of complete messages, which nolt_buff_recv_assemble has to raise first.
    if (buf->data_priority) return buf->complete;
    return buf->m_iStartPos != buf->ack_pos ? 1 : 0;
}

int nolt_buff_recv_read(nolt_buff_recv_t *buf, void *dst, int len, int flags) {
    if (dst == nullptr || len <= 0) return 0;
    nolt_lock_guard guard(buf->lock);
    auto *out = static_cast<uint8_t *>(dst);
    // Tested before data_priority, so take and peek work on the ring itself on both kinds of link.
    if (flags == NOLT_RECV_TAKE || flags == NOLT_RECV_PEEK) return readOnePacket(buf, out, len, flags);
    if (buf->data_priority) return nolt_msg_priority_read(buf, out, len);
    return streamRead(buf, out, len);
}

int nolt_buff_recv_assemble(nolt_buff_recv_t *buf) {
    nolt_lock_guard guard(buf->lock);
    if (!buf->data_priority) return 0;
    return nolt_msg_assemble(buf);
}
