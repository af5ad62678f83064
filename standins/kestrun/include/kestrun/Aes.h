#pragma once
#include <QByteArray>

// The common-services AES helpers: AES-256-CBC with PKCS#7 padding; the
// output of AES_Encrypt is a random 16-byte IV followed by the ciphertext.
// The key is the setting KESTRUN_AES_KEY (environment, 64 hex digits); there
// is no built-in key.
namespace Kestrun {

enum ERR_CODE : int {
    ERR_OK = 0,
    ERR_NO_KEY = 1,     // KESTRUN_AES_KEY missing or not 64 hex digits
    ERR_CIPHER = 2,     // the cipher or the random source failed
};

ERR_CODE AES_Encrypt(const QByteArray& in, QByteArray& out);
// Leaves out empty when there is no key or the text does not decrypt.
void AES_Decrypt(const QByteArray& in, QByteArray& out);

}  // namespace Kestrun
