// Base64 as it reaches us in bodies (cipher texts, log forms): any text is
// decoded within the size the decoder asks for; any bytes encode as OpenSSL
// encodes them and decode back; the Base64 cipher text of the address list
// deciphers any text safely and its own output back to the plain text.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "P2PSDK/SignalDigest.h"
#include "Util/AesOfb.h"
#include "Utils/Base64.h"

using namespace Vornex;

namespace {

void decodeAny(const std::string& text)
{
    size_t room = Utils::base64DecodedSize(text.c_str());
    std::vector<char> out(room);
    int n = Utils::base64Decode(out.data(), out.size(), text.c_str());
    VX_FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) < room && out[static_cast<size_t>(n)] == '\0');
    VX_FUZZ_CHECK(Tou::base64Bytes(text) == std::string(out.data(), static_cast<size_t>(n)));
    if (room > 1) VX_FUZZ_CHECK(Utils::base64Decode(out.data(), static_cast<size_t>(n), text.c_str()) == -1);
}

void encodeBytes(const std::string& bytes)
{
    std::string text = Tou::base64Text(bytes.data(), bytes.size());
    std::vector<unsigned char> expected(bytes.size() / 3 * 4 + 8);
    int n = EVP_EncodeBlock(expected.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    VX_FUZZ_CHECK(text == std::string(reinterpret_cast<char*>(expected.data()), static_cast<size_t>(n)));
    VX_FUZZ_CHECK(Tou::base64Bytes(text) == bytes);
}

void cipherText(const std::string& text, const std::string& plain)
{
    static const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    static const unsigned char iv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    std::string out;
    Tou::aesOfb265StrDecrypt(key, iv, text, out);
    std::string sealed;
    // The plain text is a text: the decipherer cuts at the first NUL.
    std::string word = plain.substr(0, plain.find('\0'));
    if (word.empty() || !Tou::aesOfb265Encrypt2Str(key, iv, word, sealed)) return;
    VX_FUZZ_CHECK(Tou::aesOfb265StrDecrypt(key, iv, sealed, out) && out == word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vxfuzz::quietLogs();
    if (size > 0x10000) return 0;
    std::string whole(reinterpret_cast<const char*>(data), size);
    decodeAny(whole.c_str());
    encodeBytes(whole);
    vxfuzz::Input in(data, size);
    std::string plain = in.text(500);
    cipherText(in.rest(), plain);
    return 0;
}
