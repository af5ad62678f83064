/*
 * Implements shared byte buffers whose data, extension area and header sit in one block. A sized
 * handle has create() take the block from the packet manager and build the header near its end;
 * copying a handle only raises the count, and the last handle to let go gives the block back. The
 * count is atomic, but sizes and data are not guarded, so threads that write to one buffer must
 * coordinate themselves.
 */
#include "Memory/Packet.h"

#include "Memory/PacketManager.h"

#include "Infra3/PrintLog.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace Vornex {
namespace Memory {

namespace {

// The header of one buffer, kept in the last bytes of the buffer's block:
//   [ data: capacity bytes | extension: ext bytes | padding | header ]
// The header sits at an address aligned for its 64-bit counter; the padding
// comes out of the header area, so capacity and extension are as if it were
// packed.
struct OldPacketInternal final : PacketInternal {
    std::atomic<int64_t> m_refCount;
    unsigned char* m_buffer;
    // Used bytes, at most m_capacity; putData() relies on this when it subtracts.
    uint64_t m_size;
    uint64_t m_capacity;
    unsigned char* m_ext;
    uint64_t m_extSize;

    OldPacketInternal(unsigned char* buffer, size_t size, size_t capacity, size_t extSize)
        : m_refCount(1), m_buffer(buffer), m_size(size), m_capacity(capacity),
          m_ext(buffer + capacity), m_extSize(extSize) {}

    static OldPacketInternal* create(size_t size, size_t ext);

    void destroy() override {
        // The header lives inside the block, so the block's address is saved before the destructor
        // runs and the memory goes back last.
        unsigned char* block = m_buffer;
        this->~OldPacketInternal();
        PacketManagerInternal::instance()->release(block);
    }
    // Relaxed order is enough because the caller already holds a reference that keeps the buffer
    // alive.
    void addRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
    void release() override {
        // acq_rel makes the other holders' earlier writes visible to the thread that destroys the
        // buffer.
        if (m_refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
    }
    size_t putData(const void* data, size_t len) override {
        if (data == nullptr) return 0;
        const size_t room = m_capacity - m_size;
        const size_t n = len < room ? len : room;
        if (n > 0) {
            PacketManagerInternal::instance()->copy(m_buffer + m_size, data, n);
            m_size += n;
        }
        return n;
    }
    unsigned char* buffer() override { return m_buffer; }
    size_t size() override { return m_size; }
    bool resize(size_t n) override {
        if (n > m_capacity) return false;
        m_size = n;
        return true;
    }
    size_t capacity() override { return m_capacity; }
    void* extBuffer() override { return m_extSize == 0 ? nullptr : m_ext; }
    size_t extSize() override { return m_extSize; }
    bool sole() override { return m_refCount.load(std::memory_order_acquire) == 1; }
};

// Larger requests cannot be rounded and laid out without overflow.
const size_t kMaxRequest = SIZE_MAX / 4;

OldPacketInternal* OldPacketInternal::create(size_t size, size_t ext) {
    PacketManagerInternal* manager = PacketManagerInternal::instance();
    void* block = nullptr;
    size_t total = 0;
    size_t headerArea = 0;
    if (size <= kMaxRequest && ext <= kMaxRequest) {
        const size_t mask = manager->alignment() - 1;
        auto roundUp = [mask](size_t x) { return (x + mask) & ~mask; };
        // The alignof - 1 spare bytes let the header's address be rounded down without reaching
        // the extension. With a 56-byte header aligned to 8 and alignment() 4, size 10 and ext 6
        // give a header area of 72, a total of 84 and a capacity of 12; in an 8-aligned block the
        // header moves from offset 28 to 24, past the extension's end at 18.
        headerArea = roundUp(ext + sizeof(OldPacketInternal) + alignof(OldPacketInternal) - 1);
        total = roundUp(size) + headerArea;
        block = manager->allocate(total);
    }
    if (block == nullptr) {
        INFRA_LOG_WARN("PacketInternal::create(): NO enough, need size:%lu ext:%lu\n", (unsigned long)size,
                       (unsigned long)ext);
        notifyMemoryError(kPacketMemoryError);
        return nullptr;
    }
    unsigned char* bytes = static_cast<unsigned char*>(block);
    uintptr_t at = reinterpret_cast<uintptr_t>(bytes + total - sizeof(OldPacketInternal));
    at &= ~uintptr_t(alignof(OldPacketInternal) - 1);
    return new (reinterpret_cast<void*>(at)) OldPacketInternal(bytes, size, total - headerArea, ext);
}

} // namespace

CPacket::CPacket() : m_packet(nullptr) {}

CPacket::CPacket(size_t size, size_t ext) : m_packet(nullptr) {
    // Constructs the facade and the allocator before this constructor completes, so at exit they
    // outlive a static packet, which still needs them to free its block.
    CPacketManager::instance();
    m_packet = OldPacketInternal::create(size, ext);
}

CPacket::CPacket(const CPacket& other) : m_packet(other.m_packet) {
    if (m_packet != nullptr) m_packet->addRef();
}

CPacket& CPacket::operator=(const CPacket& other) {
    // Handles that already share a buffer, self-assignment included, leave the count alone.
    if (m_packet == other.m_packet) return *this;
    PacketInternal* old = m_packet;
    m_packet = other.m_packet;
    if (m_packet != nullptr) m_packet->addRef();
    if (old != nullptr) old->release();
    return *this;
}

CPacket::~CPacket() { reset(); }

size_t CPacket::size() const { return m_packet == nullptr ? 0 : m_packet->size(); }

unsigned char* CPacket::getBuffer() const { return m_packet == nullptr ? nullptr : m_packet->buffer(); }

size_t CPacket::putData(const void* data, size_t len) {
    return m_packet == nullptr ? 0 : m_packet->putData(data, len);
}

bool CPacket::resize(size_t n) { return m_packet != nullptr && m_packet->resize(n); }

void CPacket::reset() {
    if (m_packet != nullptr) {
        m_packet->release();
        m_packet = nullptr;
    }
}

bool CPacket::valid() const { return m_packet != nullptr; }

// Compares the capacity, not the used size, so the caller still sets the new size with resize().
// The answer holds only while no other thread copies this handle.
bool CPacket::reusableFor(size_t bytes) const {
    return m_packet != nullptr && m_packet->capacity() >= bytes && m_packet->sole();
}

} // namespace Memory
} // namespace Vornex
