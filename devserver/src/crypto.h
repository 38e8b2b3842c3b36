// Hashing, signatures and random values of the reference server (OpenSSL).
#pragma once

#include <QByteArray>
#include <QString>

namespace ondrel::devserver {

QByteArray randomBytes(int count);
QString randomHex(int bytes);
QByteArray sha256Hex(const QByteArray& data);
QByteArray hmacSha256Hex(const QByteArray& key, const QByteArray& message);
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);

struct PasswordHash {
    QByteArray salt; // hex
    QByteArray hash; // hex
    int iterations = 0;
};
PasswordHash hashPassword(const QString& password, int iterations);
bool verifyPassword(const QString& password, const PasswordHash& stored);

// Incremental SHA-256 over a stream of blocks.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, qint64 size);
    QByteArray hexDigest();

private:
    void* _ctx;
};

} // namespace ondrel::devserver
