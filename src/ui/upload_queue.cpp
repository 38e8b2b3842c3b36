#include "ui/upload_queue.h"

#include "api/errors.h"
#include "api/upload.h"
#include "realtime/realtime_service.h"

#include <QFileInfo>
#include <QPointer>

#include <functional>

namespace ondrel {

namespace {

// The user stopped the upload.
class UploadCancelled : public Error {
public:
    UploadCancelled() : Error(QStringLiteral("Subida cancelada")) {}
};

// A file on disk read chunk by chunk that reports how far the upload got before each
// chunk and refuses to read once cancelled: the chunk on the wire finishes, no other
// follows, and the upload is never completed.
class CancellableFileSource final : public UploadSource {
public:
    CancellableFileSource(QString path, qint64 size, std::shared_ptr<bool> cancelled,
                          std::function<void(qint64)> progress)
        : _file(std::move(path), size), _cancelled(std::move(cancelled)),
          _progress(std::move(progress)) {}

    qint64 size() const override { return _file.size(); }

    QCoro::Task<QByteArray> read(qint64 offset, qint64 length) override {
        if (*_cancelled)
            throw UploadCancelled();
        _progress(offset);
        QByteArray chunk = co_await _file.read(offset, length);
        if (*_cancelled)
            throw UploadCancelled();
        co_return chunk;
    }

private:
    FileUploadSource _file;
    std::shared_ptr<bool> _cancelled;
    std::function<void(qint64)> _progress;
};

} // namespace

UploadQueue::UploadQueue(RealtimeService& service, QObject* parent)
    : QObject(parent), _service(service) {}

void UploadQueue::enqueue(const QStringList& paths) {
    for (const QString& path : paths)
        _pending.push_back({path, _service.currentFolderId()});
    if (!_running)
        _run();
}

void UploadQueue::cancel() {
    if (_cancelled)
        *_cancelled = true;
}

QCoro::Task<> UploadQueue::_run() {
    _running = true;
    QPointer<UploadQueue> self(this);
    while (self && !_pending.empty()) {
        Pending next = std::move(_pending.front());
        _pending.pop_front();
        co_await _upload(std::move(next));
    }
    if (!self)
        co_return;
    _running = false;
    _name.clear();
    _cancelled.reset();
    Q_EMIT changed();
}

QCoro::Task<> UploadQueue::_upload(Pending pending) {
    const QFileInfo info(pending.path);
    // An empty file uploads nothing and says nothing.
    if (info.isFile() && info.size() == 0)
        co_return;
    QPointer<UploadQueue> self(this);
    _name = info.fileName();
    _percent = 0;
    _cancelled = std::make_shared<bool>(false);
    Q_EMIT changed();
    try {
        if (!info.isFile())
            throw Error(QStringLiteral("No se pudo leer \"%1\"").arg(pending.path));
        const qint64 size = info.size();
        auto progress = [self, size](qint64 sent) {
            if (!self)
                return;
            self->_percent = int(sent * 100 / size);
            Q_EMIT self->changed();
        };
        std::shared_ptr<UploadSource> source = std::make_shared<CancellableFileSource>(
            info.absoluteFilePath(), size, _cancelled, std::move(progress));
        co_await _service.uploadFile(std::move(source), info.fileName(), pending.folderId);
        if (self) {
            _percent = 100;
            Q_EMIT changed();
        }
    } catch (const UploadCancelled&) {
        // The user asked for it: nothing to report.
    } catch (const std::exception& e) {
        if (self)
            Q_EMIT failed(errorText(e));
    }
}

} // namespace ondrel
