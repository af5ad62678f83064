// CThreadLocal: one pointer-sized value per thread; and the library's
// per-thread last-error slot.
#pragma once

namespace vxplat {
class TlsSlot;
}

namespace Vornex {
namespace Infra {

class CThreadLocal {
public:
    CThreadLocal();
    ~CThreadLocal();
    CThreadLocal(const CThreadLocal&) = delete;
    CThreadLocal& operator=(const CThreadLocal&) = delete;

    // False when no slot could be allocated; set and get then fail and users
    // behave as if the slot held null.
    bool valid() const;
    bool set(const void* value);
    // Leaves `value` untouched and returns false for an invalid slot.
    bool get(void*& value) const;

private:
    vxplat::TlsSlot* m_slot;
};

// Stores code in the calling thread's last-error slot; the result of the store.
int setLastError(unsigned code);
// The calling thread's last error, 0 when none was stored.
unsigned getLastError();

}  // namespace Infra
}  // namespace Vornex
