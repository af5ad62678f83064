// One digest update of more than 4 GiB hashes every byte (the length is not
// cut to 32 bits). Built apart from the other tests, optimised and without
// sanitizers, since the sanitized build would spend minutes on the rounds;
// the digest code runs under the sanitizers in the other digest tests.

#include "Utils/Md5.h"
#include "Utils/Sha1.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// `len` bytes of zeros in one address range, made of one small zeroed file
// mapped again and again: a few MiB of memory, and its pages are mapped up
// front instead of one fault each (a kernel may back every touched page of an
// anonymous mapping with memory of its own, and faults cost minutes on a
// loaded machine). Null when the address space cannot be had.
const unsigned char* mapZeros(size_t len) {
    const size_t chunk = size_t(16) << 20;
    int fd = memfd_create("zeros", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, chunk) != 0) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    void* base = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bool ok = base != MAP_FAILED;
    for (size_t at = 0; ok && at < len; at += chunk) {
        const size_t n = len - at < chunk ? len - at : chunk;
        ok = mmap(static_cast<char*>(base) + at, n, PROT_READ, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) !=
             MAP_FAILED;
    }
    close(fd);
    if (!ok && base != MAP_FAILED) munmap(base, len);
    return ok ? static_cast<const unsigned char*>(base) : nullptr;
}

TEST(Digests, SingleUpdateAboveFourGiB) {
    const size_t len = (size_t(1) << 32) + 100;
    const unsigned char* zeros = mapZeros(len);
    if (zeros == nullptr) GTEST_SKIP() << "cannot map 4 GiB of address space";
    Vornex::Utils::CMd5 md5;
    Vornex::Utils::CSha1 sha1;
    std::thread md5Thread([&] { md5.update(zeros, len); });  // the two digests side by side
    sha1.update(zeros, len);
    md5Thread.join();
    munmap(const_cast<unsigned char*>(zeros), len);

    char md5Hex[32];
    md5.hex(md5Hex);
    unsigned char sha1Bytes[20];
    sha1.final(sha1Bytes, sizeof sha1Bytes);
    static const unsigned char sha1Want[20] = {0xed, 0x4e, 0x24, 0x2f, 0xbb, 0x15, 0x23, 0x30, 0xb4, 0x64,
                                               0xd8, 0x81, 0x2a, 0xfe, 0xad, 0x7b, 0xa2, 0xe2, 0xa0, 0x7a};
    // Reference digests of 2^32 + 100 zero bytes from OpenSSL.
    EXPECT_EQ("3601846a07f37ff8fbbeed3a1a7999b7", std::string(md5Hex, 32));
    EXPECT_EQ(0, memcmp(sha1Want, sha1Bytes, 20));
}

} // namespace
