#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <optional>

namespace ondrel {

// Where the bearer token lives: the platform's credential store.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
};

// Kept in memory only, for this run. Tests use it, and the keychain store falls back to
// it when the platform store cannot be reached: a secret is never written in the clear.
class MemorySecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    const QMap<QString, QString>& values() const { return _values; }

private:
    QMap<QString, QString> _values;
};

// The platform credential store through QtKeychain (Secret Service on Linux, Keychain on
// macOS), under the service name "Ondrel Cloud".
class KeychainSecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;
    // True once the platform store failed and this run keeps secrets in memory.
    bool usingMemory() const { return _usingMemory; }

private:
    MemorySecureStore _memory;
    bool _usingMemory = false;
};

} // namespace ondrel
