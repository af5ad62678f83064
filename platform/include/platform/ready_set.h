// A set of descriptors one thread waits on, with a wake-up any thread may
// signal (epoll and an eventfd). Readiness is level-triggered: a descriptor
// stays ready until what made it ready has been taken (read, written,
// accepted), so a watcher must stop watching what it will not act on.
#pragma once

#include <cstdint>

namespace vxplat {

enum ReadyInterest : unsigned {
    kReadReady = 1,   // data, a pending connection, or the peer's end
    kWriteReady = 2,  // room to send
    // Only an error or hang-up, asked alone: the descriptor stays in the set
    // while nothing else of it is watched (a stream whose peer ended its
    // sending side stays readable at its end, so it cannot be watched for
    // reading, yet its full close must still be seen).
    kHangUpOnly = 4,
};

struct ReadyEvent {
    uint64_t tag;     // what the watcher gave with the descriptor
    unsigned events;  // ReadyInterest bits; an error or hang-up reads as both
};

class ReadySet {
public:
    ReadySet();
    ~ReadySet();
    ReadySet(const ReadySet&) = delete;
    ReadySet& operator=(const ReadySet&) = delete;

    // False when the OS gave no set (descriptors exhausted): every wait then
    // only times out.
    bool valid() const { return m_epoll >= 0; }

    // Watches fd for `interest` (added, or changed when already watched),
    // reporting `tag` (any but ~0); interest 0 takes it out of the set (a
    // hang-up would be reported whatever is asked); kHangUpOnly keeps it in
    // for that alone. False (lastOsError tells
    // why) when the OS refuses.
    bool watch(int fd, unsigned interest, uint64_t tag);
    // Stops watching fd (before it is closed); false when it was not watched.
    bool forget(int fd);

    // From any thread: the current or the next wait returns at once. Wakes
    // given before one wait are taken by it together.
    void wake();

    // Waits at most timeoutMs (kInfinite from sync.h: no limit) until a
    // watched descriptor is ready or a wake came. Returns the ready
    // descriptors written to `events` (at most `capacity`), 0 when the time
    // ran out or only a wake came, -1 on failure. *woken tells whether a
    // wake was taken.
    int wait(ReadyEvent* events, int capacity, int timeoutMs, bool* woken = nullptr);

    // The set's own descriptor: readable while something in it is ready, so
    // a set can be watched by another.
    int fd() const { return m_epoll; }

private:
    int m_epoll = -1;
    int m_wake = -1;
};

}  // namespace vxplat
