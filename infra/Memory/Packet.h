#pragma once
// CPacket: a reference-counted byte buffer. Copies of a handle share one
// buffer; the buffer's bookkeeping header lives in the same allocation as the
// data, after the data and an optional caller-defined extension area.

#include <cstddef>

namespace Vornex {
namespace Memory {

// The buffer interface behind a packet handle.
struct PacketInternal {
    // Frees header and memory; called once, when the count reaches 0.
    virtual void destroy() = 0;
    virtual void addRef() = 0;
    // The thread that brings the count to 0 destroys the buffer.
    virtual void release() = 0;
    // Appends up to the free room; the bytes taken (0 when full).
    virtual size_t putData(const void* data, size_t len) = 0;
    virtual unsigned char* buffer() = 0;
    virtual size_t size() = 0;
    // False when n exceeds the capacity; data is never moved or grown.
    virtual bool resize(size_t n) = 0;
    virtual size_t capacity() = 0;
    // The extension area, null when its size is 0.
    virtual void* extBuffer() = 0;
    virtual size_t extSize() = 0;
    // No other handle shares the buffer.
    virtual bool sole() = 0;

protected:
    ~PacketInternal() = default;
};

class CPacket {
public:
    // An empty handle.
    CPacket();
    // A new buffer of `size` used bytes (not 0: writers that append call
    // resize(0) first) and an extension area of `ext` bytes. Empty when the
    // memory cannot be had.
    CPacket(size_t size, size_t ext);
    CPacket(const CPacket& other);
    CPacket& operator=(const CPacket& other);
    virtual ~CPacket();

    // Used bytes; 0 for an empty handle.
    size_t size() const;
    // The data; null for an empty handle.
    unsigned char* getBuffer() const;
    // Appends; the bytes taken, 0 for an empty handle.
    size_t putData(const void* data, size_t len);
    // Sets the used size; false above the capacity or for an empty handle.
    bool resize(size_t n);
    // Releases the buffer; the handle becomes empty.
    void reset();
    bool valid() const;
    // The buffer can be written again for a new content of `bytes`: it holds
    // that many and no other handle shares it.
    bool reusableFor(size_t bytes) const;

private:
    PacketInternal* m_packet;
};

} // namespace Memory
} // namespace Vornex
