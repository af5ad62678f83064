// The wire format: one packet per UDP datagram of 16 to 1500 bytes, a
// 16-byte header in two versions, the version-2 extension and its records,
// the control bodies, the handshake body and the 0-RTT block. Every header,
// extension and control word travels big-endian; a data payload travels as
// it is.
//
// The packet object keeps the four header words in host order (the master
// copy, written and converted at every serialisation) in front of its wire
// buffer. After parsing, the converted words of the buffer are in host
// order and `ext` / `body` point into it.
#pragma once
#include <stdint.h>

enum { NOLT_PKT_MAX_LEN = 1500, NOLT_HDR_LEN = 16 };

// Header flags: bits 0-15 of w1 on control and version-2 data packets.
enum { NOLT_HDR_EXT = 1u << 0, NOLT_HDR_V2_CAPABLE = 1u << 1, NOLT_HDR_V2 = 1u << 2 };

enum {
    NOLT_PKT_TYPE_HANDSHAKE = 0,
    NOLT_PKT_TYPE_KEEPALIVE = 1,
    NOLT_PKT_TYPE_ACK = 2,
    NOLT_PKT_TYPE_NAK = 3,
    NOLT_PKT_TYPE_CTRL = 4,
    NOLT_PKT_TYPE_SHUTDOWN = 5,
    NOLT_PKT_TYPE_ACK2 = 6,
    NOLT_PKT_TYPE_DROP = 7,
    NOLT_PKT_TYPE_PEER = 8,
    NOLT_PKT_TYPE_HANDSHAKE_P2PEXT = 10,
    NOLT_PKT_TYPE_PING = 11,
    NOLT_PKT_TYPE_PONG = 12,
    NOLT_PKT_TYPE_0RTT_REQ = 13,
    NOLT_PKT_TYPE_0RTT_ACK = 14,
    NOLT_PKT_TYPE_0RTT_P2P_REQ = 16,
    NOLT_PKT_TYPE_0RTT_P2P_ACK = 17,
    NOLT_PKT_TYPE_RESERVE = 0x7FFF
};

enum { NOLT_EXT_CAPABILITY = 1, NOLT_EXT_SACK = 2, NOLT_EXT_RCV_COUNTERS = 3 };
// Payload kinds of FEC mode; user data is kind 0.
enum { NOLT_PAYLOAD_USER = 0, NOLT_PAYLOAD_KIND1 = 1, NOLT_PAYLOAD_KIND2 = 2, NOLT_PAYLOAD_KIND3 = 3 };
enum { NOLT_EXT_SACK_MAX_RANGES = 8 };
enum { NOLT_CAPABILITY_VERSION = 0x00020100 };

// Message boundary of a data packet.
enum { NOLT_BOUNDARY_MIDDLE = 0, NOLT_BOUNDARY_LAST = 1, NOLT_BOUNDARY_FIRST = 2, NOLT_BOUNDARY_SOLO = 3 };

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the body records mirror the wire words in little-endian memory");

// Classic handshake body (48 bytes) and its P2P-extension form (56).
struct nolt_hs_body_t {
    int32_t version;       // 4
    int32_t sock_type;     // 1
    int32_t isn;
    int32_t mss;
    int32_t flow_window;
    int32_t req_type;      // 1 / -1 client, 1 / -1 server, 0 / -1 / -2 rendezvous
    int32_t noltfd;
    int32_t cookie;
    uint32_t peer_addr[4]; // the address words of nolt_sock_addr_to_array
    uint32_t srcid;        // type 10 only
    uint32_t dstid;        // type 10 only
};
enum { NOLT_HS_BODY_LEN = 48, NOLT_HS_P2P_BODY_LEN = 56 };

// ACK body (24 bytes) and NAK body (8 bytes).
struct nolt_ack_body_t {
    int32_t next_seq;  // everything before it received
    int32_t rtt;
    int32_t rtt_var;
    int32_t free_bufs;
    int32_t arrival_rate;
    int32_t capacity;
};

struct nolt_nak_body_t {
    int32_t highest;   // X: the highest number held before Y arrived
    int32_t revealed;  // Y
};

// The 0-RTT block (32 bytes). Two 16-bit or 8-bit fields sharing a word sit
// low half first in memory, so the high half goes first on the wire.
struct nolt_ortt_block_t {
    uint16_t block_len;    // wire bytes 2-3: 32
    uint8_t data_follows;  // wire byte 1
    uint8_t marker;        // wire byte 0: 1
    uint32_t zero;
    uint32_t token_lo;     // P2P: the sender's dstid
    uint32_t token_hi;     // P2P: the sender's srcid
    uint32_t noltfd;
    uint32_t isn;
    uint16_t mss;          // wire bytes 26-27
    uint16_t flow_window;  // wire bytes 24-25
    uint16_t data_len;     // wire bytes 30-31
    uint16_t data_offset;  // wire bytes 28-29
};
enum { NOLT_ORTT_BLOCK_LEN = 32, NOLT_ORTT_P2P_ISN = 0x04030201 };

struct nolt_pkt_t {
    int len;   // datagram length
    int hlen;  // 16 plus the extension total
    uint32_t hdr[4];
    uint16_t payload_kind;
    uint8_t version;    // 1 or 2
    uint8_t w1_low;     // the received low byte of w1
    uint8_t ext_wire;   // the extension in `buf` is already in network order
    uint8_t *ext;       // null when there is none
    uint8_t *body;
    uint8_t *ortt_data; // a received 0-RTT request's carried data packet (network order)
    int ortt_data_room; // bytes of the datagram behind the 0-RTT block
    // Send-buffer bookkeeping.
    uint64_t send_time;
    uint32_t msg_no;
    int32_t msg_len;
    nolt_pkt_t *next;
    uint64_t queue_time;
    uint8_t class_flag;   // bit 0: high-priority class
    uint8_t state_flags;  // NOLT_PKT_ACKED ... (send buffer)
    uint8_t recv_flags;   // NOLT_PKT_IN_RING ... (receive buffer)
    uint8_t rate_app_limited;
    uint32_t rate_delivered;  // the rate snapshot taken at send time
    uint32_t rate_delivered_ce;  // 20 bits
    uint64_t rate_delivered_mstamp;
    uint64_t rate_first_tx_mstamp;
    uint32_t rate_tx_in_flight;  // packets in flight with this one, at send time
    uint32_t rate_lost;          // the `lost` counter at send time
    nolt_pkt_t *msg_next;  // the next packet of a received message
    // Links of the packet pool's free list.
    nolt_pkt_t *pool_prev;
    nolt_pkt_t *pool_next;
    alignas(8) uint8_t buf[NOLT_PKT_MAX_LEN + 4];
};

nolt_pkt_t *nolt_pkt_init(void);
void nolt_pkt_free(nolt_pkt_t *pkt);
// Clears the descriptor; the body follows the 16-byte header.
void nolt_pkt_reset(nolt_pkt_t *pkt);

// ---- building ----

inline uint32_t nolt_pkt_ctrl_w1(int type) { return 0x80000000u | (static_cast<uint32_t>(type) & 0x7FFF) << 16; }
// A control header: destination, type, w2 and w3.
void nolt_pkt_set_ctrl(nolt_pkt_t *pkt, uint32_t dst, int type, uint32_t w2, uint32_t w3);
// A data header of either version (the flags of version 2 are added when it
// is serialised).
void nolt_pkt_set_data(nolt_pkt_t *pkt, int version, uint32_t dst, int32_t seq, int boundary, int class_flag,
                       uint32_t msg_no, uint32_t timestamp);
// Appends an extension record (host-order words, length a multiple of 4)
// to a version-2 packet. 0, or -1 when refused.
int nolt_pkt_ext_append(nolt_pkt_t *pkt, const void *record, int length);
// Where the body or payload of a packet being built starts.
uint8_t *nolt_pkt_payload(nolt_pkt_t *pkt);
// Copies a data payload behind the header and sets the datagram length.
int nolt_pkt_set_payload(nolt_pkt_t *pkt, const void *data, int len);

// Serialisations into the wire buffer. A refused one leaves length 0 and
// answers -1, so nothing stale is sent.
int nolt_pkt_ctrl_serialize(nolt_pkt_t *pkt, const void *body, int body_len, int version);
int nolt_pkt_ctrl_serialize_v1(nolt_pkt_t *pkt, const void *body, int body_len);
int nolt_pkt_ctrl_serialize_v2(nolt_pkt_t *pkt, const void *body, int body_len);
// A version-2 data packet of a connection in FEC mode also has its
// payload-kind words converted, on its first transmission only (the wire
// copy keeps them for a retransmission): 1, 5 or 4 words for kinds 1, 2, 3.
int nolt_pkt_data_serialize(nolt_pkt_t *pkt, int version, int first_transmission, int fec_mode = 0);
// w3 in the host copy and the wire copy (a stored request re-sent).
void nolt_pkt_set_timestamp(nolt_pkt_t *pkt, uint32_t t);

// ---- parsing (0, or -1 and the packet is to be dropped) ----

// Before the handshake: control packets only.
int nolt_pkt_deserialize(nolt_pkt_t *pkt, const void *data, int len);
// A connection's negotiated version 1: data packets are version 1.
int nolt_pkt_deserialize_v1(nolt_pkt_t *pkt, const void *data, int len);
// Version 2 (and control packets of either version, by their flags).
int nolt_pkt_deserialize_v2(nolt_pkt_t *pkt, const void *data, int len);
// A 0-RTT request or response: header, extension and block.
int nolt_pkt_deserialize_ortt(nolt_pkt_t *pkt, const void *data, int len);
// The data packet carried behind a parsed 0-RTT request, moved to the front
// and parsed as version 2 (the caller restores the request's w3).
int nolt_pkt_deserialize_ortt_data(nolt_pkt_t *pkt, int data_len);
// Payload kinds (FEC mode only) of a parsed version-2 data packet: the first
// payload word is converted and its low 16 bits become `payload_kind`; kind
// 2 has four more words converted, kind 3 three. -1 when the payload is too
// short for them (the packet is to be dropped).
int nolt_pkt_read_payload_kind(nolt_pkt_t *pkt);

// ---- reading ----

inline bool nolt_pkt_is_ctrl(const nolt_pkt_t *pkt) { return (pkt->hdr[1] & 0x80000000u) != 0; }
inline int nolt_pkt_ctrl_type(const nolt_pkt_t *pkt) { return static_cast<int>((pkt->hdr[1] >> 16) & 0x7FFF); }
inline int nolt_pkt_body_len(const nolt_pkt_t *pkt) { return pkt->len - pkt->hlen; }
int32_t nolt_pkt_data_seq(const nolt_pkt_t *pkt);
int nolt_pkt_data_boundary(const nolt_pkt_t *pkt);
int nolt_pkt_data_class(const nolt_pkt_t *pkt);
uint32_t nolt_pkt_data_msgno(const nolt_pkt_t *pkt);
// Version 2 when bits 1 and 2 of the low w1 byte are both set.
inline int nolt_pkt_version_of(uint32_t w1) {
    return (w1 & (NOLT_HDR_V2_CAPABLE | NOLT_HDR_V2)) == (NOLT_HDR_V2_CAPABLE | NOLT_HDR_V2) ? 2 : 1;
}

struct nolt_ext_record_t {
    int type;
    int length;           // with the record word
    const uint32_t *words; // the words after the record word
};
// The record at `offset` bytes into a parsed extension (the first is at 4).
// The offset of the next record, or -1 at the end or at a record that does
// not fit its extension.
int nolt_pkt_ext_next(const nolt_pkt_t *pkt, int offset, nolt_ext_record_t *record);
// The capability block: only the first record is examined; null when it is
// not a valid capability.
const struct nolt_capability_t *nolt_pkt_capability(const nolt_pkt_t *pkt);
// The ranges of a SACK record: their number (0..8), or -1 when the record
// is malformed.
int nolt_pkt_sack_ranges(const nolt_ext_record_t *record, int32_t ranges[][2], int room);
