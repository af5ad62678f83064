// noltmem: where the memory of one nolt connection goes.
//   noltmem [--sndbuf BYTES] [--rcvbuf BYTES] [--mss N] [--bytes N]
// Opens two connections to each other over 127.0.0.1 in this process (the
// library's threads, no handshake, the options a tunnel's sub channel sets:
// send and receive buffer 256 KiB, MSS 1232), counts the library's live heap
// through its allocator hooks, moves N bytes (default 20 MiB) each way and
// prints, once connected and once after the transfer, the live heap of the
// two connections and each one's parts as its records report them.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/generic/nolt_alloc.h"
#include "common/linux/nolt_sync.h"
#include "core/nolt_ackwnd.h"
#include "core/nolt_buff_pool.h"
#include "core/nolt_buff_recv.h"
#include "core/nolt_buff_send.h"
#include "core/nolt_bufmgnt.h"
#include "core/nolt_internal.h"
#include "core/nolt_rcvloss.h"
#include "core/nolt_sndloss.h"
#include "core/nolt_united.h"
#include "nolt/nolt.h"

namespace {

// Live blocks of the library's allocator hooks.
std::mutex g_lock;
// Created in main before the hooks are installed, because track() and countedFree() use it
// unchecked. Its own nodes come from operator new, not from the hooks, so tracking a block never
// calls back into itself.
std::unordered_map<void *, size_t> *g_blocks;
std::atomic<size_t> g_live{0};

// Adds the size asked for, so the allocator's own overhead is not in the total. A null block is a
// failed allocation and counts nothing.
void track(void *block, size_t size) {
    if (block == nullptr) return;
    std::lock_guard<std::mutex> guard(g_lock);
    (*g_blocks)[block] = size;
    g_live += size;
}
void *countedMalloc(size_t size) {
    void *block = malloc(size);
    track(block, size);
    return block;
}
void *countedCalloc(size_t count, size_t size) {
    void *block = calloc(count, size);
    // The product cannot mislead on overflow: calloc returns null then, and track() ignores it.
    track(block, count * size);
    return block;
}
void countedFree(void *block) {
    if (block != nullptr) {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_blocks->find(block);
        // A block allocated before the hooks were installed is not in the map; it is freed without
        // changing the total.
        if (it != g_blocks->end()) {
            g_live -= it->second;
            g_blocks->erase(it);
        }
    }
    // Freed only after its entry is gone. The other way round, another thread could get the same
    // address from malloc and track it, and the erase would then remove that new entry.
    free(block);
}

// The defaults are 262144 bytes for each buffer and 20971520 bytes to move each way.
struct Options {
    int sndbuf = 0x40000;
    int rcvbuf = 0x40000;
    int mss = 1232;
    long long bytes = 20ll << 20;
};

// Reads name and value pairs. Text that is no number becomes 0 in atoll and is refused with the
// values below 1.
bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        long long value = atoll(argv[i + 1]);
        if (value <= 0) return false;
        if (name == "--sndbuf") {
            o.sndbuf = static_cast<int>(value);
        } else if (name == "--rcvbuf") {
            o.rcvbuf = static_cast<int>(value);
        } else if (name == "--mss") {
            o.mss = static_cast<int>(value);
        } else if (name == "--bytes") {
            o.bytes = value;
        } else {
            return false;
        }
    }
    // The program name plus whole pairs makes argc odd. With argc 4 the loop reads one pair and
    // leaves a name without its value, so this gives false.
    return argc % 2 == 1;
}

// One thread drives both ends, so it alternates between sending and receiving; sending everything
// first would stall once the buffers are full. It returns when total bytes have arrived: for
// 100000 it offers 60000 and, if these are taken whole, 40000.
void move(int from, int to, long long total) {
    std::vector<char> out(60000, 'm'), in(1 << 16);
    long long sent = 0, got = 0;
    while (got < total) {
        if (sent < total) {
            int n = nolt_send(from, out.data(), static_cast<int>(std::min<long long>(out.size(), total - sent)), 8);
            if (n > 0) sent += n;
        }
        int n = nolt_recv(to, in.data(), static_cast<int>(in.size()), 0);
        if (n > 0) {
            got += n;
        } else {
            // Nothing has arrived yet, so the library's threads get a moment to carry the data
            // across.
            usleep(100);
        }
    }
}

struct Part {
    const char *name;
    size_t bytes;
};

// The parts of one connection, from its records.
std::vector<Part> partsOf(int fd) {
    std::vector<Part> parts;
    nolt_connection_t *conn = nolt_united_lookup(fd, nullptr, nullptr);
    if (conn == nullptr) return parts;
    nolt_bufmgnt_t *bm = conn->bufmgnt;
    const size_t pkt = sizeof(nolt_pkt_t);
    // Counts the nodes a list has room for, used or not, and 0 for a list the connection does not
    // have.
    auto sndloss = [](const nolt_sndloss_t *l) { return l != nullptr ? l->capacity * sizeof(nolt_sndloss_node_t) : 0; };
    parts.push_back({"connection and transfer-manager records", sizeof(nolt_connection_t) + sizeof(nolt_bufmgnt_t)});
    if (bm->sndbuf != nullptr) {
        // The library's threads work on the buffer meanwhile, so the count is read under the
        // buffer's own lock.
        nolt_lock_guard guard(bm->sndbuf->lock);
        parts.push_back({"send buffer: packets (grown by 32 to what was queued)", bm->sndbuf->block_count * pkt});
    }
    if (bm->rcvbuf != nullptr) {
        parts.push_back({"receive ring: unit pointers (flow window + 16)", bm->rcvbuf->unit_count * sizeof(nolt_pkt_t *)});
        parts.push_back({"receive ring: packets held", static_cast<size_t>(nolt_buff_recv_data_size(bm->rcvbuf)) * pkt});
    }
    {
        nolt_lock_guard guard(conn->pkt_pool->lock);
        parts.push_back({"packet pool: free packets kept for reuse", conn->pkt_pool->count * pkt});
    }
    parts.push_back({"send loss list(s)", sndloss(bm->snd_loss) + sndloss(bm->high_loss)});
    parts.push_back({"receive loss list", bm->rcv_loss != nullptr ? bm->rcv_loss->capacity * sizeof(nolt_rcvloss_node_t) : 0});
    parts.push_back({"SACK list", sndloss(bm->sack_list)});
    parts.push_back({"ACK window", bm->ackwnd != nullptr ? bm->ackwnd->capacity * sizeof(nolt_ackwnd_entry_t) : 0});
    // Gives back the reference from the lookup; the records must not be read after this.
    nolt_connection_put(conn);
    return parts;
}

// The two connections' parts side by side, against the heap they hold.
void report(const char *when, const int (&fds)[2], size_t live) {
    // Rows are paired by position, which relies on both connections having the same buffers. If
    // one lookup fails, its list is empty and no row is printed.
    std::vector<Part> a = partsOf(fds[0]), b = partsOf(fds[1]);
    printf("== %s: %zu bytes of live heap for the two connections\n", when, live);
    printf("  %10s %10s\n", "first", "second");
    size_t listed = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        printf("  %10zu %10zu  %s\n", a[i].bytes, b[i].bytes, a[i].name);
        listed += a[i].bytes + b[i].bytes;
    }
    // The sizes are unsigned, so a listed sum above the live heap must give 0 and not wrap to a
    // huge number.
    printf("  %21zu  the rest of both (engines, epoll bindings, timers, small records)\n",
           live > listed ? live - listed : 0);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        fprintf(stderr, "usage: noltmem [--sndbuf BYTES] [--rcvbuf BYTES] [--mss N] [--bytes N]\n");
        return 2;
    }
    g_blocks = new std::unordered_map<void *, size_t>;
    nolt_alloc_hooks_t hooks;
    // The current hooks are fetched first, so the members not replaced below keep their values.
    nolt_alloc_get_hooks(&hooks);
    hooks.malloc_fn = countedMalloc;
    hooks.calloc_fn = countedCalloc;
    hooks.free_fn = countedFree;
    // Comes before the initialization, so that what the library allocates there is counted and can
    // be taken off as the baseline.
    nolt_alloc_set_hooks(&hooks);
    nolt_init_config_t config{};
    config.thread_count = 2;
    if (nolt_initialization(&config) != 0) return 1;
    // The baseline: what the initialized library holds without a connection. Both reports subtract
    // it.
    size_t before = g_live.load();
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fds[2];
    sockaddr_in addrs[2];
    for (int i = 0; i < 2; ++i) {
        fds[i] = nolt_socket(AF_INET, SOCK_DGRAM, 0);
        nolt_setsockopt(fds[i], 0, 5, &o.mss, sizeof(int));
        nolt_setsockopt(fds[i], 0, 1, &o.sndbuf, sizeof(int));
        nolt_setsockopt(fds[i], 0, 2, &o.rcvbuf, sizeof(int));
        int len = sizeof(local);
        // The port in local is 0, so the system picks a free one for each socket; nolt_getsockname
        // then tells which, for the other side to connect to.
        if (nolt_bind(fds[i], reinterpret_cast<sockaddr *>(&local), len) != 0 ||
            nolt_getsockname(fds[i], reinterpret_cast<sockaddr *>(&addrs[i]), &len) != 0) {
            return 1;
        }
    }
    // A second loop, because each side needs the other's address and descriptor, and both exist
    // only now. With i = 0 the peer is 1, with i = 1 it is 0.
    for (int i = 0; i < 2; ++i) {
        nolt_connect_without_hs(fds[i], reinterpret_cast<sockaddr *>(&addrs[1 - i]), sizeof(addrs[i]));
        nolt_handshake_info_t info{};
        info.peer_noltfd = fds[1 - i];
        info.peer_mss = o.mss;
        if (nolt_set_handshakeinfo(fds[i], &info) < 0) return 1;
    }
    usleep(100000);
    report("connected", fds, g_live.load() - before);
    move(fds[0], fds[1], o.bytes);
    move(fds[1], fds[0], o.bytes);
    // The last bytes received may still wait for their acknowledgement at the sender; the pause
    // gives the buffers time to be released.
    usleep(300000);
    report("after moving the bytes each way", fds, g_live.load() - before);
    // _exit does not flush stdio, so without this a redirected report could be lost.
    fflush(stdout);
    _exit(0);  // the counting hooks stay installed while the library stops
}
