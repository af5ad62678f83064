/*
 * Builds and parses packets in one buffer per object, for two wire versions that lay out the data
 * header differently. A sender sets host-order header words, appends any extension records, then
 * adds the payload and serialises; the extension must come first because the payload's place
 * follows from its length. A receiver copies a datagram in, has its lengths checked, converts
 * words in place and gets ext and body pointers into the same buffer. The field and record readers
 * then work on host-order words. Ordinary data payload is left as raw bytes, apart from the
 * payload-kind words.
 */
#include "core/nolt_pkt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_error.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_internal.h"
#include "core/nolt_profile.h"

// These structures are laid over packet bytes, so padding or a changed field would silently shift
// what is sent and read; the build stops instead.
static_assert(sizeof(nolt_hs_body_t) == NOLT_HS_P2P_BODY_LEN, "handshake body layout");
static_assert(sizeof(nolt_ortt_block_t) == NOLT_ORTT_BLOCK_LEN, "0-RTT block layout");
static_assert(sizeof(nolt_ack_body_t) == 24 && sizeof(nolt_nak_body_t) == 8, "ACK and NAK bodies");
static_assert(sizeof(nolt_capability_t) == 16, "capability block");
// Extension records and the capability block are read through word pointers into buf, which needs
// this alignment.
static_assert(offsetof(nolt_pkt_t, buf) % 4 == 0, "wire words are aligned");

namespace {

// Copying the four bytes avoids reading a byte buffer through a pointer of another type.
uint32_t loadWord(const uint8_t *p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
}

void storeWord(uint8_t *p, uint32_t w) { memcpy(p, &w, 4); }

// Converts `count` whole words starting at `p` between host and network order.
void convertWords(uint8_t *p, int count) {
    // Swapping is its own inverse, so one function serves both directions, and converting a word
    // twice puts it back. The code below therefore has to track what is already converted.
    for (int i = 0; i < count; ++i) storeWord(p + 4 * i, htonl(loadWord(p + 4 * i)));
}

void logLength(const char *function, int hlen, int len) {
    NOLT_LOG_AS(NOLT_LOG_WARN, function, " %s length error, hlen:%d, pkt:%d\n", function, hlen, len);
}

// The packet's length is set to 0 as well, so a refused packet does not look ready to send; its
// payload must be set again before another try.
int refuseSerialisation(nolt_pkt_t *pkt, const char *function, int hlen, int len) {
    logLength(function, hlen, len);
    pkt->len = 0;
    return -1;
}

// The extension total of a packet being built (host-order header word).
// Only an appended extension counts: on version-1 data bit 0 of w1 belongs
// to the sequence number.
int builtExtTotal(const nolt_pkt_t *pkt) {
    if (pkt->ext == nullptr || (pkt->hdr[1] & NOLT_HDR_EXT) == 0) return 0;
    uint32_t word = loadWord(pkt->buf + NOLT_HDR_LEN);
    // The total sits in the upper half of the first extension word, 0x00140000 for 20 bytes.
    // ext_wire tells whether an earlier serialisation has already turned that word to network
    // order.
    return static_cast<int>(pkt->ext_wire ? ntohl(word) >> 16 : word >> 16);
}

// Writes the host header words into the buffer, version-2 flags added.
void writeHeader(nolt_pkt_t *pkt, uint32_t w1Flags) {
    // The flags go into the buffer only. hdr stays in host order and unflagged, so the header can
    // be written afresh for each retransmission.
    for (int i = 0; i < 4; ++i) storeWord(pkt->buf + 4 * i, pkt->hdr[i] | (i == 1 ? w1Flags : 0));
}

// Payload-kind words a sender converts on a first transmission in FEC mode.
int sentPayloadKindWords(int kind) {
    // The counts include the kind word itself and must agree with nolt_pkt_read_payload_kind,
    // which reads 4 more words for the second kind and 3 more for the third.
    switch (kind) {
        case NOLT_PAYLOAD_KIND1: return 1;
        case NOLT_PAYLOAD_KIND2: return 5;
        case NOLT_PAYLOAD_KIND3: return 4;
        default: return 0;
    }
}

const char *ctrlName(int type) {
    static const char *const names[] = {"hand_shake", "keep_alive", "ACK", "NAK", "CTRL", "shutdown", "ACK2",
                                        "DROP", "peer", "data"};
    if (type >= 0 && type <= 9) return names[type];
    if (type == NOLT_PKT_TYPE_PING) return "ping";
    if (type == NOLT_PKT_TYPE_PONG) return "pong";
    if (type == NOLT_PKT_TYPE_RESERVE) return "reserve";
    return "unkown type";
}

// Reads the extension total of a received version-2 datagram (bytes 16-17)
// and checks it: at least its own word, whole words, inside the datagram.
// The header length, or -1.
int receivedHeaderLength(const uint8_t *data, int len, bool isCtrl, const char *function) {
    // Byte 7 is the low byte of the second header word as it arrived, so this must run before the
    // words are converted.
    if ((data[7] & NOLT_HDR_EXT) == 0) return NOLT_HDR_LEN;
    if (len < NOLT_HDR_LEN + 4) {
        logLength(function, NOLT_HDR_LEN + 4, len);
        return -1;
    }
    int total = (data[16] << 8) | data[17];
    // The setting only adds log lines; the check that refuses a bad length follows either way.
    if (nolt_profile()->parse_logs_ext_anomalies) {
        if (!isCtrl) {
            NOLT_LOG_AS(NOLT_LOG_WARN, function, " ----- internal_strerror  ----> data has ext length:%d, data:%p, len:%d\n",
                        total, static_cast<const void *>(data), len);
        } else if (NOLT_HDR_LEN + total > len) {
            NOLT_LOG_AS(NOLT_LOG_FATAL, function, "----- internal_strerror  ----> ctrl %s len:%d, has ext length:%d\n",
                        ctrlName((data[4] & 0x7F) << 8 | data[5]), len, total);
        }
    }
    // A total of 20 in a datagram of 100 bytes gives a header length of 36, while a total of 6 is
    // refused as not being whole words.
    if (total < 4 || total % 4 != 0 || NOLT_HDR_LEN + total > len) {
        logLength(function, NOLT_HDR_LEN + total, len);
        return -1;
    }
    return NOLT_HDR_LEN + total;
}

// Copies a datagram into the object; refused before any copy when it is
// shorter than a header or longer than the largest packet.
bool copyIn(nolt_pkt_t *pkt, const void *data, int len, const char *function) {
    if (data == nullptr || len < NOLT_HDR_LEN || len > NOLT_PKT_MAX_LEN) {
        logLength(function, NOLT_HDR_LEN, len);
        return false;
    }
    nolt_pkt_reset(pkt);
    memcpy(pkt->buf, data, static_cast<size_t>(len));
    pkt->len = len;
    // Conversion may move this byte within its word, so it is kept aside for choosing the version.
    pkt->w1_low = pkt->buf[7];
    return true;
}

// Parses the copied datagram as the given version.
int parseAs(nolt_pkt_t *pkt, int version, const char *function) {
    // The top bit of the second header word marks a control packet in both versions.
    bool isCtrl = (pkt->buf[4] & 0x80) != 0;
    int hlen = NOLT_HDR_LEN;
    // Only version 2 has an extension; on version-1 data the same bit is part of the sequence
    // number.
    if (version == 2) {
        hlen = receivedHeaderLength(pkt->buf, pkt->len, isCtrl, function);
        if (hlen < 0) return -1;
        if (isCtrl && pkt->len % 4 != 0) {
            logLength(function, hlen, pkt->len);
            return -1;
        }
    }
    pkt->version = static_cast<uint8_t>(version);
    pkt->hlen = hlen;
    if (isCtrl) {
        convertWords(pkt->buf, pkt->len / 4);  // a trailing partial word (version 1) stays as it came
    } else {
        // Data keeps its payload as it came; only the header and the extension become host-order
        // words.
        convertWords(pkt->buf, hlen / 4);
    }
    for (int i = 0; i < 4; ++i) pkt->hdr[i] = loadWord(pkt->buf + 4 * i);
    pkt->ext = hlen > NOLT_HDR_LEN ? pkt->buf + NOLT_HDR_LEN : nullptr;
    pkt->body = pkt->buf + hlen;
    return 0;
}

}  // namespace

nolt_pkt_t *nolt_pkt_init(void) {
    // The memory is not cleared here. The reset below clears the fields, and the buffer holds
    // nothing meaningful until it is written.
    auto *pkt = static_cast<nolt_pkt_t *>(nolt_malloc(sizeof(nolt_pkt_t)));
    if (pkt == nullptr) {
        char reason[128];
        NOLT_LOG(NOLT_LOG_ERROR, " nolt_pkt_init malloc error %d %s\n", nolt_wsa_from_errno(ENOMEM),
                 nolt_error_text(ENOMEM, reason, sizeof(reason)));
        return nullptr;
    }
    nolt_pkt_reset(pkt);
    return pkt;
}

void nolt_pkt_free(nolt_pkt_t *pkt) { nolt_free(pkt); }

void nolt_pkt_reset(nolt_pkt_t *pkt) {
    // Only what is declared before buf is cleared, which spares the large buffer. A field added
    // behind buf would keep its old value.
    memset(pkt, 0, offsetof(nolt_pkt_t, buf));
    pkt->body = pkt->buf + NOLT_HDR_LEN;
    pkt->hlen = NOLT_HDR_LEN;
}

void nolt_pkt_set_ctrl(nolt_pkt_t *pkt, uint32_t dst, int type, uint32_t w2, uint32_t w3) {
    pkt->hdr[0] = dst;
    // The extension flag survives, so header words may be set again after records were appended.
    pkt->hdr[1] = nolt_pkt_ctrl_w1(type) | (pkt->hdr[1] & NOLT_HDR_EXT);
    pkt->hdr[2] = w2;
    pkt->hdr[3] = w3;
}

// Places the fields by version. Boundary 3, class 1 and message 5 give 0x70050000 in the second
// word for version 2, and 0xE0000005 in the third for version 1. The message number keeps 12 bits,
// so 4097 becomes 1, and the sequence keeps 31, which leaves the control bit clear.
void nolt_pkt_set_data(nolt_pkt_t *pkt, int version, uint32_t dst, int32_t seq, int boundary, int class_flag,
                       uint32_t msg_no, uint32_t timestamp) {
    uint32_t sequence = static_cast<uint32_t>(seq) & 0x7FFFFFFF;
    uint32_t b = static_cast<uint32_t>(boundary) & 3, c = class_flag ? 1u : 0u, m = msg_no & 0xFFF;
    pkt->version = static_cast<uint8_t>(version);
    pkt->hdr[0] = dst;
    if (version == 2) {
        pkt->hdr[1] = b << 29 | c << 28 | m << 16 | (pkt->hdr[1] & NOLT_HDR_EXT);
        pkt->hdr[2] = sequence;
    } else {
        pkt->hdr[1] = sequence;
        pkt->hdr[2] = b << 30 | c << 29 | m;
    }
    pkt->hdr[3] = timestamp;
}

// Adds one host-order record behind those already there. The first record starts after the 4-byte
// total: 16 bytes give a total of 20 and a header of 36 bytes, and a further 8 start at 20 and
// make it 28. The version must already be 2, and a payload written earlier would be overwritten.
int nolt_pkt_ext_append(nolt_pkt_t *pkt, const void *record, int length) {
    // Once ext_wire is set the existing words are in network order, and a host-order record added
    // behind them would mix the two.
    if (pkt->version != 2 || length <= 0 || length % 4 != 0 || pkt->ext_wire) return -1;
    int total = builtExtTotal(pkt);
    int start = total == 0 ? 4 : total;
    if (NOLT_HDR_LEN + start + length > NOLT_PKT_MAX_LEN) return -1;
    memcpy(pkt->buf + NOLT_HDR_LEN + start, record, static_cast<size_t>(length));
    total = start + length;
    storeWord(pkt->buf + NOLT_HDR_LEN, static_cast<uint32_t>(total) << 16);
    pkt->hdr[1] |= NOLT_HDR_EXT;
    pkt->ext = pkt->buf + NOLT_HDR_LEN;
    pkt->hlen = NOLT_HDR_LEN + total;
    pkt->body = pkt->buf + pkt->hlen;
    return 0;
}

// The address moves with each appended record, so it must be fetched after the last one.
uint8_t *nolt_pkt_payload(nolt_pkt_t *pkt) { return pkt->buf + NOLT_HDR_LEN + builtExtTotal(pkt); }

// Copies the payload behind the header and sets the total length. A length of 0 is valid and does
// not read data; a refused length leaves the packet unchanged.
int nolt_pkt_set_payload(nolt_pkt_t *pkt, const void *data, int len) {
    int hlen = NOLT_HDR_LEN + builtExtTotal(pkt);
    if (len < 0 || hlen + len > NOLT_PKT_MAX_LEN) return -1;
    if (len > 0) memcpy(pkt->buf + hlen, data, static_cast<size_t>(len));
    pkt->len = hlen + len;
    return 0;
}

int nolt_pkt_ctrl_serialize(nolt_pkt_t *pkt, const void *body, int body_len, int version) {
    // Bounding the body length first keeps the sums in the two serialisers from overflowing.
    if (body_len < 0 || body_len > NOLT_PKT_MAX_LEN) return refuseSerialisation(pkt, "nolt_pkt_ctrl_serialize", 0, body_len);
    return version == 2 ? nolt_pkt_ctrl_serialize_v2(pkt, body, body_len)
                        : nolt_pkt_ctrl_serialize_v1(pkt, body, body_len);
}

// Writes a control packet with its extension. With a null body, the host-order words already lying
// behind the header are used; they are converted in place, so a second such call would turn them
// back.
int nolt_pkt_ctrl_serialize_v2(nolt_pkt_t *pkt, const void *body, int body_len) {
    int hlen = NOLT_HDR_LEN + builtExtTotal(pkt);
    int len = hlen + body_len;
    if (body_len < 0 || len > NOLT_PKT_MAX_LEN || len % 4 != 0) {
        return refuseSerialisation(pkt, "nolt_pkt_ctrl_serialize_v2", hlen, len);
    }
    writeHeader(pkt, NOLT_HDR_V2_CAPABLE | NOLT_HDR_V2);
    // The body may already lie in this same buffer, hence a move that allows overlap.
    if (body_len > 0 && body != nullptr) memmove(pkt->buf + hlen, body, static_cast<size_t>(body_len));
    // Every word: the header, the extension unless it is already converted, the body.
    convertWords(pkt->buf, 4);
    // The extension is converted once and then marked by ext_wire; a second conversion on a resend
    // would restore host order.
    if (hlen > NOLT_HDR_LEN && !pkt->ext_wire) convertWords(pkt->buf + NOLT_HDR_LEN, (hlen - NOLT_HDR_LEN) / 4);
    convertWords(pkt->buf + hlen, body_len / 4);
    pkt->ext_wire = hlen > NOLT_HDR_LEN;
    pkt->version = 2;
    pkt->hlen = hlen;
    pkt->len = len;
    return 0;
}

int nolt_pkt_ctrl_serialize_v1(nolt_pkt_t *pkt, const void *body, int body_len) {
    int len = NOLT_HDR_LEN + body_len;
    if (body_len < 0 || len > NOLT_PKT_MAX_LEN || body_len % 4 != 0) {
        NOLT_LOG(NOLT_LOG_FATAL, "----- internal_strerror  ----> ctrl packet length:%d\n", body_len);
        pkt->len = 0;
        return -1;
    }
    // Version 1 has no extension: the body goes right behind the header.
    pkt->hdr[1] &= ~static_cast<uint32_t>(NOLT_HDR_EXT);
    pkt->ext = nullptr;
    pkt->ext_wire = 0;
    // The version-2 path adds NOLT_HDR_V2 as well; here only the capability flag is written.
    writeHeader(pkt, NOLT_HDR_V2_CAPABLE);
    if (body_len > 0 && body != nullptr) memmove(pkt->buf + NOLT_HDR_LEN, body, static_cast<size_t>(body_len));
    // Header and body are contiguous and in whole words, so one pass converts both.
    convertWords(pkt->buf, len / 4);
    pkt->version = 1;
    pkt->hlen = NOLT_HDR_LEN;
    pkt->body = pkt->buf + NOLT_HDR_LEN;
    pkt->len = len;
    return 0;
}

// Prepares a data packet whose length nolt_pkt_set_payload has set. It may be called again for a
// retransmission: the header is rebuilt from hdr, the extension is guarded by ext_wire, and the
// kind words are converted only the first time.
int nolt_pkt_data_serialize(nolt_pkt_t *pkt, int version, int first_transmission, int fec_mode) {
    if (version != 2) {
        if (pkt->len < NOLT_HDR_LEN || pkt->len > NOLT_PKT_MAX_LEN) {
            return refuseSerialisation(pkt, "nolt_pkt_data_serialize", NOLT_HDR_LEN, pkt->len);
        }
        // No flags are added, since the second word is the whole sequence number in version 1.
        writeHeader(pkt, 0);
        convertWords(pkt->buf, 4);
        return 0;
    }
    int hlen = NOLT_HDR_LEN + builtExtTotal(pkt);
    if (pkt->len > NOLT_PKT_MAX_LEN || hlen > pkt->len || hlen > NOLT_PKT_MAX_LEN || hlen % 4 != 0) {
        return refuseSerialisation(pkt, "nolt_pkt_data_serialize_self_v2", hlen, pkt->len);
    }
    // The converted kind words stay in the buffer, so converting them again on a retransmission
    // would send them in host order.
    int kindWords = fec_mode && first_transmission ? sentPayloadKindWords(pkt->payload_kind) : 0;
    // The payload must hold all the words its kind asks for, or the conversion would run past its
    // end.
    if (hlen + 4 * kindWords > pkt->len) {
        return refuseSerialisation(pkt, "nolt_pkt_data_serialize_self_v2", hlen + 4 * kindWords, pkt->len);
    }
    writeHeader(pkt, NOLT_HDR_V2_CAPABLE | NOLT_HDR_V2);
    convertWords(pkt->buf, 4);
    if (hlen > NOLT_HDR_LEN && !pkt->ext_wire) convertWords(pkt->buf + NOLT_HDR_LEN, (hlen - NOLT_HDR_LEN) / 4);
    convertWords(pkt->buf + hlen, kindWords);
    pkt->ext_wire = hlen > NOLT_HDR_LEN;
    pkt->hlen = hlen;
    return 0;
}

// Updates the host word and its converted copy at byte 12 together, so a serialised packet can be
// stamped again without repeating the whole serialisation.
void nolt_pkt_set_timestamp(nolt_pkt_t *pkt, uint32_t t) {
    pkt->hdr[3] = t;
    storeWord(pkt->buf + 12, htonl(t));
}

// Accepts control packets only, and takes their version from the received flags.
int nolt_pkt_deserialize(nolt_pkt_t *pkt, const void *data, int len) {
    if (!copyIn(pkt, data, len, "nolt_pkt_deserialize")) return -1;
    if ((pkt->buf[4] & 0x80) == 0) return -1;  // data before the handshake (the caller logs it)
    return parseAs(pkt, nolt_pkt_version_of(pkt->w1_low), "nolt_pkt_deserialize");
}

int nolt_pkt_deserialize_v1(nolt_pkt_t *pkt, const void *data, int len) {
    if (!copyIn(pkt, data, len, "nolt_pkt_deserialize_v1")) return -1;
    // A version-1 data packet's w1 is its sequence number, not flags.
    int version = (pkt->buf[4] & 0x80) != 0 ? nolt_pkt_version_of(pkt->w1_low) : 1;
    return parseAs(pkt, version, "nolt_pkt_deserialize_v1");
}

// Takes the version from the flags for data as well as control packets, unlike
// nolt_pkt_deserialize_v1.
int nolt_pkt_deserialize_v2(nolt_pkt_t *pkt, const void *data, int len) {
    if (!copyIn(pkt, data, len, "nolt_pkt_deserialize_v2")) return -1;
    return parseAs(pkt, nolt_pkt_version_of(pkt->w1_low), "nolt_pkt_deserialize_v2");
}

// Parses a handshake that carries a block and, behind it, a further packet. With a header of 16, a
// block of 40 and 200 bytes in all, the second packet starts at 56 and has 144 bytes of room.
// nolt_pkt_deserialize_ortt_data then reads it.
int nolt_pkt_deserialize_ortt(nolt_pkt_t *pkt, const void *data, int len) {
    const char *function = "nolt_pkt_deserialize_ortt";
    if (!copyIn(pkt, data, len, function)) return -1;
    if (nolt_pkt_version_of(pkt->w1_low) != 2) return -1;
    int hlen = receivedHeaderLength(pkt->buf, len, true, function);
    if (hlen < 0) return -1;
    // The block's own length lies in its first word, so those four bytes must be present before it
    // is read.
    if (hlen + 4 > len) {
        logLength(function, hlen, len);
        return -1;
    }
    int blockLen = (pkt->buf[hlen + 2] << 8) | pkt->buf[hlen + 3];
    // The block's fields are read up to byte 32: a shorter block is refused.
    if (blockLen < NOLT_ORTT_BLOCK_LEN || blockLen % 4 != 0 || hlen + blockLen > len) {
        logLength(function, hlen + blockLen, len);
        return -1;
    }
    int end = hlen + blockLen;
    // Conversion stops at the end of the block: what follows is a packet of its own and must stay
    // in network order for its own parse.
    convertWords(pkt->buf, end / 4);
    for (int i = 0; i < 4; ++i) pkt->hdr[i] = loadWord(pkt->buf + 4 * i);
    pkt->version = 2;
    pkt->hlen = hlen;
    pkt->ext = hlen > NOLT_HDR_LEN ? pkt->buf + NOLT_HDR_LEN : nullptr;
    pkt->body = pkt->buf + hlen;
    pkt->ortt_data = pkt->buf + end;
    pkt->ortt_data_room = len - end;
    return 0;
}

// The second step, after nolt_pkt_deserialize_ortt on the same object. It moves the inner packet
// to the front of the buffer, over the handshake, so whatever is needed from that must be read
// beforehand.
int nolt_pkt_deserialize_ortt_data(nolt_pkt_t *pkt, int data_len) {
    const char *function = "nolt_pkt_deserialize_ortt_data";
    if (pkt->ortt_data == nullptr || data_len < NOLT_HDR_LEN || data_len > NOLT_PKT_MAX_LEN ||
        data_len > pkt->ortt_data_room) {
        logLength(function, NOLT_HDR_LEN, data_len);
        return -1;
    }
    // Source and target lie in one buffer and may overlap.
    memmove(pkt->buf, pkt->ortt_data, static_cast<size_t>(data_len));
    // Clearing the pointer makes a second call fail instead of reading bytes that have been moved.
    pkt->ortt_data = nullptr;
    pkt->ortt_data_room = 0;
    pkt->len = data_len;
    pkt->w1_low = pkt->buf[7];
    pkt->ext_wire = 0;
    return parseAs(pkt, 2, function);
}

// Converts the payload-kind words of a received version-2 data packet and records the kind. To be
// called once per packet, since a second success would swap the words back.
int nolt_pkt_read_payload_kind(nolt_pkt_t *pkt) {
    const char *function = "nolt_pkt_read_payload_kind";
    int payload = pkt->len - pkt->hlen;
    if (nolt_pkt_is_ctrl(pkt) || pkt->version != 2 || payload < 4) {
        logLength(function, pkt->hlen + 4, pkt->len);
        return -1;
    }
    uint8_t *words = pkt->buf + pkt->hlen;
    convertWords(words, 1);
    uint16_t kind = static_cast<uint16_t>(loadWord(words) & 0xFFFF);
    int more = kind == NOLT_PAYLOAD_KIND2 ? 4 : (kind == NOLT_PAYLOAD_KIND3 ? 3 : 0);
    // The second kind, for example, needs 4 * (1 + 4) = 20 payload bytes.
    if (payload < 4 * (1 + more)) {
        convertWords(words, 1);  // left as it came
        logLength(function, pkt->hlen + 4 * (1 + more), pkt->len);
        return -1;
    }
    convertWords(words + 4, more);
    pkt->payload_kind = kind;
    return 0;
}

// Meaningful for data packets only: on control packets these words hold other things.
int32_t nolt_pkt_data_seq(const nolt_pkt_t *pkt) {
    return static_cast<int32_t>((pkt->version == 2 ? pkt->hdr[2] : pkt->hdr[1]) & 0x7FFFFFFF);
}

int nolt_pkt_data_boundary(const nolt_pkt_t *pkt) {
    // Version 2 needs the mask because the control bit sits above the two boundary bits; in
    // version 1 they are the topmost bits of their word.
    return static_cast<int>(pkt->version == 2 ? (pkt->hdr[1] >> 29) & 3 : pkt->hdr[2] >> 30);
}

int nolt_pkt_data_class(const nolt_pkt_t *pkt) {
    return static_cast<int>(pkt->version == 2 ? (pkt->hdr[1] >> 28) & 1 : (pkt->hdr[2] >> 29) & 1);
}

uint32_t nolt_pkt_data_msgno(const nolt_pkt_t *pkt) {
    return pkt->version == 2 ? (pkt->hdr[1] >> 16) & 0xFFF : pkt->hdr[2] & 0xFFF;
}

// Reads the record at offset and returns the offset of the next one. A walk starts at 4: with a
// total of 28, a 16-byte record returns 20 and an 8-byte one returns 28, where the next call gives
// -1. That value stands for the end as well as for a malformed record.
int nolt_pkt_ext_next(const nolt_pkt_t *pkt, int offset, nolt_ext_record_t *record) {
    if (pkt->ext == nullptr || offset < 4) return -1;
    int total = static_cast<int>(loadWord(pkt->ext) >> 16);
    if (offset + 4 > total) return -1;
    uint32_t word = loadWord(pkt->ext + offset);
    int length = static_cast<int>(word >> 16);
    // A length includes the record's own first word. Refusing less than 4 also guarantees that a
    // walk moves forward and ends.
    if (length < 4 || length % 4 != 0 || offset + length > total) return -1;
    record->type = static_cast<int>(word & 0xFFFF);
    record->length = length;
    record->words = reinterpret_cast<const uint32_t *>(pkt->ext + offset + 4);
    return offset + length;
}

// Looks at the first extension record only. The result points into the packet's buffer and
// includes the record's leading word, so it is lost when the packet is reset or reused.
const nolt_capability_t *nolt_pkt_capability(const nolt_pkt_t *pkt) {
    nolt_ext_record_t record;
    if (nolt_pkt_ext_next(pkt, 4, &record) < 0) return nullptr;
    if (record.type != NOLT_EXT_CAPABILITY || record.length != static_cast<int>(sizeof(nolt_capability_t))) return nullptr;
    const auto *cap = reinterpret_cast<const nolt_capability_t *>(pkt->ext + 4);
    return (cap->valid & 1) != 0 ? cap : nullptr;
}

// Copies the ranges to the caller's array and returns their number, or -1 with the array
// untouched.
int nolt_pkt_sack_ranges(const nolt_ext_record_t *record, int32_t ranges[][2], int room) {
    if (record->type != NOLT_EXT_SACK || record->length < 8) return -1;
    uint32_t n = record->words[0];
    // The count is bounded before it is multiplied, and the length must match it exactly: two
    // ranges need 8 + 16 = 24 bytes, for the record word, the count and two pairs.
    if (n > NOLT_EXT_SACK_MAX_RANGES || static_cast<int>(n) > room || record->length != static_cast<int>(8 + 8 * n)) {
        return -1;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The count takes word 0, so the first range is in words 1 and 2 and the second in words 3
        // and 4.
        ranges[i][0] = static_cast<int32_t>(record->words[1 + 2 * i]);
        ranges[i][1] = static_cast<int32_t>(record->words[2 + 2 * i]);
    }
    return static_cast<int>(n);
}
