/*
 * Both locks wrap a heap-allocated vxplat::CriticalSection. CMutex forwards to it directly, while
 * CRecursiveMutex keeps its own owner and depth, so a nested enter or leave touches only the
 * count.
 */
#include "Infra3/Mutex.h"

#include "platform/sync.h"
#include "platform/thread.h"

namespace Vornex {
namespace Infra {

CMutex::CMutex() : m_section(new vxplat::CriticalSection) {}

CMutex::~CMutex() {
    delete m_section;
    m_section = nullptr;
}

bool CMutex::enter() {
    m_section->enter();
    return true;
}

bool CMutex::tryEnter() { return m_section->tryEnter(); }

bool CMutex::leave() {
    m_section->leave();
    return true;
}

struct CRecursiveMutex::Internal {
    vxplat::CriticalSection section;
    // A plain int, since only the owning thread changes it.
    int count = 0;
    std::atomic<int> owner{0};  // thread id, 0 when free; read without the lock
};

CRecursiveMutex::CRecursiveMutex() : m_internal(new Internal) {}
CRecursiveMutex::~CRecursiveMutex() { delete m_internal; }

bool CRecursiveMutex::enter() {
    const int self = vxplat::currentThreadId();
    // Only the owning thread can find its own id here.
    if (m_internal->owner.load() == self) {
        ++m_internal->count;
        return true;
    }
    m_internal->section.enter();
    m_internal->owner.exchange(self);
    m_internal->count = 1;
    return true;
}

bool CRecursiveMutex::leave() {
    if (--m_internal->count == 0) {
        // Cleared while the section is still held; done after leaving, it could wipe the id of the
        // next owner, whose nested enter would then reset the count to 1.
        m_internal->owner.exchange(0);
        m_internal->section.leave();
    }
    return true;
}

}  // namespace Infra
}  // namespace Vornex
