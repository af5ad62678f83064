/*
 * Encrypts and decrypts byte arrays with OpenSSL's EVP interface. Both directions read the key
 * from the environment on each call, set up a context and pass it through the same cipher loop.
 * Encryption puts a fresh IV in front of its result, and decryption takes it from there. The
 * output is cleared first and filled only on success.
 */
#include "kestrun/Aes.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace Kestrun {
namespace {

constexpr int kKeyBytes = 32;
constexpr int kIvBytes = 16;

// The key from KESTRUN_AES_KEY; empty when it is missing or malformed.
QByteArray settingKey() {
    const QByteArray hex = qgetenv("KESTRUN_AES_KEY").trimmed();
    if (hex.size() != 2 * kKeyBytes) return {};
    for (char c : hex) {
        // Checked here because fromHex skips invalid characters instead of failing, which would
        // give a shorter key.
        if (!isxdigit(static_cast<unsigned char>(c))) return {};
    }
    return QByteArray::fromHex(hex);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs the initialised context over in; false when the cipher refuses.
bool runCipher(EVP_CIPHER_CTX* ctx, const QByteArray& in, QByteArray& out) {
    // Padding adds at most one block of 16 bytes: 20 bytes in become 32 out, and 16 also become
    // 32.
    QByteArray buffer(in.size() + kIvBytes, Qt::Uninitialized);
    int written = 0, last = 0;
    auto* data = reinterpret_cast<unsigned char*>(buffer.data());
    if (EVP_CipherUpdate(ctx, data, &written, reinterpret_cast<const unsigned char*>(in.constData()), in.size()) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx, data + written, &last) != 1) return false;
    buffer.resize(written + last);
    // Appends rather than assigns, so the IV that AES_Encrypt has already placed in the buffer
    // stays in front.
    out += buffer;
    return true;
}

}  // namespace

ERR_CODE AES_Encrypt(const QByteArray& in, QByteArray& out) {
    out.clear();
    const QByteArray key = settingKey();
    if (key.isEmpty()) return ERR_NO_KEY;
    QByteArray iv(kIvBytes, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), kIvBytes) != 1) return ERR_CIPHER;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                  reinterpret_cast<const unsigned char*>(key.constData()),
                                  reinterpret_cast<const unsigned char*>(iv.constData()), 1) != 1)
        return ERR_CIPHER;
    QByteArray sealed = iv;
    if (!runCipher(ctx.get(), in, sealed)) return ERR_CIPHER;
    out = sealed;
    return ERR_OK;
}

void AES_Decrypt(const QByteArray& in, QByteArray& out) {
    out.clear();
    const QByteArray key = settingKey();
    // At least the IV and one block, whole blocks only.
    if (key.isEmpty() || in.size() < 2 * kIvBytes || in.size() % kIvBytes != 0) return;
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The cipher reads just the first 16 bytes of the input as its IV; the ciphertext starts after
    // them.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                                  reinterpret_cast<const unsigned char*>(key.constData()),
                                  reinterpret_cast<const unsigned char*>(in.constData()), 0) != 1)
        return;
    QByteArray plain;
    if (runCipher(ctx.get(), in.mid(kIvBytes), plain)) out = plain;
}

}  // namespace Kestrun
