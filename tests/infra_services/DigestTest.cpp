// MD5 and SHA-1 checked against the published vectors and OpenSSL's digests.

#include "Utils/Md5.h"
#include "Utils/Sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

using Vornex::Utils::CMd5;
using Vornex::Utils::CSha1;

namespace {

// Small helpers turn the output of both hash classes and of OpenSSL into lowercase hex, so that
// every comparison is between texts. The tests hash fixed inputs, then generated inputs of many
// lengths split in several ways, and finally check what a digest object does after it has been
// finished. Reading a digest finishes it but leaves it readable; the next update that carries data
// begins a new one.
std::string toHex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first, so the byte 0x0c becomes "0c" and each byte yields two digits.
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string md5Hex(CMd5& md5) {
    // Exactly 32 characters with no room for a terminator, so the string is built with an explicit
    // length.
    char out[32];
    md5.hex(out);
    return std::string(out, 32);
}

std::string sha1Hex(CSha1& sha1) {
    unsigned char out[20];
    sha1.final(out, sizeof out);
    return toHex(out, sizeof out);
}

std::string opensslHex(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(1, EVP_Digest(data.data(), data.size(), out, &len, md, nullptr));
    return toHex(out, len);
}

// Feeds data in pieces of the given sizes, cycling through them.
template <class Hash>
void feed(Hash& hash, const std::string& data, const std::vector<size_t>& pieces) {
    // With pieces {7, 63, 2}, 100 bytes go in as 7, 63, 2, 7 and 21, the last one clipped to what
    // is left. The list must not be empty or all zeros, or the loop could not advance. Empty data
    // causes no update at all.
    size_t offset = 0;
    for (size_t i = 0; offset < data.size(); ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], data.size() - offset);
        hash.update(data.data() + offset, n);
        offset += n;
    }
}

struct Vector {
    std::string input;
    const char* digest;
};

TEST(Md5, MatchesRfc1321Vectors) {
    const Vector vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Vector& v : vectors) {
        CMd5 md5;
        md5.update(v.input.data(), v.input.size());
        EXPECT_EQ(v.digest, md5Hex(md5)) << '"' << v.input << '"';
    }
}

TEST(Sha1, MatchesFips180Vectors) {
    // The second input is 56 bytes long: with the 0x80 byte and the 8-byte length it needs 65
    // bytes, so the padding spills into a second block.
    const Vector vectors[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Vector& v : vectors) {
        CSha1 sha1;
        sha1.update(v.input.data(), v.input.size());
        // Only the first 60 characters are printed, which keeps the million-byte case from
        // flooding a failure message.
        EXPECT_EQ(v.digest, sha1Hex(sha1)) << v.input.substr(0, 60);
    }
}

// Every length up to three blocks, so each padding edge (55/56 bytes in the
// last block, 64-byte block ends) is crossed, fed whole and in uneven pieces.
TEST(Digests, MatchOpenSslAcrossPaddingEdges) {
    // SIZE_MAX is clipped to the whole input. The last list stops at 55 and 56 bytes, then adds 64
    // at once to a partly filled block.
    const std::vector<std::vector<size_t>> feeds = {{SIZE_MAX}, {1}, {7, 63, 2}, {55, 1, 64}};
    for (size_t len = 0; len <= 3 * 64 + 1; ++len) {
        std::string data(len, '\0');
        // The values run 7, 138, 13 and so on; as 131 is odd they repeat only after 256 bytes, so
        // a swapped or lost byte changes the digest.
        for (size_t i = 0; i < len; ++i) data[i] = char(i * 131 + 7);
        const std::string wantMd5 = opensslHex(EVP_md5(), data);
        const std::string wantSha1 = opensslHex(EVP_sha1(), data);
        for (const auto& pieces : feeds) {
            CMd5 md5;
            CSha1 sha1;
            feed(md5, data, pieces);
            feed(sha1, data, pieces);
            ASSERT_EQ(wantMd5, md5Hex(md5)) << "len " << len << " first piece " << pieces[0];
            ASSERT_EQ(wantSha1, sha1Hex(sha1)) << "len " << len << " first piece " << pieces[0];
        }
    }
}

TEST(Md5, FinishedDigestRepeatsAndRestartsOnUpdate) {
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    CMd5 md5;
    EXPECT_EQ(empty, md5Hex(md5));  // no update at all
    EXPECT_EQ(empty, md5Hex(md5));  // reading again gives the same digits

    md5.update("abc", 3);
    md5.update(nullptr, 5);  // ignored
    md5.update("x", 0);      // ignored
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5Hex(md5));

    // Ignored updates leave the finished digest alone; a real one starts afresh.
    md5.update(nullptr, 3);
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5Hex(md5));
    // The result is the digest of "a" alone, so nothing of the finished "abc" is carried over.
    md5.update("a", 1);
    EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", md5Hex(md5));

    md5.update("abc", 3);
    md5.init();  // drops the pending bytes
    EXPECT_EQ(empty, md5Hex(md5));

    md5.hex(nullptr);  // refused with a log line, digest unchanged
    EXPECT_EQ(empty, md5Hex(md5));
}

TEST(Sha1, FinalNeedsTwentyBytesAndRestartsOnUpdate) {
    const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
    CSha1 sha1;
    sha1.update("abc", 3);

    // One byte short of a digest. The fill pattern shows that a refused call writes nothing, not
    // even a truncated result.
    unsigned char shortOut[19];
    std::memset(shortOut, 0xAA, sizeof shortOut);
    sha1.final(shortOut, sizeof shortOut);
    EXPECT_EQ(std::string(19, '\xAA'), std::string(reinterpret_cast<char*>(shortOut), 19));
    sha1.final(nullptr, 20);

    unsigned char out[24];
    std::memset(out, 0xAA, sizeof out);
    // The refused calls above have not disturbed the pending "abc". A larger buffer is accepted,
    // but only its first 20 bytes are written; the 4 behind them keep the pattern.
    sha1.final(out, sizeof out);
    EXPECT_EQ(abc, toHex(out, 20));
    EXPECT_EQ(std::string(4, '\xAA'), std::string(reinterpret_cast<char*>(out) + 20, 4));
    EXPECT_EQ(abc, sha1Hex(sha1));  // finishing once: the same bytes again

    sha1.update(nullptr, 1);
    EXPECT_EQ(abc, sha1Hex(sha1));
    sha1.update("abc", 3);  // a new digest, not abcabc
    EXPECT_EQ(abc, sha1Hex(sha1));
}

} // namespace
