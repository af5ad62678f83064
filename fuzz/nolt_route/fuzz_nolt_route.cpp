// nolt receive routing: a received datagram through the receive thread's
// dispatch (length rules, control types, the P2P-extension body offset
// behind an extension, destination lookup) and on into a connected
// connection and its parse step. The first input byte chooses whether the
// destination word is replaced by the connection's id, so that inputs reach
// the connection as well as the handshake paths; its second bit sends the
// datagram from another port than the connection's peer. With its third bit
// the rest is a message of the socket's error queue instead (a length byte,
// the name of the destination, the control part), parsed as the receive loop
// parses it and, when it is a refusal, handed to the receiver.
// Checked on every input: a datagram from elsewhere than the peer changes
// none of the connection's state and sequence numbers, and the connection's
// ACK point never passes what it sent; a refusal counts on the connection
// exactly when it names the connection's peer (127.0.0.1:9), never else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "common/generic/nolt_timer.h"
#include "common/linux/nolt_clock.h"
#include "common/linux/nolt_iomux.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_seq.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

void dropLine(int, const char *, const char *, const char *, int, const char *, const char *, ...) {}

// One running library with one connected socket, kept for the process
// (starting threads per input would be slow) and stopped at its end, its
// threads joined; inputs leave no state in it beyond counters, except one
// that breaks the connection: the next input then gets a fresh one.
struct Library {
    ~Library() { nolt_deinitialization(); }
    int fd = -1;
    nolt_ioreciver_t *receiver = nullptr;
    int sysfd = -1;
    Library() {
        nolt_attach_print(dropLine);
        nolt_init_config_t config{};
        config.thread_count = 1;
        nolt_initialization(&config);
    }
    // The connection, held; opened anew when the last one broke.
    nolt_connection_t *connection() {
        nolt_connection_t *conn = fd >= 0 ? nolt_united_lookup(fd, nullptr, nullptr) : nullptr;
        if (conn != nullptr) return conn;
        if (fd >= 0) nolt_close(fd);
        fd = nolt_socket(2, 2, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        nolt_bind(fd, reinterpret_cast<sockaddr *>(&local), 16);
        sockaddr_in peer = local;
        peer.sin_port = htons(9);
        nolt_connect_without_hs(fd, reinterpret_cast<sockaddr *>(&peer), 16);
        nolt_handshake_info_t info{};
        info.peer_noltfd = 0x10000099;
        info.peer_mss = 1316;
        nolt_set_handshakeinfo(fd, &info);
        conn = nolt_united_lookup(fd, nullptr, nullptr);
        if (conn != nullptr) {
            receiver = conn->engine->receiver;
            sysfd = nolt_engine_sysfd(conn->engine);
            // From here on this thread is the engine's receive thread: a
            // receiver keeps the run of datagrams it is in, and the
            // connection's timer must not run on two threads at once.
            if (receiver->running) {
                receiver->running = 0;
                while (!receiver->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return conn;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Library library;
    if (size == 0) return 0;
    nolt_connection_t *conn = library.connection();
    if (conn == nullptr) return 0;
    if ((data[0] & 4) != 0) {
        // [namelen][name][control]: as recvmsg hands them over, bounded.
        const size_t namelen = size > 1 ? data[1] : 0;
        if (size < 2 + namelen) {
            nolt_connection_put(conn);
            return 0;
        }
        const uint8_t *name = data + 2;
        std::vector<uint8_t> control(name + namelen, data + size);
        sockaddr_in6 dest{};
        int destlen = 0;
        const uint32_t before = conn->peer_refusals.load();
        if (nolt_iomux_refusal(control.data(), control.size(), name, namelen, &dest, &destlen)) {
            VX_FUZZ_CHECK(destlen > 0 && static_cast<size_t>(destlen) <= sizeof(dest));
            library.receiver->mux->refused(library.receiver, library.sysfd, reinterpret_cast<sockaddr *>(&dest), destlen);
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(&dest);
            const bool peer = dest.sin6_family == AF_INET && v4->sin_port == htons(9) &&
                              v4->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
            VX_FUZZ_CHECK(conn->peer_refusals.load() == before + (peer ? 1u : 0u));
        } else {
            VX_FUZZ_CHECK(conn->peer_refusals.load() == before);
        }
        nolt_connection_put(conn);
        return 0;
    }
    std::vector<char> datagram(data + 1, data + size);
    if ((data[0] & 1) != 0 && datagram.size() >= 4) {
        uint32_t id = htonl(static_cast<uint32_t>(library.fd));
        memcpy(datagram.data(), &id, 4);
    }
    if (datagram.size() > 2048) datagram.resize(2048);  // the read buffer's size
    const bool foreign = (data[0] & 2) != 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(foreign ? 10 : 9);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto deliver = [&] {
        nolt_ioreciver_ondata(library.receiver, library.sysfd, datagram.data(), static_cast<int>(datagram.size()),
                              reinterpret_cast<sockaddr *>(&from), sizeof(from));
        nolt_ioreciver_batch_end(library.receiver);  // the end of the receive loop's batch
    };
    {
        // The receive lock keeps the connection's timer out meanwhile.
        nolt_lock_guard rx(conn->rx_lock);
        nolt_sockpk_t &sk = conn->bufmgnt->sk;
        const int state = conn->state;
        const int32_t acked = sk.last_ack_recv, una = sk.snd_una, received = sk.rcv_curr;
        deliver();
        if (foreign) {
            VX_FUZZ_CHECK(conn->state == state && sk.last_ack_recv == acked && sk.snd_una == una &&
                          sk.rcv_curr == received);
        }
        nolt_lock_guard guard(conn->bufmgnt->lock);
        int32_t next = nolt_seq_incr(sk.snd_curr);
        VX_FUZZ_CHECK(nolt_seq_cmp(sk.last_ack_recv, next) <= 0 && nolt_seq_cmp(sk.snd_una, next) <= 0);
    }
    nolt_timer_tick(library.receiver->wheel, nolt_now_us());
    nolt_connection_put(conn);
    return 0;
}
