// One digest update of more than 4 GiB hashes every byte (the length is not
// cut to 32 bits). Built apart from the other tests, optimised and without
// sanitizers, since the sanitized build would spend minutes on the rounds;
// the digest code runs under the sanitizers in the other digest tests.

#include "Utils/Md5.h"
#include "Utils/Sha1.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(Digests, SingleUpdateAboveFourGiB) {
    const size_t len = (size_t(1) << 32) + 100;
    // Untouched anonymous pages read as zeros and cost no memory.
    void* zeros = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (zeros == MAP_FAILED) GTEST_SKIP() << "cannot map 4 GiB of address space";
    Vornex::Utils::CMd5 md5;
    Vornex::Utils::CSha1 sha1;
    std::thread md5Thread([&] { md5.update(zeros, len); });  // the two digests side by side
    sha1.update(zeros, len);
    md5Thread.join();
    munmap(zeros, len);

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
