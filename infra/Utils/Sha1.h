#pragma once
// SHA-1 digest (FIPS 180-1) with the result read out as 20 raw bytes.

#include <cstddef>

namespace Vornex {
namespace Utils {

struct Sha1Context;

class CSha1 {
public:
    static const size_t kDigestSize = 20;

    CSha1();
    ~CSha1();
    CSha1(const CSha1&) = delete;
    CSha1& operator=(const CSha1&) = delete;

    // Hashes len bytes; nothing for null data or len 0. After final() the
    // bytes begin a new digest rather than extending the finished one.
    void update(const void* data, size_t len);
    // Finishes the digest (once) and copies its 20 bytes to out; refused,
    // writing nothing, when out is null or len is below 20.
    void final(unsigned char* out, size_t len);

private:
    Sha1Context* m_ctx;
};

} // namespace Utils
} // namespace Vornex
