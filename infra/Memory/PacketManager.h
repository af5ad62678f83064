#pragma once
// The packet allocator: where packet memory comes from. Every packet block
// is taken from, copied with and given back to three replaceable hooks,
// which default to the standard malloc, memcpy and free.

#include "Utils/Delegate.h"

#include <cstddef>

namespace Vornex {
namespace Memory {

typedef Utils::TDelegate<void*(size_t)> PacketMallocHook;
typedef Utils::TDelegate<void(void*)> PacketFreeHook;
typedef Utils::TDelegate<void*(void*, const void*, size_t)> PacketMemcpyHook;
// Told the error code of every failed packet allocation.
typedef Utils::TDelegate<void(int)> MemoryErrorDelegate;

// The code passed to the memory-error notification.
const int kPacketMemoryError = 0x1000000D;

struct PacketHooks {
    PacketMallocHook malloc;
    PacketFreeHook free;
    PacketMemcpyHook memcpy;
};

// The hooks in use. Replace them only while no packet is being made, copied
// into or freed, and free a block with the hooks that allocated it.
PacketHooks getPacketHooks();
void setPacketHooks(const PacketHooks& hooks);
// Back to the standard malloc, free and memcpy.
void resetPacketHooks();

// Installs the memory-error notification (empty: none).
void setMemoryErrorNotify(const MemoryErrorDelegate& notify);
// Invokes the notification with code, under its lock, when one is installed.
void notifyMemoryError(int code);

// The allocator behind every packet. Packets always take their memory from
// the system allocator through the hooks.
class PacketManagerInternal {
public:
    static PacketManagerInternal* instance();

    // Block operations; allocate may raise size to the size granted.
    void* allocate(size_t& size);
    void release(void* block);
    void* copy(void* destination, const void* source, size_t length);

    // Blocks are sized in multiples of this power of two.
    size_t alignment() const { return m_alignment; }

private:
    PacketManagerInternal();

    size_t m_alignment;
};

// The facade over the allocator.
class CPacketManager {
public:
    static CPacketManager* instance();

    // Logs the allocator state.
    void dumpNodes();

private:
    CPacketManager();

    PacketManagerInternal* m_internal;
};

} // namespace Memory
} // namespace Vornex
