#include "Infra3/ThreadLocal.h"

#include "Infra3/ExitReleased.h"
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
// Released at exit or unload, after every thread that uses it has stopped;
// later calls store nothing and read 0.
TExitReleased<CThreadLocal> g_lastErrorSlot;
}  // namespace

int setLastError(unsigned code) {
    CThreadLocal* slot = g_lastErrorSlot.get();
    return slot != nullptr && slot->set(reinterpret_cast<const void*>(static_cast<uintptr_t>(code))) ? 1 : 0;
}

unsigned getLastError() {
    void* value = nullptr;
    if (CThreadLocal* slot = g_lastErrorSlot.get()) slot->get(value);
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(value));
}

}  // namespace Infra
}  // namespace Vornex
