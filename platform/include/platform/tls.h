// Thread-local slots holding one pointer-sized value per thread.
#pragma once

namespace vxplat {

class TlsSlot {
public:
    TlsSlot();
    ~TlsSlot();
    TlsSlot(const TlsSlot&) = delete;
    TlsSlot& operator=(const TlsSlot&) = delete;

    // False when the OS had no slot left; set and get then fail.
    bool valid() const { return m_valid; }
    bool set(const void* value);
    bool get(void*& value) const;

private:
    unsigned m_key;
    bool m_valid;
};

}  // namespace vxplat
