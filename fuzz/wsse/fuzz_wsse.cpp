// WSSE tokens: any header value goes through parseWsseToken; a token it
// accepts, written into a request and read again, is the same token; and the
// password digest equals SHA-1 and Base64 computed with OpenSSL.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "P2PSDK/SignalMessage.h"

using namespace Vornex::Tou;

namespace {

bool same(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

std::string opensslDigest(const std::string& input)
{
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    unsigned char text[64];
    int n = EVP_EncodeBlock(text, digest, sizeof digest);
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

void writeAndReadBack(const WsseToken& token, int protoType)
{
    SignalMessage m;
    std::memset(&m, 0, sizeof m);
    m.kind = SignalKind::DialectPost;
    std::strcpy(m.url, "/probe/device/A");
    m.hasWsse = 1;
    m.wsse = token;
    char buffer[2048];
    int written = buildSignalMessage(&m, buffer, sizeof buffer, protoType);
    // The writer quotes every value; the reader also takes unquoted words, so
    // it may accept a user name of up to 246 characters that the writer,
    // within the same 255-character word, cannot write past 243.
    VX_FUZZ_CHECK((written > 0) == (std::strlen(token.username) <= 243));
    if (written < 0) return;
    SignalMessage back;
    VX_FUZZ_CHECK(parseSignalMessage(&back, buffer, written, protoType) == written);
    VX_FUZZ_CHECK(back.hasWsse == 1);
    VX_FUZZ_CHECK(same(back.wsse.username, token.username));
    VX_FUZZ_CHECK(same(back.wsse.passwordDigest, token.passwordDigest));
    VX_FUZZ_CHECK(same(back.wsse.nonce, token.nonce));
    VX_FUZZ_CHECK(same(back.wsse.created, token.created));
}

void checkDigest(WsseToken token, const std::string& prefix, const std::string& password)
{
    std::snprintf(token.prefix, sizeof token.prefix, "%s", prefix.c_str());
    VX_FUZZ_CHECK(calcWsseDigest(token, password.c_str()));
    std::string secret = password.c_str();
    if (token.prefix[0]) secret = std::string(token.prefix) + ":" + token.username + ":" + secret;
    VX_FUZZ_CHECK(opensslDigest(std::string(token.nonce) + token.created + secret) == token.passwordDigest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size > 4096) return 0;
    vxfuzz::Input in(data, size);
    std::string prefix = in.text(31);
    std::string password = in.text(200);
    std::string value = in.rest();   // a header value: cut at a NUL as the reader sees it

    WsseToken token;
    if (parseWsseToken(token, value.c_str()) != 0) {
        WsseToken empty;
        std::memset(&empty, 0, sizeof empty);
        VX_FUZZ_CHECK(std::memcmp(&token, &empty, sizeof token) == 0);
        return 0;
    }
    VX_FUZZ_CHECK(token.prefix[0] == '\0');
    writeAndReadBack(token, protoTypeDefault);
    writeAndReadBack(token, protoTypeQmex);
    checkDigest(token, prefix, password);
    return 0;
}
