/*
 * Checks a packet file against a detached signature with OpenSSL. loadUpgradePublicKey supplies
 * the key, signatureUrl tells where the signature is found, and signedMessageHead builds the
 * prefix that verifyFileSignature hashes ahead of the file's bytes. Failures come back as a null
 * key or false.
 */
#include "PacketSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QFile>
#include <QUrl>

#include "UpgradeLog.h"

const char* const kUpgradePublicKeySetting = "HALVEX_UPGRADE_PUBLIC_KEY";

void PublicKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

PublicKey loadUpgradePublicKey() {
    const QString path = QString::fromLocal8Bit(qgetenv(kUpgradePublicKeySetting));
    const QString setting = QString::fromLatin1(kUpgradePublicKeySetting);
    if (path.isEmpty()) {
        upgradeWarning(QStringLiteral("no packet signature key: the setting ") + setting + QStringLiteral(" is not set"));
        return nullptr;
    }
    QFile file(path);
    // A PEM public key is small; anything large is not one.
    const QByteArray pem = file.open(QIODevice::ReadOnly) ? file.read(64 * 1024) : QByteArray();
    PublicKey key;
    // An unreadable file, an empty one and bad PEM data all leave key null and share the warning
    // below.
    if (!pem.isEmpty()) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), pem.size()), BIO_free);
        if (bio) key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!key) {
        upgradeWarning(QStringLiteral("no usable packet signature key in ") + path + QStringLiteral(" (setting ") +
                       setting + QStringLiteral(")"));
    }
    return key;
}

QString signatureUrl(const QString& packetUrl) {
    QUrl url(packetUrl, QUrl::TolerantMode);
    // "/p.zip?x=1" becomes "/p.zip.sig?x=1". The path is taken in encoded form so that an escape
    // such as %2F does not turn into a separator.
    url.setPath(url.path(QUrl::FullyEncoded) + QStringLiteral(".sig"), QUrl::TolerantMode);
    return url.toString(QUrl::FullyEncoded);
}

QByteArray signedMessageHead(const QString& moduleId, const QString& version) {
    // The line feed between them keeps id "a1" with version "2" distinct from id "a" with version
    // "12".
    return moduleId.toUtf8() + '\n' + version.toUtf8() + '\n';
}

bool verifyFileSignature(const QByteArray& head, const QString& path, const QByteArray& signature, evp_pkey_st* key) {
    if (!key || signature.isEmpty() || signature.size() > kMaxSignatureBytes) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
    // The head must be hashed before the file, in the order in which the message was signed.
    if (EVP_DigestVerifyUpdate(ctx.get(), head.constData(), static_cast<size_t>(head.size())) != 1) return false;
    // Reading in 64 KiB chunks keeps a large packet out of memory.
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        // A read error must not pass for the end of the file, or a partial message would be
        // judged.
        if (got < 0) return false;
        if (got == 0) break;
        if (EVP_DigestVerifyUpdate(ctx.get(), chunk.constData(), static_cast<size_t>(got)) != 1) return false;
    }
    // Only 1 means a valid signature; a mismatch gives 0 and other errors may give negative
    // values, so a plain truth test would not do.
    return EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                                 static_cast<size_t>(signature.size())) == 1;
}
