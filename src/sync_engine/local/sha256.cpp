/*
 * Wraps an OpenSSL EVP context for SHA-256. The constructor creates and initialises the context,
 * and add() feeds it bytes. hex() or digest() finalise the hash and re-initialise at once, so one
 * object can hash several inputs one after another. sha256Hex hashes a single buffer in one call.
 */
#include "sync_engine/local/sha256.h"

#include <openssl/evp.h>

namespace ondrel::sync {

Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(_ctx);
}

void Sha256::add(const char* data, qsizetype size) {
    EVP_DigestUpdate(_ctx, data, size_t(size));
}

QString Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(_ctx, digest, &length);
    // Re-initialising right after finalising is what lets the next add() begin a fresh hash on the
    // same context.
    EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

ContentHash Sha256::digest() {
    ContentHash::Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(_ctx, digest.data(), &length);
    EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
    return ContentHash::fromDigest(digest);
}

QString sha256Hex(const QByteArray& bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.hex();
}

} // namespace ondrel::sync
