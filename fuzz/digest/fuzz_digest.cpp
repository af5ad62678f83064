// MD5 and SHA-1 of received bytes, fed in pieces of any size: the digests
// equal OpenSSL's of the same bytes, and the helpers built on them agree.
#include <openssl/evp.h>

#include <cctype>
#include <string>

#include "FuzzSupport.h"
#include "P2PSDK/Common.h"
#include "P2PSDK/SignalDigest.h"
#include "Utils/Md5.h"
#include "Utils/Sha1.h"

using namespace Vornex;

namespace {

// Returns the raw digest bytes, 16 for MD5 and 20 for SHA-1, with the length reported by
// EVP_Digest; a failed call ends the run.
std::string opensslDigest(const EVP_MD* md, const std::string& bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    VX_FUZZ_CHECK(EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) == 1);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Bytes are taken as unsigned so that 0x80 and above cannot give a negative index: 0xAF
    // becomes digits[10] and digits[15], "af".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0x20000) return 0;
    vxfuzz::Input in(data, size);
    // The added 1 gives a range of 1 to 256; a piece of 0 would never advance the loop below.
    unsigned piece = in.byte() + 1u;   // feed size; the rest of the input is hashed
    bool twice = in.flag();
    std::string bytes = in.rest();

    Utils::CMd5 md5;
    Utils::CSha1 sha1;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        // The last piece is cut to what is left: 10 bytes with piece 4 go in as 4, 4 and 2. Empty
        // input skips the loop, so both digests finish without an update.
        size_t n = bytes.size() - at < piece ? bytes.size() - at : piece;
        md5.update(bytes.data() + at, n);
        sha1.update(bytes.data() + at, n);
    }
    // Exactly 32 digits with no room for a terminator, hence the explicit length wherever it is
    // read.
    char md5Hex[32];
    md5.hex(md5Hex);
    unsigned char sha1Bytes[20];
    sha1.final(sha1Bytes, sizeof sha1Bytes);
    std::string wantMd5 = hex(opensslDigest(EVP_md5(), bytes));
    std::string wantSha1 = opensslDigest(EVP_sha1(), bytes);
    VX_FUZZ_CHECK(std::string(md5Hex, 32) == wantMd5);
    VX_FUZZ_CHECK(std::string(reinterpret_cast<char*>(sha1Bytes), 20) == wantSha1);

    if (twice) {   // a finished digest starts again on new bytes
        // No reset call comes between, and the bytes now go in as one piece, so the result must
        // not depend on the split either.
        md5.update(bytes.data(), bytes.size());
        md5.hex(md5Hex);
        VX_FUZZ_CHECK(std::string(md5Hex, 32) == wantMd5);
        sha1.update(bytes.data(), bytes.size());
        sha1.final(sha1Bytes, sizeof sha1Bytes);
        VX_FUZZ_CHECK(std::string(reinterpret_cast<char*>(sha1Bytes), 20) == wantSha1);
    }

    // The Tou:: prefix is needed because the local array md5Hex hides the function's name.
    VX_FUZZ_CHECK(Tou::md5Hex(bytes.data(), bytes.size(), false) == wantMd5);
    std::string upper = wantMd5;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    VX_FUZZ_CHECK(Tou::calcMd5Str(bytes.data(), bytes.size(), true) == upper);
    unsigned char signal[20];
    Tou::sha1Digest(bytes.data(), bytes.size(), signal);
    VX_FUZZ_CHECK(std::string(reinterpret_cast<char*>(signal), 20) == wantSha1);
    return 0;
}
