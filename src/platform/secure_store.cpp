#include "platform/secure_store.h"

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
        QKeychain::ReadPasswordJob job(kService);
        job.setKey(key);
        const QKeychain::Error error = co_await run(job);
        if (error == QKeychain::NoError)
            co_return job.textData();
        if (error == QKeychain::EntryNotFound)
            co_return std::nullopt;
        _usingMemory = true;
    }
    co_return co_await _memory.read(key);
}

QCoro::Task<> KeychainSecureStore::write(QString key, QString value) {
    if (!_usingMemory) {
        QKeychain::WritePasswordJob job(kService);
        job.setKey(key);
        job.setTextData(value);
        if (co_await run(job) == QKeychain::NoError)
            co_return;
        _usingMemory = true;
    }
    co_await _memory.write(key, value);
}

QCoro::Task<> KeychainSecureStore::remove(QString key) {
    co_await _memory.remove(key);
    if (_usingMemory)
        co_return;
    QKeychain::DeletePasswordJob job(kService);
    job.setKey(key);
    const QKeychain::Error error = co_await run(job);
    if (error != QKeychain::NoError && error != QKeychain::EntryNotFound)
        _usingMemory = true;
}

} // namespace ondrel
