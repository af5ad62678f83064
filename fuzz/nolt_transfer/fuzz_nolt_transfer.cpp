// What a peer controls on a connection's receiving side, driven by a
// script: data packets of any number, class, boundary and message number
// stored at any distance, ACK moves, message assembly and every kind of
// read (data-priority receive buffer), the loss numbers of NAKs and SACKs
// in the receiver and sender loss lists, and the counts, offsets and ranges
// that ACKs, NAKs and SACK records turn into on the send buffer.
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "NoltSendRing.h"
#include "core/nolt_buff_pool.h"
#include "ccctrl/nolt_cc_measure.h"
#include "core/nolt_buff_recv.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_pkt.h"
#include "core/nolt_rcvloss.h"
#include "core/nolt_seq.h"
#include "core/nolt_sndloss.h"
#include "nolt/nolt.h"

namespace {

// Runs input bytes as a little program against one connection's receive buffer, send buffer and
// two loss lists, which share a packet pool. After a few setup bytes, each step takes an opcode:
// values from 0xC0 up go to the send buffer, lower ones to the receive buffer, the loss lists or
// the moving base number. Send steps also work on a socket record holding the clock, the ACK point
// and the packet counters. Counters and list heads are checked between steps, so a broken
// invariant shows up close to the step that caused it.
void dropLine(int, const char *, const char *, const char *, int, const char *, const char *, ...) {}

const int kUnits = 48;

// A number near `base` (most of the time) or anywhere in the 31-bit space.
int32_t number(vxfuzz::Input &in, int32_t base) {
    uint8_t mode = in.byte();
    if (mode & 0x80) return static_cast<int32_t>(in.u32() & NOLT_SEQ_MAX);
    // The sum is made in 64 bits because base + 127 can exceed int32_t; the mask then wraps it, so
    // 0x7FFFFFFF plus 1 becomes 0.
    return static_cast<int32_t>((static_cast<int64_t>(base) + (mode & 0x7F)) & NOLT_SEQ_MAX);
}

struct Range {
    int32_t first, last;
};

// Two numbers read in input order (a braced list is evaluated in order; the
// arguments of a call are not, and g++ and clang read them differently).
Range readRange(vxfuzz::Input &in, int32_t base) { return {number(in, base), number(in, base)}; }

// One send-buffer step with numbers from the input.
void sendStep(vxfuzz::Input &in, nolt_buff_send_t *snd, nolt_sockpk_t *sk, uint8_t op) {
    // Time moves on by 0 to 25500 before each step, so packets get different ages for the ACK and
    // loss code.
    sk->now += in.byte() * 100u;
    rate_sample rs = {};
    switch (op % 8) {
    case 0: {
        std::vector<uint8_t> data(in.u16() % 1000 + 1, op);
        if (snd->data_priority) {
            nolt_buff_send_data_priority_add_buff(snd, data.data(), static_cast<int>(data.size()), in.byte() % 8);
        } else {
            nolt_buff_send_add_impl(snd, data.data(), static_cast<int>(data.size()), 0, 200);
        }
        break;
    }
    case 1:
        for (int n = in.byte() % 16; n > 0 && nolt_buff_send_read_data(snd) != nullptr; --n) {
        }
        break;
    case 2: {
        // The signed cast lets the script ask for impossible counts: byte 0xFF becomes -1, and 127
        // may exceed what was sent.
        int count = static_cast<int8_t>(in.byte());
        // Read before the ACK call, which may change it; the range test below needs the earlier
        // value.
        int sent = snd->sent_count;
        if (in.flag()) {
            nolt_buff_send_ack_data(snd, count, sk->now, &rs);
        } else {
            nolt_buff_send_ack_data_nolt(snd, count, sk->now, &rs);
        }
        if (count > 0 && count <= sent) {  // released: the ACK point moves
            sk->snd_una = static_cast<int32_t>((static_cast<int64_t>(sk->snd_una) + count) & NOLT_SEQ_MAX);
        }
        break;
    }
    case 3: {
        // Both ends are drawn independently, so the range may be reversed or cover numbers that
        // were never sent.
        int32_t range[2] = {number(in, sk->snd_una), number(in, sk->snd_una)};
        nolt_buff_send_sack_range(snd, range, &rs);
        break;
    }
    case 4: {
        // Read in its own statement because the call below takes another input byte, and argument
        // order is not fixed.
        int32_t seq = number(in, sk->snd_una);
        nolt_buff_send_sack_tag_write_queue(snd, seq, static_cast<int8_t>(in.byte()), sk->now, &rs);
        break;
    }
    case 5:
        nolt_buff_send_read_data_retx(snd, static_cast<int8_t>(in.byte()));
        break;
    case 6: {
        int64_t timeout = 0;
        nolt_rack_detect_loss(snd, &timeout);
        break;
    }
    default:
        nolt_buff_send_enter_loss_v2(snd, sk->now, in.u16());
        nolt_buff_send_pkt_priority_level(snd, static_cast<int8_t>(in.byte()));
        break;
    }
}

// The receive mode, base number and send mode are read first, in that order; changing these reads
// gives saved inputs another meaning.
void run(vxfuzz::Input &in) {
    nolt_buff_pool_t *pool = nolt_buff_pool_init();
    nolt_buff_pool_set_version(pool, 2);
    nolt_buff_recv_t *rcv = nolt_buff_recv_init(pool, kUnits, in.flag() ? NOLT_RCVBUF_DATA_PRIORITY : 0);
    nolt_rcvloss_t *rloss = nolt_rcvloss_init(64);
    nolt_sndloss_t *sloss = nolt_sndloss_init(64, "send_loss_list");
    int32_t base = static_cast<int32_t>(in.u32() & NOLT_SEQ_MAX);
    nolt_sockpk_t sk = {};
    // With snd_curr one before base and snd_una at base, nothing is outstanding at the start.
    sk.snd_curr = nolt_seq_decr(base);
    sk.snd_una = sk.last_ack_recv = base;
    sk.reo_steps = 1;
    nolt_rtt_min_reset(&sk, 0);
    // The same list fills both loss-list places, so send steps and cases 6 and 7 below act on one
    // list.
    nolt_buff_send_links_t links = {nullptr, nullptr, &sk, pool, sloss, sloss};
    nolt_buff_send_t *snd = nolt_buff_send_init(&links, 200, in.flag() ? NOLT_SNDBUF_DATA_PRIORITY : 0);
    std::vector<uint8_t> out(3000);
    // The step limit bounds the time a long input can take.
    for (int steps = 0; in.left() > 0 && steps < 2000; ++steps) {
        uint8_t op = in.byte();
        if (op >= 0xC0) {
            sendStep(in, snd, &sk, op);
            VX_FUZZ_CHECK(nolttest::sendRingIntact(snd));
            VX_FUZZ_CHECK(sk.packets_out == static_cast<uint32_t>(snd->sent_count));
            VX_FUZZ_CHECK(sk.sacked_out <= sk.packets_out && sk.lost_out <= sk.packets_out);
            VX_FUZZ_CHECK(sk.retrans_out <= sk.packets_out);
            continue;
        }
        switch (op % 9) {
        case 0: {
            // The slot, 0 to 47, is chosen apart from the sequence number, so the two need not
            // agree.
            int offset = in.byte() % kUnits;
            uint8_t bits = in.byte();
            uint32_t msg = in.u16() & 0xFFF;
            int len = in.u16() % (NOLT_PKT_MAX_LEN - NOLT_HDR_LEN + 1);
            nolt_pkt_t *pkt = nolt_buff_pool_apply_pkt(pool, 0);
            // One byte supplies several fields: 0x1D gives 1 from the low two bits, 1 from the
            // next, and payload kind 3 from the two above.
            nolt_pkt_set_data(pkt, 2, 1, number(in, base), bits & 3, (bits >> 2) & 1, msg, 0);
            std::vector<uint8_t> payload(static_cast<size_t>(len), bits);
            nolt_pkt_set_payload(pkt, payload.data(), len);
            pkt->payload_kind = static_cast<uint16_t>((bits >> 3) & 3);
            // A nonzero result leaves the packet with the caller, which must return it; after
            // success the buffer holds it, and recycling it here would free it for reuse too
            // early.
            if (nolt_buff_recv_add(rcv, pkt, offset) != 0) nolt_buff_pool_recycle(pool, pkt);
            break;
        }
        case 1:
            nolt_buff_recv_ack(rcv, in.byte() % 10);
            break;
        case 2:
            nolt_buff_recv_assemble(rcv);
            break;
        case 3: {
            // The extra 1 makes a read of the whole 3000 bytes possible, and a length of 0 is
            // tried as well.
            int len = in.u16() % static_cast<int>(out.size() + 1);
            int n = nolt_buff_recv_read(rcv, out.data(), len, in.byte() % 3);
            VX_FUZZ_CHECK(n >= 0 && n <= len);
            break;
        }
        case 4: {
            Range r = readRange(in, base);
            nolt_rcvloss_insert(rloss, r.first, r.last);
            break;
        }
        case 5:
            nolt_rcvloss_remove(rloss, number(in, base));
            break;
        case 6: {
            Range r = readRange(in, base);
            nolt_sndloss_insert(sloss, r.first, r.last);
            break;
        }
        case 7: {
            int32_t seq = nolt_sndloss_pop(sloss);
            VX_FUZZ_CHECK(seq >= -1);
            nolt_sndloss_remove_upto(sloss, number(in, base));
            break;
        }
        default:
            // Moving base by 0 to 255 lets later numbers advance through the sequence space and
            // wrap past its end.
            base = static_cast<int32_t>((static_cast<int64_t>(base) + in.byte()) & NOLT_SEQ_MAX);
            break;
        }
        VX_FUZZ_CHECK(nolt_buff_recv_data_size(rcv) < kUnits);
        VX_FUZZ_CHECK(nolt_buff_recv_free_units(rcv) >= 0);
        VX_FUZZ_CHECK(nolt_rcvloss_length(rloss) >= 0 && sloss->length >= 0);
        // A negative head must mean an empty list and nothing else, so length and links cannot
        // drift apart unnoticed.
        VX_FUZZ_CHECK((sloss->length == 0) == (sloss->head < 0));
        VX_FUZZ_CHECK((nolt_rcvloss_length(rloss) == 0) == (rloss->head < 0));
    }
    // The pool goes last because both buffers were created on it and may still hold its packets.
    nolt_buff_send_release(snd);
    nolt_sndloss_destroy(sloss);
    nolt_rcvloss_destroy(rloss);
    nolt_buff_recv_destroy(rcv);
    nolt_buff_pool_destroy(pool);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    nolt_attach_print(dropLine);
    vxfuzz::Input in(data, size);
    run(in);
    return 0;
}
