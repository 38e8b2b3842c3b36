#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace ondrel {

// Where the bearer token lives: the platform's credential store.
class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    // False while what is written lasts only until the program ends.
    virtual bool persistent() const { return true; }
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
// macOS), under the service name "Ondrel Cloud". When the platform store cannot be used,
// this run keeps secrets in memory; a removal is still tried on the platform store, so a
// token written by an earlier run does not outlive a sign-out.
class KeychainSecureStore : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    // Fails with the platform's error when the platform store could not delete the entry.
    QCoro::Task<> remove(QString key) override;
    bool persistent() const override { return !_usingMemory; }
    // True once the platform store failed and this run keeps secrets in memory.
    bool usingMemory() const { return _usingMemory; }

    // One operation of the platform store.
    struct Outcome {
        enum class Result { Done, NotFound, Failed } result = Result::Done;
        QString value;        // what was read
        QString errorMessage; // the platform's text when it failed
    };

protected:
    virtual QCoro::Task<Outcome> _platformRead(QString key);
    virtual QCoro::Task<Outcome> _platformWrite(QString key, QString value);
    virtual QCoro::Task<Outcome> _platformRemove(QString key);

private:
    MemorySecureStore _memory;
    bool _usingMemory = false;
};

class StoreStep;

// Runs the operations on one credential store one after another, in the order they were
// asked for, and each to its end even when its caller has stopped waiting: a keyring may
// hold an operation back until somebody answers its unlock prompt, or for ever. A caller
// waits at most `patience`; what it asked for still happens when the store answers, before
// anything asked for later (a token written late is still removed by a later sign-out).
// The store must outlive the operations.
class StoreQueue {
public:
    explicit StoreQueue(SecureStore& store) : _store(store) {}

    struct Answer {
        bool answered = false;        // false: the patience ran out first
        std::optional<QString> value; // what a read found
        std::optional<QString> error; // what the store raised
    };
    QCoro::Task<Answer> read(QString key, std::chrono::milliseconds patience);
    QCoro::Task<Answer> write(QString key, QString value, std::chrono::milliseconds patience);
    QCoro::Task<Answer> remove(QString key, std::chrono::milliseconds patience);

    struct Request {
        enum class Kind { read, write, remove } kind = Kind::read;
        QString key;
        QString value;
    };

private:
    QCoro::Task<Answer> _run(Request request, std::chrono::milliseconds patience);

    SecureStore& _store;
    std::shared_ptr<StoreStep> _last;
};

} // namespace ondrel
