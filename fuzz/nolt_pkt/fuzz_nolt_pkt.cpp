// nolt packets: a received datagram through every parser (before the
// handshake, version 1, version 2, 0-RTT with its carried data packet), the
// extension records read through their bounded reader, and every packet that
// parses written again by the library's serialisers, which must give back
// the same bytes.
#include <cstring>

#include "FuzzSupport.h"
#include "core/nolt_internal.h"
#include "core/nolt_pkt.h"
#include "nolt/nolt.h"

namespace {

void dropLine(int, const char *, const char *, const char *, int, const char *, const char *, ...) {}

struct Packet {
    nolt_pkt_t *p = nolt_pkt_init();
    ~Packet() { nolt_pkt_free(p); }
};

// What a parsed packet points at lies inside its buffer and its datagram.
void checkParsed(const nolt_pkt_t *pkt) {
    VX_FUZZ_CHECK(pkt->len >= NOLT_HDR_LEN && pkt->len <= NOLT_PKT_MAX_LEN);
    VX_FUZZ_CHECK(pkt->hlen >= NOLT_HDR_LEN && pkt->hlen <= pkt->len && pkt->hlen % 4 == 0);
    VX_FUZZ_CHECK(pkt->body == pkt->buf + pkt->hlen);
    VX_FUZZ_CHECK(pkt->version == 1 || pkt->version == 2);
    if (pkt->ext == nullptr) return;
    nolt_ext_record_t record;
    int records = 0;
    for (int at = 4; (at = nolt_pkt_ext_next(pkt, at, &record)) > 0; ++records) {
        VX_FUZZ_CHECK(reinterpret_cast<const uint8_t *>(record.words) + record.length - 4 <= pkt->buf + pkt->hlen);
        VX_FUZZ_CHECK(records < NOLT_PKT_MAX_LEN / 4);
        int32_t ranges[NOLT_EXT_SACK_MAX_RANGES][2];
        int n = nolt_pkt_sack_ranges(&record, ranges, NOLT_EXT_SACK_MAX_RANGES);
        VX_FUZZ_CHECK(n <= NOLT_EXT_SACK_MAX_RANGES);
    }
    const nolt_capability_t *cap = nolt_pkt_capability(pkt);
    if (cap != nullptr) VX_FUZZ_CHECK(cap->type == NOLT_EXT_CAPABILITY && (cap->valid & 1) != 0);
}

// Writes a parsed packet again from its fields; when the input's flags are
// the ones the serialiser writes, the bytes must be the input's (a data
// packet read with its FEC payload kind is written in FEC mode).
void checkRewrite(const nolt_pkt_t *parsed, const uint8_t *data, size_t size, bool dataIsV1, bool fec = false) {
    uint32_t flags = parsed->hdr[1] & 0xFFFF;
    bool ctrl = nolt_pkt_is_ctrl(parsed);
    bool v2 = parsed->version == 2;
    if (ctrl || !dataIsV1) {
        if (v2 && (flags & 6) != 6) return;
        if (!v2 && (flags & 7) != 2) return;
    }
    if (ctrl && size % 4 != 0) return;
    int extBytes = parsed->hlen - NOLT_HDR_LEN - 4;  // the records behind the extension word
    if (parsed->ext != nullptr && extBytes <= 0) return;
    if (parsed->ext != nullptr && (parsed->ext[0] | parsed->ext[1]) != 0) return;  // the writer zeroes bytes 18-19

    Packet out;
    nolt_pkt_t *p = out.p;
    memcpy(p->hdr, parsed->hdr, sizeof(p->hdr));
    p->hdr[1] &= ~static_cast<uint32_t>(NOLT_HDR_EXT);
    p->version = parsed->version;
    if (v2 && parsed->ext != nullptr) VX_FUZZ_CHECK(nolt_pkt_ext_append(p, parsed->ext + 4, extBytes) == 0);
    if (!v2 && !ctrl) p->hdr[1] = parsed->hdr[1];  // the sequence number
    int bodyLen = nolt_pkt_body_len(parsed);
    if (ctrl) {
        VX_FUZZ_CHECK(nolt_pkt_ctrl_serialize(p, parsed->body, bodyLen, parsed->version) == 0);
    } else {
        VX_FUZZ_CHECK(nolt_pkt_set_payload(p, parsed->body, bodyLen) == 0);
        p->payload_kind = parsed->payload_kind;
        VX_FUZZ_CHECK(nolt_pkt_data_serialize(p, parsed->version, 1, fec) == 0);
    }
    VX_FUZZ_CHECK(static_cast<size_t>(p->len) == size);
    VX_FUZZ_CHECK(memcmp(p->buf, data, size) == 0);
}

void parseAll(const uint8_t *data, size_t size) {
    int len = static_cast<int>(size > 4096 ? 4096 : size);
    Packet pkt;
    if (nolt_pkt_deserialize(pkt.p, data, len) == 0) {
        checkParsed(pkt.p);
        VX_FUZZ_CHECK(nolt_pkt_is_ctrl(pkt.p));
        checkRewrite(pkt.p, data, size, false);
    }
    if (nolt_pkt_deserialize_v1(pkt.p, data, len) == 0) {
        checkParsed(pkt.p);
        checkRewrite(pkt.p, data, size, true);
    }
    if (nolt_pkt_deserialize_v2(pkt.p, data, len) == 0) {
        checkParsed(pkt.p);
        checkRewrite(pkt.p, data, size, false);
        // The same packet on a connection in FEC mode: its payload-kind words.
        if (!nolt_pkt_is_ctrl(pkt.p) && pkt.p->version == 2 && nolt_pkt_read_payload_kind(pkt.p) == 0) {
            int kind = pkt.p->payload_kind;
            int words = kind == 2 ? 5 : (kind == 3 ? 4 : 1);
            VX_FUZZ_CHECK(nolt_pkt_body_len(pkt.p) >= 4 * words);
            // A sender converts the kind word of kinds 1 to 3 only.
            if (kind >= 1 && kind <= 3) checkRewrite(pkt.p, data, size, false, true);
        }
    }
    if (nolt_pkt_deserialize_ortt(pkt.p, data, len) == 0) {
        checkParsed(pkt.p);
        VX_FUZZ_CHECK(pkt.p->ortt_data_room >= 0 && pkt.p->ortt_data + pkt.p->ortt_data_room == pkt.p->buf + size);
        const auto *block = reinterpret_cast<const nolt_ortt_block_t *>(pkt.p->body);
        int claimed = block->data_len;
        if (nolt_pkt_deserialize_ortt_data(pkt.p, claimed) == 0) {
            checkParsed(pkt.p);
            VX_FUZZ_CHECK(pkt.p->len == claimed);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nolt_attach_print(dropLine);
    parseAll(data, size);
    return 0;
}
