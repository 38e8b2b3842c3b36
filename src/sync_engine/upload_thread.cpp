/*
 * Runs file uploads on a QThread of their own, so that reading, hashing and sending chunks never
 * run on the caller's event loop. upload() makes a started QPromise on the caller's side and keeps
 * a weak reference to it. It then queues a lambda onto _context, which lives in the worker thread;
 * there the ApiClient is made on first use, and run drives uploadSequence through a
 * StoppableFileSource. The source checks the shared cancel flag before each read and feeds each
 * chunk into its hash and the shared byte counter. The destructor drops the client inside the
 * worker thread, stops the thread, then fails every promise still unfinished with
 * SyncEngine::Interrupted.
 */
#include "sync_engine/upload_thread.h"

#include "api/upload.h"
#include "sync_engine/sync_engine.h"
#include "sync_engine/sync_files.h"

#include <QPromise>

namespace ondrel::sync {

namespace {

// Reads the file chunk by chunk, hashing exactly what is sent, and gives up before the next
// chunk once told to stop.
class StoppableFileSource final : public UploadSource {
public:
    StoppableFileSource(QString path, qint64 size, std::shared_ptr<std::atomic<bool>> cancel,
                        std::shared_ptr<std::atomic<qint64>> sent)
        : _file(std::move(path), size), _cancel(std::move(cancel)), _sent(std::move(sent)) {
        // Each chunk handed to onRead is hashed and added to the shared counter, so hash and count
        // follow what the upload sequence read. The lambda captures this, so the source must
        // outlive every read.
        _file.onRead = [this](const QByteArray& bytes) {
            sha.add(bytes);
            if (_sent)
                _sent->fetch_add(bytes.size());
        };
    }
    qint64 size() const override { return _file.size(); }
    QCoro::Task<QByteArray> read(qint64 offset, qint64 length) override {
        // Checked at the start of each read, not during one: a read already under way completes,
        // and cancellation takes effect at the next call. A null flag means the upload cannot be
        // cancelled.
        if (_cancel && _cancel->load())
            throw SyncEngine::Interrupted{};
        co_return co_await _file.read(offset, length);
    }
    Sha256 sha;

private:
    FileUploadSource _file;
    std::shared_ptr<std::atomic<bool>> _cancel;
    std::shared_ptr<std::atomic<qint64>> _sent;
};

// Runs in the worker thread and takes every argument by value or shared_ptr, so each stays valid
// across suspensions. Every exception, cancellation included, goes into the promise, and finish()
// is reached on both paths.
QCoro::Task<> run(std::shared_ptr<ApiClient> api, std::shared_ptr<QPromise<UploadOutcome>> promise,
                  QString path, qint64 size, QString name, std::optional<qint64> folderId,
                  std::optional<QString> fileUuid, std::shared_ptr<std::atomic<bool>> cancel,
                  std::shared_ptr<std::atomic<qint64>> sent) {
    try {
        StoppableFileSource source(path, size, cancel, sent);
        ApiClient::Object record = co_await uploadSequence(api, source, name, folderId, fileUuid);
        // The hash is read only after the whole sequence has succeeded, so it covers every chunk
        // that was read.
        promise->addResult(UploadOutcome{std::move(record), source.sha.hex()});
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

} // namespace

UploadThread::UploadThread(QString baseUrl, std::optional<QString> token)
    : _baseUrl(std::move(baseUrl)), _token(std::move(token)) {
    _thread.setObjectName(QStringLiteral("ondrel-upload"));
    // Made without a parent so it can be moved to the worker thread; the finished connection
    // deletes it with the thread.
    _context = new QObject;
    _context->moveToThread(&_thread);
    QObject::connect(&_thread, &QThread::finished, _context, &QObject::deleteLater);
    _thread.start();
}

UploadThread::~UploadThread() {
    // The client goes in its own thread (an upload still suspended keeps its own reference
    // and is abandoned with the thread).
    QMetaObject::invokeMethod(
        _context, [this] { _api.reset(); }, Qt::BlockingQueuedConnection);
    // The blocking reset above must come before quit(): once the thread's loop has stopped, a
    // queued call there would no longer run.
    _thread.quit();
    _thread.wait();
    // Runs after wait(), so no worker code touches the promises any more. A promise whose run
    // never finished, such as an upload left suspended, is failed here so that its future does not
    // wait forever.
    for (const auto& weak : _promises) {
        if (const auto promise = weak.lock(); promise && !promise->future().isFinished()) {
            promise->setException(std::make_exception_ptr(SyncEngine::Interrupted{}));
            promise->finish();
        }
    }
}

QFuture<UploadOutcome> UploadThread::upload(QString path, qint64 size, QString name,
                                            std::optional<qint64> folderId,
                                            std::optional<QString> fileUuid,
                                            std::shared_ptr<std::atomic<bool>> cancel,
                                            std::shared_ptr<std::atomic<qint64>> sent) {
    auto promise = std::make_shared<QPromise<UploadOutcome>>();
    QFuture<UploadOutcome> future = promise->future();
    promise->start();
    // Drops entries whose promise has already been released, so the list does not grow with every
    // upload.
    std::erase_if(_promises, [](const auto& weak) { return weak.expired(); });
    _promises.push_back(promise);
    QMetaObject::invokeMethod(
        _context,
        [this, promise, path, size, name, folderId, fileUuid, cancel, sent] {
            // Made on first use inside the worker thread, so the client belongs to that thread;
            // later uploads reuse it.
            if (!_api)
                _api = std::make_shared<ApiClient>(_baseUrl, _token);
            // The returned task is not awaited: the coroutine runs until its first suspension and
            // then resumes from the worker's event loop, reporting only through the promise.
            run(_api, promise, path, size, name, folderId, fileUuid, cancel, sent);
        },
        Qt::QueuedConnection);
    return future;
}

} // namespace ondrel::sync
