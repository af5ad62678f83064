// A link clock that a lab shares with the programs it starts: one small file
// that each side maps. The clock runs with the machine's monotonic clock,
// less the time it stood; it may be given a ceiling where it stops, and let
// go again, going on from where it stood (no jump). A lab holds the link
// time-outs of a separate client process with it, as an in-process lab holds
// its own with setLinkClock.
//
// Layout: two 64-bit words, read and written only with atomic operations:
//   lag      milliseconds the clock stood so far (the reading is now - lag)
//   ceiling  where it stops (0: none)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace labclock {

class SharedLinkClock {
public:
    // Makes the file (running, never stood) for the lab; null with the
    // reason in `error` when it cannot.
    static std::unique_ptr<SharedLinkClock> create(const std::string& path, std::string& error);
    // Maps a file that create() made, for a program of the lab.
    static std::unique_ptr<SharedLinkClock> open(const std::string& path, std::string& error);
    ~SharedLinkClock();
    SharedLinkClock(const SharedLinkClock&) = delete;
    SharedLinkClock& operator=(const SharedLinkClock&) = delete;

    // The link clock's reading in milliseconds.
    uint64_t nowMs() const;
    // The clock runs on for `ms` at most, then stands until release(). A
    // ceiling already set stays where it is (the earlier stop wins). Returns
    // the ceiling in force.
    uint64_t stopWithin(uint64_t ms);
    // It goes on from where it stands (or runs on if it never reached the
    // ceiling).
    void release();
    // A clock with a ceiling runs on for `ms` past it, then stands again.
    void runOn(uint64_t ms);
    bool hasCeiling() const;

private:
    SharedLinkClock(void* words, int fd) : m_words(static_cast<uint64_t*>(words)), m_fd(fd) {}
    // Goes on from where it stands (new lag first), then takes the new
    // ceiling (0: none).
    void moveCeiling(uint64_t next);
    // Maps the open file (and takes fd), or closes it and says why.
    static std::unique_ptr<SharedLinkClock> mapped(int fd, const std::string& path, std::string& error);

    uint64_t* m_words;
    int m_fd;
};

// The machine's monotonic milliseconds, the base of every reading.
uint64_t monotonicMs();

}  // namespace labclock
