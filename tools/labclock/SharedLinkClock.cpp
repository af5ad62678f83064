/*
 * Keeps a clock in a mapped file of two words, so that several processes read the same time and
 * one can hold it for the others. create and open both end in mapped, which passes the descriptor
 * to the object. Readings subtract the lag from the monotonic clock and cap the result at the
 * ceiling. Nothing ticks while the clock stands: the time stood is worked out only when
 * moveCeiling lifts or shifts the ceiling.
 */
#include "SharedLinkClock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace labclock {

namespace {

constexpr size_t kBytes = 2 * sizeof(uint64_t);
enum { kLag = 0, kCeiling = 1 };

uint64_t load(const uint64_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void store(uint64_t* word, uint64_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }

// Reads errno, so it must be called before close() or any other call that may change it.
std::string failed(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

uint64_t monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 12 s and 345678901 ns give 12345.
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

std::unique_ptr<SharedLinkClock> SharedLinkClock::create(const std::string& path, std::string& error)
{
    // O_TRUNC empties a file left from an earlier run, so the ftruncate below extends it with
    // zeros and no old lag or ceiling survives.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = failed("cannot make the link clock", path);
        return nullptr;
    }
    if (::ftruncate(fd, kBytes) != 0) {  // zero: running, never stood
        error = failed("cannot size the link clock", path);
        ::close(fd);
        return nullptr;
    }
    return mapped(fd, path, error);
}

std::unique_ptr<SharedLinkClock> SharedLinkClock::open(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = failed("cannot open the link clock", path);
        return nullptr;
    }
    struct stat info{};
    // The size is checked before mapping because an empty file would map and then raise SIGBUS at
    // the first access.
    if (::fstat(fd, &info) != 0 || info.st_size != static_cast<off_t>(kBytes)) {
        error = "the link clock " + path + " is not " + std::to_string(kBytes) + " bytes";
        ::close(fd);
        return nullptr;
    }
    return mapped(fd, path, error);
}

std::unique_ptr<SharedLinkClock> SharedLinkClock::mapped(int fd, const std::string& path, std::string& error)
{
    void* words = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (words == MAP_FAILED) {
        error = failed("cannot map the link clock", path);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SharedLinkClock>(new SharedLinkClock(words, fd));
}

SharedLinkClock::~SharedLinkClock()
{
    ::munmap(m_words, kBytes);
    ::close(m_fd);
}

uint64_t SharedLinkClock::nowMs() const
{
    // The ceiling first: release() writes the new lag before it clears the
    // ceiling, so a reading without a ceiling always has the lag that goes
    // with it.
    const uint64_t ceiling = load(&m_words[kCeiling]);
    const uint64_t running = monotonicMs() - load(&m_words[kLag]);
    return ceiling != 0 && running > ceiling ? ceiling : running;
}

uint64_t SharedLinkClock::stopWithin(uint64_t ms)
{
    uint64_t inForce = 0;
    const uint64_t ceiling = nowMs() + ms;
    // The exchange succeeds only while the ceiling is 0; otherwise it puts the ceiling already set
    // into inForce. At a reading of 5000, stopWithin(200) sets 5200, and a later stopWithin(50)
    // still returns 5200.
    if (__atomic_compare_exchange_n(&m_words[kCeiling], &inForce, ceiling, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST))
        return ceiling;
    return inForce;
}

void SharedLinkClock::release()
{
    moveCeiling(0);
}

void SharedLinkClock::runOn(uint64_t ms)
{
    const uint64_t ceiling = load(&m_words[kCeiling]);
    if (ceiling != 0) moveCeiling(ceiling + ms);
}

void SharedLinkClock::moveCeiling(uint64_t next)
{
    const uint64_t ceiling = load(&m_words[kCeiling]);
    if (ceiling == 0) return;
    const uint64_t lag = load(&m_words[kLag]);
    const uint64_t now = monotonicMs();
    // Stood at the ceiling since it reached it: that time is added to the lag.
    if (now - lag > ceiling) store(&m_words[kLag], now - ceiling);
    store(&m_words[kCeiling], next);
}

bool SharedLinkClock::hasCeiling() const { return load(&m_words[kCeiling]) != 0; }

}  // namespace labclock
