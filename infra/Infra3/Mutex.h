// CMutex (the owner may re-enter), CRecursiveMutex (owner-counted) and their
// scoped guards. Each lock is one pointer to a heap block, so it can live in
// any object and in process-wide statics.
#pragma once

#include <atomic>

namespace vxplat {
class CriticalSection;
}

namespace Vornex {
namespace Infra {

class CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // Always true; the owning thread may enter again (each enter needs its leave).
    bool enter();
    // True when the lock was taken.
    bool tryEnter();
    // Always true; only the owner may leave.
    bool leave();

private:
    vxplat::CriticalSection* m_section;
};

class CMutexGuard {
public:
    explicit CMutexGuard(CMutex& mutex) : m_mutex(&mutex) { m_mutex->enter(); }
    ~CMutexGuard() { m_mutex->leave(); }
    CMutexGuard(const CMutexGuard&) = delete;
    CMutexGuard& operator=(const CMutexGuard&) = delete;

private:
    CMutex* m_mutex;
};

class CRecursiveMutex {
public:
    CRecursiveMutex();
    ~CRecursiveMutex();
    CRecursiveMutex(const CRecursiveMutex&) = delete;
    CRecursiveMutex& operator=(const CRecursiveMutex&) = delete;

    bool enter();
    // The caller must be the owner.
    bool leave();

private:
    struct Internal;
    Internal* m_internal;
};

class CRecursiveMutexGuard {
public:
    explicit CRecursiveMutexGuard(CRecursiveMutex& mutex) : m_mutex(&mutex) { m_mutex->enter(); }
    ~CRecursiveMutexGuard() { m_mutex->leave(); }
    CRecursiveMutexGuard(const CRecursiveMutexGuard&) = delete;
    CRecursiveMutexGuard& operator=(const CRecursiveMutexGuard&) = delete;

private:
    CRecursiveMutex* m_mutex;
};

}  // namespace Infra
}  // namespace Vornex
