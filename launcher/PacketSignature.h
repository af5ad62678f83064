#pragma once
#include <QByteArray>
#include <QString>

#include <memory>

struct evp_pkey_st;

// Every downloaded packet is checked against a detached signature published
// beside it: the packet's URL with ".sig" appended to its path, holding what
// `openssl dgst -sha256 -sign <private key>` writes (RSA or ECDSA) over the
// signed message: the module's id, a line feed, its version exactly as the
// server's answer gives it, a line feed, then the packet's bytes. So a
// packet signed for one module and version passes for no other.

// The setting naming the PEM public key file the signatures are checked with.
extern const char* const kUpgradePublicKeySetting;
// The most a signature file may hold.
constexpr int kMaxSignatureBytes = 4096;

struct PublicKeyFree {
    void operator()(evp_pkey_st* key) const;
};
using PublicKey = std::unique_ptr<evp_pkey_st, PublicKeyFree>;

// The key named by the setting; null (with a warning naming the setting)
// when the setting is missing or the file holds no usable public key.
PublicKey loadUpgradePublicKey();

// The signature's URL: ".sig" appended to the path, the query kept.
QString signatureUrl(const QString& packetUrl);

// The signed message's head: id "\n" version "\n" (UTF-8).
QByteArray signedMessageHead(const QString& moduleId, const QString& version);

// True when signature is a valid SHA-256 signature by key of head followed
// by the file's bytes.
bool verifyFileSignature(const QByteArray& head, const QString& file, const QByteArray& signature, evp_pkey_st* key);
