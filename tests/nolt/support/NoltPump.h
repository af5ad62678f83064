#pragma once
// One direction of a test transfer: seeded random bytes go in through send,
// come out through recv, and both ends keep a running hash. pump() does one
// non-blocking round; the calls are function pointers, so the same pump
// drives the linked library or one reached through dlsym.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "../../infra/progress.h"

namespace nolttest {

struct NoltIo {
    int (*send)(int noltfd, const char *data, int len, int flags);
    int (*recv)(int noltfd, char *buf, int len, int flags);
};

inline uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

struct Direction {
    NoltIo fromIo, toIo;
    int from, to;
    std::mt19937 gen;
    size_t total, sent = 0, received = 0;
    std::vector<uint8_t> chunk, buf = std::vector<uint8_t>(1 << 16);
    size_t chunkAt = 0;
    uint64_t sentHash = 0xcbf29ce484222325ull, recvHash = 0xcbf29ce484222325ull;

    Direction(NoltIo fromIo_, int f, NoltIo toIo_, int t, uint32_t seed, size_t n)
        : fromIo(fromIo_), toIo(toIo_), from(f), to(t), gen(seed), total(n) {}

    // Sends `n` more bytes from here on.
    void extend(size_t n) { total += n; }
    bool done() const { return received >= total; }
    bool exact() const { return received == total && recvHash == sentHash; }

    // One non-blocking round; whether anything moved.
    bool pump() {
        bool moved = false;
        if (sent < total) {
            if (chunkAt == chunk.size()) {
                chunk.resize(std::min<size_t>(total - sent, 60000));
                for (auto &c : chunk) c = static_cast<uint8_t>(gen());
                chunkAt = 0;
            }
            int rc = fromIo.send(from, reinterpret_cast<const char *>(chunk.data() + chunkAt),
                                 static_cast<int>(chunk.size() - chunkAt), 8);
            if (rc > 0) {
                sentHash = fnv(sentHash, chunk.data() + chunkAt, static_cast<size_t>(rc));
                chunkAt += static_cast<size_t>(rc);
                sent += static_cast<size_t>(rc);
                moved = true;
            }
        }
        int n = toIo.recv(to, reinterpret_cast<char *>(buf.data()), static_cast<int>(buf.size()), 0);
        if (n > 0) {
            recvHash = fnv(recvHash, buf.data(), static_cast<size_t>(n));
            received += static_cast<size_t>(n);
            moved = true;
        }
        return moved;
    }
};

// Pumps until every direction is done or `until()` says stop; gives up only
// when no byte has moved for testsupport::kNoProgressMs (a hang, not a slow
// machine), counted from when the connections' pending retransmission
// time-out fires if `pendingMs()` names one (ProgressWatch). `each()` runs
// after every round.
template <class Until, class Each, class PendingMs>
void pumpAll(const std::vector<Direction *> &flows, Until until, Each each, PendingMs pendingMs) {
    testsupport::ProgressWatch watch;
    auto allDone = [&] {
        for (Direction *d : flows)
            if (!d->done()) return false;
        return true;
    };
    for (;;) {
        uint64_t moved = 0;
        for (Direction *d : flows) moved += d->sent + d->received;
        if (allDone() || until() || watch.stalled(moved, pendingMs)) return;
        bool any = false;
        for (Direction *d : flows) any = d->pump() || any;
        each();
        if (!any) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

template <class Until, class Each>
void pumpAll(const std::vector<Direction *> &flows, Until until, Each each) {
    pumpAll(flows, until, each, [] { return 0; });
}

template <class Until>
void pumpAll(const std::vector<Direction *> &flows, Until until) {
    pumpAll(flows, until, [] {});
}

}  // namespace nolttest
