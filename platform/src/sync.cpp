/*
 * Provides a recursive lock, an event and a counting semaphore on top of pthread mutexes and
 * condition variables. Event and Semaphore share one pattern: their state is changed under the
 * object's own mutex, and the waking side signals the condition while still holding it. Their
 * wait() hands waitUntil() a test of that state and consumes the signal or count before unlocking,
 * so two waiters cannot take the same one.
 */
#include "platform/sync.h"
#include "monotonic_wait.h"

namespace vxplat {

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // The owning thread may enter again without blocking itself; each successful enter needs its
    // own leave().
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&m_mutex); }
void CriticalSection::enter() { pthread_mutex_lock(&m_mutex); }
bool CriticalSection::tryEnter() { return pthread_mutex_trylock(&m_mutex) == 0; }
void CriticalSection::leave() { pthread_mutex_unlock(&m_mutex); }

Event::Event(bool manualReset, bool initiallySet)
    : m_signalled(initiallySet), m_manualReset(manualReset) {
    pthread_mutex_init(&m_mutex, nullptr);
    initMonotonicCond(&m_cond);
}

Event::~Event() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

void Event::set() {
    pthread_mutex_lock(&m_mutex);
    m_signalled = true;
    // A manual-reset event stays set, so every waiter may pass; an auto-reset one admits a single
    // waiter. Two set() calls before any wait count as one.
    if (m_manualReset)
        pthread_cond_broadcast(&m_cond);
    else
        pthread_cond_signal(&m_cond);
    pthread_mutex_unlock(&m_mutex);
}

void Event::reset() {
    pthread_mutex_lock(&m_mutex);
    m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
}

bool Event::wait(int timeoutMs) {
    pthread_mutex_lock(&m_mutex);
    const bool ok = waitUntil(&m_cond, &m_mutex, timeoutMs, [this] { return m_signalled; });
    if (ok && !m_manualReset) m_signalled = false;
    pthread_mutex_unlock(&m_mutex);
    return ok;
}

Semaphore::Semaphore(long initialCount, long maximumCount)
    : m_count(initialCount), m_maximum(maximumCount) {
    pthread_mutex_init(&m_mutex, nullptr);
    initMonotonicCond(&m_cond);
}

Semaphore::~Semaphore() {
    pthread_cond_destroy(&m_cond);
    pthread_mutex_destroy(&m_mutex);
}

bool Semaphore::wait(int timeoutMs) {
    pthread_mutex_lock(&m_mutex);
    const bool ok = waitUntil(&m_cond, &m_mutex, timeoutMs, [this] { return m_count > 0; });
    if (ok) --m_count;
    pthread_mutex_unlock(&m_mutex);
    return ok;
}

bool Semaphore::release() {
    pthread_mutex_lock(&m_mutex);
    // At the maximum the count is left alone and the caller gets false.
    const bool ok = m_count < m_maximum;
    if (ok) {
        ++m_count;
        pthread_cond_signal(&m_cond);
    }
    pthread_mutex_unlock(&m_mutex);
    return ok;
}

}  // namespace vxplat
