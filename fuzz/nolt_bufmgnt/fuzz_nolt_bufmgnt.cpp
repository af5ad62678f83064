// Peer-controlled datagrams into a connected pair of transfer managers:
// the input is cut into datagrams (a 2-byte length before each); every
// other one goes to the first connection, the rest to the second, with the
// send steps and timers run between them. Both header versions and the
// controls (version 1: native; version 2: BBRv2, or the fixed-window table
// pinned under the test id) are reached through the first byte.
// After every datagram neither side's ACK point (the last ACK number
// received, the first unacknowledged number) may pass what it sent.
#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "FuzzSupport.h"
#include "NoltFixedWindow.h"
#include "NoltMemoryLink.h"
#include "common/linux/nolt_log.h"
#include "core/nolt_seq.h"

namespace {

bool ackPointWithinSent(const nolt_bufmgnt_t *bm) {
    int32_t next = nolt_seq_incr(bm->sk.snd_curr);
    return nolt_seq_cmp(bm->sk.last_ack_recv, next) <= 0 && nolt_seq_cmp(bm->sk.snd_una, next) <= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    nolt_log_config.threshold = -1;
    int mode = data[0] & 7;
    std::unique_ptr<nolttest::FixedWindowControl> fixed;
    if ((mode & 1) && (mode & 4)) fixed = std::make_unique<nolttest::FixedWindowControl>();
    nolttest::MemoryLink link(nolttest::LinkImpairment{}, (mode & 1) ? 2 : 1,
                              (mode & 2) ? static_cast<unsigned>(NOLT_MODE_DATA_PRIORITY) : 0u, 64, 10, 10);
    link.tap = [](bool, const uint8_t *, int) { return false; };
    if (!link.ok) return 0;
    char payload[3000] = {};
    nolt_bufmgnt_user_send(link.a.bm, payload, sizeof(payload), 8 | 2);
    size_t at = 1;
    for (int i = 0; at + 2 <= size && i < 256; ++i) {
        size_t len = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        if (len > size - at) len = size - at;
        nolttest::Endpoint &to = (i & 1) ? link.b : link.a;
        nolt_connection_on_recv(&to.conn, data + at, static_cast<int>(len), nullptr, 0);
        at += len;
        link.step();
        VX_FUZZ_CHECK(ackPointWithinSent(link.a.bm) && ackPointWithinSent(link.b.bm));
        char sink[4096];
        nolt_bufmgnt_user_recv(link.a.bm, sink, sizeof(sink), 0);
        nolt_bufmgnt_user_recv(link.b.bm, sink, sizeof(sink), 0);
    }
    return 0;
}
