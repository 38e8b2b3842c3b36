#pragma once

#include "sync_engine/manifest/content_hash.h"

#include <QByteArray>
#include <QString>

struct evp_md_ctx_st;

namespace ondrel::sync {

// SHA-256 (OpenSSL EVP), fed in pieces; hex() gives 64 lowercase hexadecimal characters,
// digest() the 32 bytes. Either ends the hash and starts a new one.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, qsizetype size);
    void add(const QByteArray& bytes) { add(bytes.constData(), bytes.size()); }
    QString hex();
    ContentHash digest();

private:
    evp_md_ctx_st* _ctx;
};

QString sha256Hex(const QByteArray& bytes);

} // namespace ondrel::sync
