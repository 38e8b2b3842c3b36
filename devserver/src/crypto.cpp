/*
 * Wraps OpenSSL for the server's cryptography: random bytes and hex strings, SHA-256 and
 * HMAC-SHA-256 digests as lowercase hex, salted PBKDF2 password hashing and checking, and the HMAC
 * signature of a realtime channel subscription. Sha256 owns a digest context for incremental
 * hashing, and sha256Hex feeds it a single buffer. Failures of the random source or of PBKDF2
 * throw std::runtime_error.
 */
#include "crypto.h"

#include <devserver/dev_server.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace ondrel::devserver {

QByteArray randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    // Throws instead of returning the uninitialized buffer when the random source fails.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return out;
}

// The result has two characters per byte, so 16 bytes give 32 hex characters.
QString randomHex(int bytes) {
    return QString::fromLatin1(randomBytes(bytes).toHex());
}

QByteArray sha256Hex(const QByteArray& data) {
    Sha256 h;
    h.add(data.constData(), data.size());
    return h.hexDigest();
}

QByteArray hmacSha256Hex(const QByteArray& key, const QByteArray& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()),
         reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()), out,
         &len);
    return QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex();
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b) {
    // Sizes are compared first, so CRYPTO_memcmp only sees equal lengths; its time does not depend
    // on where the bytes differ.
    return a.size() == b.size() &&
           CRYPTO_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

static QByteArray pbkdf2(const QByteArray& password, const QByteArray& salt, int iterations) {
    QByteArray out(32, Qt::Uninitialized);
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()),
                          int(salt.size()), iterations, EVP_sha256(), int(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PKCS5_PBKDF2_HMAC failed");
    // 32 derived bytes become 64 hex characters, the form kept in PasswordHash::hash and compared
    // by verifyPassword.
    return out.toHex();
}

PasswordHash hashPassword(const QString& password, int iterations) {
    PasswordHash h;
    // The salt is kept as hex and decoded back to 16 raw bytes before derivation; verifyPassword
    // decodes it the same way.
    h.salt = randomBytes(16).toHex();
    h.iterations = iterations;
    h.hash = pbkdf2(password.toUtf8(), QByteArray::fromHex(h.salt), iterations);
    return h;
}

bool verifyPassword(const QString& password, const PasswordHash& stored) {
    // A zero or negative iteration count never matches and is not passed to PBKDF2.
    if (stored.iterations <= 0)
        return false;
    return constantTimeEquals(
        pbkdf2(password.toUtf8(), QByteArray::fromHex(stored.salt), stored.iterations),
        stored.hash);
}

Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(_ctx), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(_ctx));
}

void Sha256::add(const char* data, qint64 size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(_ctx), data, size_t(size));
}

QByteArray Sha256::hexDigest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalizes the context, so call this once, after the last add.
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(_ctx), out, &len);
    return QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex();
}

QByteArray channelSignature(const QByteArray& secret, const QByteArray& socketId,
                            const QByteArray& channelName, const QByteArray& channelData) {
    // The signed text is "socketId:channelName", with ":channelData" appended only when data is
    // given.
    QByteArray message = socketId + ':' + channelName;
    if (!channelData.isEmpty())
        message += ':' + channelData;
    return hmacSha256Hex(secret, message);
}

} // namespace ondrel::devserver
