#pragma once
// MD5 digest (RFC 1321) with the result read out as lower-case hexadecimal text.

#include <cstddef>

namespace Vornex {
namespace Utils {

struct Md5Context;

class CMd5 {
public:
    CMd5();
    ~CMd5();
    CMd5(const CMd5&) = delete;
    CMd5& operator=(const CMd5&) = delete;

    // Restarts the digest.
    void init();
    // Hashes len bytes; nothing for null data or len 0. After hex() the
    // bytes begin a new digest rather than extending the finished one.
    void update(const void* data, size_t len);
    // Finishes the digest (once) and writes its 32 hexadecimal digits to out,
    // without a terminating NUL: out must hold at least 32 bytes.
    void hex(char* out);

private:
    Md5Context* m_ctx;
};

} // namespace Utils
} // namespace Vornex
