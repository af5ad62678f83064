// nolt handshakes and 0-RTT: a received datagram through the receive
// dispatch into a listener, a connecting classic client, a connecting
// P2P-extension rendezvous socket, a 0-RTT client or a P2P 0-RTT socket.
// Input byte 0: bits 0-2 the target socket (modulo 5), bit 3 the datagram
// comes from the peer address (else from 127.0.0.2), bit 4 patches the
// words that guard each state: a handshake body's ISN and cookie (words 2
// and 7), or a 0-RTT block's token and ISN. The rest is the datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "common/generic/nolt_timer.h"
#include "common/linux/nolt_clock.h"
#include "core/nolt_connection.h"
#include "core/nolt_engine.h"
#include "core/nolt_iopool.h"
#include "core/nolt_syn_cookie.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

void dropLine(int, const char *, const char *, const char *, int, const char *, const char *, ...) {}

sockaddr_in loopback(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

struct Target {
    int fd = -1;
    nolt_ioreciver_t *receiver = nullptr;
    int sysfd = -1;
    uint32_t isn = 0;
    uint64_t token = 0;
    bool ortt = false;
};

enum { kTargets = 5 };

// One running library with a listener (backlog 4) and four connecting
// sockets towards 127.0.0.1:9, kept for the process and stopped at its end
// (its threads joined: the receive thread this thread stood in for too).
struct Library {
    ~Library() { nolt_deinitialization(); }
    Target targets[kTargets];
    Library() {
        nolt_attach_print(dropLine);
        nolt_init_config_t config{};
        config.thread_count = 1;  // one receive thread serves every engine
        nolt_initialization(&config);
        sockaddr_in local = loopback("127.0.0.1", 0), peer = loopback("127.0.0.1", 9);
        for (int i = 0; i < kTargets; ++i) {
            int fd = nolt_socket(2, 2, 0);
            nolt_bind(fd, reinterpret_cast<sockaddr *>(&local), 16);
            bool ortt = i >= 3;
            if (i == 0) {
                nolt_listen(fd, 4);
            } else {
                int mss = 1000, on = 1;
                uint32_t ids[2] = {0x11, 0x22};
                nolt_setsockopt(fd, 0, 5, &mss, sizeof(mss));
                if (i == 2 || i == 4) {
                    nolt_setsockopt(fd, 0, 3, &on, sizeof(on));
                    nolt_setsockopt(fd, 0, 9, ids, sizeof(ids));
                }
                if (ortt) {
                    nolt_zero_rtt_connect(fd, reinterpret_cast<sockaddr *>(&peer), 16, "data", 4, 0);
                } else {
                    nolt_connect(fd, reinterpret_cast<sockaddr *>(&peer), 16);
                }
            }
            nolt_connection_t *conn = nolt_united_lookup(fd, nullptr, nullptr);
            if (conn == nullptr) continue;
            Target &t = targets[i];
            t = Target{fd, conn->engine->receiver, nolt_engine_sysfd(conn->engine),
                       static_cast<uint32_t>(ortt ? conn->ortt_isn : conn->hs_body.isn), 0, ortt};
            t.token = i == 4 ? (static_cast<uint64_t>(0x22) << 32 | 0x11) : conn->ortt_token;
            nolt_connection_put(conn);
        }
        // From here on this thread is the receive thread: datagrams and
        // timers of these engines must not run on two threads at once.
        nolt_ioreciver_t *receiver = targets[0].receiver;
        if (receiver != nullptr) {
            receiver->running = 0;
            while (!receiver->stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

void put32(std::vector<char> &d, size_t at, uint32_t v) {
    if (at + 4 > d.size()) return;
    uint32_t be = htonl(v);
    memcpy(d.data() + at, &be, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Library library;
    if (size == 0) return 0;
    const Target &target = library.targets[(data[0] & 7) % kTargets];
    if (target.receiver == nullptr) return 0;
    std::vector<char> datagram(data + 1, data + size);
    if (datagram.size() > 2048) datagram.resize(2048);  // the read buffer's size
    sockaddr_in from = (data[0] & 8) != 0 ? loopback("127.0.0.1", 9) : loopback("127.0.0.2", 9);
    if ((data[0] & 16) != 0 && target.ortt) {
        // The block right behind a 16-byte header: token low, high, ISN.
        put32(datagram, 24, static_cast<uint32_t>(target.token));
        put32(datagram, 28, static_cast<uint32_t>(target.token >> 32));
        put32(datagram, 36, target.isn);
    } else if ((data[0] & 16) != 0 && datagram.size() >= 64) {
        // Body words 2 (ISN) and 7 (cookie) of a body right behind the header.
        uint32_t isn = target.isn;
        if (target.fd == library.targets[0].fd) {
            memcpy(&isn, datagram.data() + 24, 4);  // a listener keeps the request's own ISN
            isn = ntohl(isn);
        }
        put32(datagram, 24, isn);
        put32(datagram, 44, nolt_compute_syn_cookie(reinterpret_cast<sockaddr *>(&from), sizeof(from), isn));
    }
    nolt_ioreciver_ondata(target.receiver, target.sysfd, datagram.data(), static_cast<int>(datagram.size()),
                          reinterpret_cast<sockaddr *>(&from), sizeof(from));
    nolt_ioreciver_batch_end(target.receiver);  // the end of the receive loop's batch
    nolt_timer_tick(target.receiver->wheel, nolt_now_us());
    return 0;
}
