#include "Memory/PacketManager.h"

#include "Infra3/Mutex.h"
#include "Infra3/PrintLog.h"

#include <cstdlib>
#include <cstring>

namespace Vornex {
namespace Memory {

namespace {

// Block sizes are rounded to 1 << floor(log2(setting)).
const unsigned kAlignmentSetting = 4;

PacketHooks standardHooks() {
    PacketHooks hooks;
    hooks.malloc.setFunction(&::malloc);
    hooks.free.setFunction(&::free);
    hooks.memcpy.setFunction(&::memcpy);
    return hooks;
}

PacketHooks& hooks() {
    static PacketHooks installed = standardHooks();
    return installed;
}

struct MemoryErrorNotify {
    Infra::CMutex lock;
    MemoryErrorDelegate notify;
};

MemoryErrorNotify& memoryErrorNotify() {
    static MemoryErrorNotify instance;
    return instance;
}

} // namespace

PacketHooks getPacketHooks() { return hooks(); }

void setPacketHooks(const PacketHooks& replacement) { hooks() = replacement; }

void resetPacketHooks() { hooks() = standardHooks(); }

void setMemoryErrorNotify(const MemoryErrorDelegate& notify) {
    MemoryErrorNotify& target = memoryErrorNotify();
    Infra::CMutexGuard guard(target.lock);
    target.notify = notify;
}

void notifyMemoryError(int code) {
    MemoryErrorNotify& target = memoryErrorNotify();
    Infra::CMutexGuard guard(target.lock);
    if (!target.notify.empty()) target.notify(code);
}

PacketManagerInternal::PacketManagerInternal() : m_alignment(1) {
    for (unsigned s = kAlignmentSetting; s > 1; s >>= 1) m_alignment <<= 1;
    INFRA_LOG_INFO("CPacketManager: System Policy\n");
}

PacketManagerInternal* PacketManagerInternal::instance() {
    // Made on first use; destroyed at exit after every static packet that
    // made it, since those finish their construction after it.
    static PacketManagerInternal manager;
    return &manager;
}

// An empty hook falls back to the standard function, so that no block is
// lost and no copy silently skipped.
void* PacketManagerInternal::allocate(size_t& size) {
    const PacketMallocHook& hook = hooks().malloc;
    return hook.empty() ? ::malloc(size) : hook(size);
}

void PacketManagerInternal::release(void* block) {
    const PacketFreeHook& hook = hooks().free;
    if (hook.empty()) {
        ::free(block);
    } else {
        hook(block);
    }
}

void* PacketManagerInternal::copy(void* destination, const void* source, size_t length) {
    const PacketMemcpyHook& hook = hooks().memcpy;
    return hook.empty() ? ::memcpy(destination, source, length) : hook(destination, source, length);
}

CPacketManager::CPacketManager() : m_internal(PacketManagerInternal::instance()) {}

CPacketManager* CPacketManager::instance() {
    static CPacketManager facade;
    return &facade;
}

void CPacketManager::dumpNodes() { INFRA_LOG_INFO("CPacketManager dump: SYS Policy\n"); }

} // namespace Memory
} // namespace Vornex
