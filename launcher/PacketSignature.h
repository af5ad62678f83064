#pragma once
#include <QByteArray>
#include <QString>

#include <memory>

struct evp_pkey_st;

// Every downloaded packet is checked against a detached signature published
// beside it: the packet's URL with ".sig" appended to its path, holding what
// `openssl dgst -sha256 -sign <private key>` writes (RSA or ECDSA).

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

// True when signature is a valid SHA-256 signature of the file by key.
bool verifyFileSignature(const QString& file, const QByteArray& signature, evp_pkey_st* key);
