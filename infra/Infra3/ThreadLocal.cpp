#include "Infra3/ThreadLocal.h"

#include "platform/tls.h"

#include <cstdint>

namespace Vornex {
namespace Infra {

CThreadLocal::CThreadLocal() : m_slot(new vxplat::TlsSlot) {}
CThreadLocal::~CThreadLocal() { delete m_slot; }
bool CThreadLocal::valid() const { return m_slot->valid(); }
bool CThreadLocal::set(const void* value) { return m_slot->set(value); }
bool CThreadLocal::get(void*& value) const { return m_slot->get(value); }

namespace {
CThreadLocal& lastErrorSlot() {
    static CThreadLocal* slot = new CThreadLocal;  // used by threads still running at exit
    return *slot;
}
}  // namespace

int setLastError(unsigned code) {
    return lastErrorSlot().set(reinterpret_cast<const void*>(static_cast<uintptr_t>(code))) ? 1 : 0;
}

unsigned getLastError() {
    void* value = nullptr;
    lastErrorSlot().get(value);
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(value));
}

}  // namespace Infra
}  // namespace Vornex
