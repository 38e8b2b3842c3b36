/*
 * Stores credentials in three layers. MemorySecureStore keeps values in a map. KeychainSecureStore
 * uses the system keychain through QtKeychain jobs and, after its first failed read or write, uses
 * its in-memory store for the rest of its life. StoreQueue runs the operations on a SecureStore
 * one after another: each call chains a StoreStep after the previous one, starts it detached, and
 * waits at most its patience for that step's answer. A step that outlives its caller's patience
 * still runs to its end and logs any error.
 */
#include "platform/secure_store.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"

#include <QCoro/QCoroSignal>
#include <qt6keychain/keychain.h>

#include <utility>

namespace ondrel {

// One operation of a StoreQueue: done() once it has ended, with its answer.
class StoreStep : public QObject {
    Q_OBJECT
public:
    // Set before done() is emitted, so a waiter that arrives late learns through alreadyDone that
    // the step is over instead of waiting for a signal that has already fired.
    bool finished = false;
    StoreQueue::Answer answer;

Q_SIGNALS:
    void done();
};

namespace {
const QString kService = QStringLiteral("Ondrel Cloud");

template <typename Job> QCoro::Task<QKeychain::Error> run(Job& job) {
    // The job is a local of the calling coroutine, so the library must not delete it after it
    // finishes.
    job.setAutoDelete(false);
    job.start();
    co_await qCoro(&job, &QKeychain::Job::finished);
    co_return job.error();
}

using Result = KeychainSecureStore::Outcome::Result;

// Waits for the operation asked for before, then runs this one.
QCoro::Task<> runStep(SecureStore* store, StoreQueue::Request request,
                      std::shared_ptr<StoreStep> previous, std::shared_ptr<StoreStep> step) {
    // The alreadyDone check covers a previous step that finishes between this test and the
    // suspension.
    if (previous && !previous->finished) {
        SignalWait turn(previous.get(), &StoreStep::done, std::nullopt,
                        [previous] { return previous->finished; });
        co_await turn;
    }
    // Letting go of the previous step here means a long queue does not keep every finished step
    // alive.
    previous.reset();
    try {
        using Kind = StoreQueue::Request::Kind;
        if (request.kind == Kind::read) {
            auto reading = store->read(request.key);
            step->answer.value = co_await std::move(reading);
        } else if (request.kind == Kind::write) {
            auto writing = store->write(request.key, request.value);
            co_await std::move(writing);
        } else {
            auto removing = store->remove(request.key);
            co_await std::move(removing);
        }
    } catch (const std::exception& e) {
        // Its caller may have stopped waiting: the log keeps it either way.
        step->answer.error = errorText(e);
        AppLog::log(QStringLiteral("llavero: %1").arg(*step->answer.error));
    }
    // A step is marked answered on failure too; error tells the two apart, and an unanswered
    // result means the caller's patience ran out.
    step->answer.answered = true;
    step->finished = true;
    Q_EMIT step->done();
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
        const Outcome outcome = co_await _platformRead(key);
        if (outcome.result == Result::Done)
            co_return outcome.value;
        if (outcome.result == Result::NotFound)
            co_return std::nullopt;
        // Any result other than Done or NotFound is a failure. From here on, every read and write
        // of this object goes to memory; e.g. with no keychain service the first read fails and
        // returns whatever memory holds, which is nothing at first.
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
    // Memory is cleared first, and the keychain is still asked even in memory mode. NotFound
    // counts as success; a failure switches to memory and raises.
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
    // Deleting an entry that is not there gives NotFound, which remove accepts.
    if (error == QKeychain::EntryNotFound)
        outcome.result = Result::NotFound;
    else if (error != QKeychain::NoError)
        outcome.result = Result::Failed;
    outcome.errorMessage = job.errorString();
    co_return outcome;
}

QCoro::Task<StoreQueue::Answer> StoreQueue::read(QString key, std::chrono::milliseconds patience) {
    return _run({Request::Kind::read, std::move(key), {}}, patience);
}

QCoro::Task<StoreQueue::Answer> StoreQueue::write(QString key, QString value,
                                                  std::chrono::milliseconds patience) {
    return _run({Request::Kind::write, std::move(key), std::move(value)}, patience);
}

QCoro::Task<StoreQueue::Answer> StoreQueue::remove(QString key,
                                                   std::chrono::milliseconds patience) {
    return _run({Request::Kind::remove, std::move(key), {}}, patience);
}

QCoro::Task<StoreQueue::Answer> StoreQueue::_run(Request request,
                                                 std::chrono::milliseconds patience) {
    auto step = std::make_shared<StoreStep>();
    // std::exchange makes this step the new tail and hands the old tail to runStep, so operations
    // run in call order: a read asked for after a write of the same key waits until the write is
    // done.
    std::shared_ptr<StoreStep> previous = std::exchange(_last, step);
    startDetached(runStep(&_store, std::move(request), std::move(previous), step),
                  QStringLiteral("llavero"));
    // Only the step is looked at from here on: the queue may be gone when the wait ends.
    SignalWait answered(step.get(), &StoreStep::done, patience, [step] { return step->finished; });
    // When the patience runs out first, the copy returned below has not been marked answered by
    // runStep, while the step keeps running.
    co_await answered;
    co_return step->answer;
}

} // namespace ondrel

#include "secure_store.moc"
