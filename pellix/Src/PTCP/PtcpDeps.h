// Infrastructure types the PTCP engine uses: the lock, the log front-end, the
// gather element, and (until the packet buffer of the infrastructure library
// is available) a stand-in for CPacket with the members the engine calls.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Infra3/Mutex.h"
#include "Infra3/TouLog.h"
#include "Net/IoVec.h"

namespace Vornex {
namespace Memory {

class CPacket {
public:
    CPacket() = default;
    CPacket(size_t size, size_t ext) : m_buf(std::make_shared<std::vector<unsigned char>>(size)) { (void)ext; }
    virtual ~CPacket() = default;
    CPacket(const CPacket&) = default;
    CPacket& operator=(const CPacket&) = default;
    size_t size() const { return m_buf ? m_buf->size() : 0; }
    unsigned char* getBuffer() const { return m_buf ? m_buf->data() : nullptr; }
    bool valid() const { return m_buf != nullptr; }
    void reset() { m_buf.reset(); }

private:
    std::shared_ptr<std::vector<unsigned char>> m_buf;
};

}  // namespace Memory
}  // namespace Vornex
