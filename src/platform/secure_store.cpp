#include "platform/secure_store.h"

#include "api/errors.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

namespace ondrel {

namespace {
const QString kService = QStringLiteral("Ondrel Cloud");

template <typename Job> QCoro::Task<QKeychain::Error> run(Job& job) {
    job.setAutoDelete(false);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
    co_return job.error();
}

using Result = KeychainSecureStore::Outcome::Result;
} // namespace

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key) {
    const auto it = _values.constFind(key);
    co_return it == _values.constEnd() ? std::nullopt : std::optional<QString>(*it);
}

QCoro::Task<> MemorySecureStore::write(QString key, QString value) {
    _values.insert(key, value);
    co_return;
}

QCoro::Task<> MemorySecureStore::remove(QString key) {
    _values.remove(key);
    co_return;
}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
    if (!_usingMemory) {
        const Outcome outcome = co_await _platformRead(key);
        if (outcome.result == Result::Done)
            co_return outcome.value;
        if (outcome.result == Result::NotFound)
            co_return std::nullopt;
        _usingMemory = true;
    }
    co_return co_await _memory.read(key);
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value) {
    if (!_usingMemory) {
        const Outcome outcome = co_await _platformWrite(key, value);
        if (outcome.result == Result::Done)
            co_return;
        _usingMemory = true;
    }
    co_await _memory.write(key, value);
}

QCoro::Task<> KeychainSecureStore::remove(QString key) {
    co_await _memory.remove(key);
    // Tried even after an earlier failure: the entry may be one an earlier run wrote.
    const Outcome outcome = co_await _platformRemove(key);
    if (outcome.result == Result::Failed) {
        _usingMemory = true;
        throw Error(QStringLiteral("No se pudo borrar la sesión del llavero del sistema: %1")
                        .arg(outcome.errorMessage));
    }
}

QCoro::Task<KeychainSecureStore::Outcome> KeychainSecureStore::_platformRead(QString key) {
    QKeychain::ReadPasswordJob job(kService);
    job.setKey(key);
    const QKeychain::Error error = co_await run(job);
    Outcome outcome;
    if (error == QKeychain::NoError)
        outcome.value = job.textData();
    else
        outcome.result = error == QKeychain::EntryNotFound ? Result::NotFound : Result::Failed;
    outcome.errorMessage = job.errorString();
    co_return outcome;
}

QCoro::Task<KeychainSecureStore::Outcome> KeychainSecureStore::_platformWrite(QString key,
                                                                              QString value) {
    QKeychain::WritePasswordJob job(kService);
    job.setKey(key);
    job.setTextData(value);
    const QKeychain::Error error = co_await run(job);
    Outcome outcome;
    if (error != QKeychain::NoError)
        outcome.result = Result::Failed;
    outcome.errorMessage = job.errorString();
    co_return outcome;
}

QCoro::Task<KeychainSecureStore::Outcome> KeychainSecureStore::_platformRemove(QString key) {
    QKeychain::DeletePasswordJob job(kService);
    job.setKey(key);
    const QKeychain::Error error = co_await run(job);
    Outcome outcome;
    if (error == QKeychain::EntryNotFound)
        outcome.result = Result::NotFound;
    else if (error != QKeychain::NoError)
        outcome.result = Result::Failed;
    outcome.errorMessage = job.errorString();
    co_return outcome;
}

} // namespace ondrel
