// CReadWriteMutex: readers share the lock, a writer holds it alone. A writer
// that arrives waits for the readers already inside and holds back new ones;
// a thread that already holds a read lock may take further read locks even
// while a writer waits (otherwise the two would wait for each other). A thread
// holding a read lock must not ask for the write lock.
#pragma once

namespace Vornex {
namespace Infra {

class CReadWriteMutex {
public:
    CReadWriteMutex();
    // Logs when still held.
    ~CReadWriteMutex();
    CReadWriteMutex(const CReadWriteMutex&) = delete;
    CReadWriteMutex& operator=(const CReadWriteMutex&) = delete;

    // Always 1.
    int enterReading();
    // Always true. The writing thread may enter again, and may also read.
    bool enterWriting();
    // Releases the calling thread's latest read lock, else its write lock;
    // false (and logs "No lock, maybe err") when it holds neither.
    bool leave();

    struct Internal;

private:
    Internal* m_internal;
};

class CReadWriteMutexGuard {
public:
    CReadWriteMutexGuard(CReadWriteMutex& mutex, bool reading) : m_mutex(&mutex) {
        if (reading)
            m_mutex->enterReading();
        else
            m_mutex->enterWriting();
    }
    ~CReadWriteMutexGuard() { m_mutex->leave(); }
    CReadWriteMutexGuard(const CReadWriteMutexGuard&) = delete;
    CReadWriteMutexGuard& operator=(const CReadWriteMutexGuard&) = delete;

private:
    CReadWriteMutex* m_mutex;
};

}  // namespace Infra
}  // namespace Vornex
