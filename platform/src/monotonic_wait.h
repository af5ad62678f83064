// Condition waits measured on the monotonic clock, so that a change of the
// wall-clock time neither shortens nor stretches a time-out.
#pragma once

#include <pthread.h>
#include <time.h>

namespace vxplat {

inline void initMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Waits (mutex held) until ready() is true or timeoutMs has passed; a negative
// time-out waits without limit. Spurious wake-ups are looped over.
template <class Ready>
bool waitUntil(pthread_cond_t* cond, pthread_mutex_t* mutex, int timeoutMs, Ready ready) {
    if (timeoutMs < 0) {
        while (!ready()) pthread_cond_wait(cond, mutex);
        return true;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (!ready()) {
        if (pthread_cond_timedwait(cond, mutex, &deadline) != 0) return ready();
    }
    return true;
}

}  // namespace vxplat
