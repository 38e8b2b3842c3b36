/*
 * Supplies the bytes of an upload one chunk at a time and drives the three upload steps.
 * BytesUploadSource slices an array already in memory. FileUploadSource opens the file again for
 * each read on the thread pool and turns any failure into Error on the caller's side.
 * uploadSequence initiates the upload, then reads one chunk and awaits its upload before reading
 * the next, and finally completes with the total size. As a result, no more than one chunk read
 * here is held at a time.
 */
#include "api/upload.h"

#include "api/errors.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace ondrel {

QCoro::Task<QByteArray> BytesUploadSource::read(qint64 offset, qint64 length) {
    // QByteArray::mid clips to the array's end, so a range that runs past the end gives back only
    // the bytes that exist.
    co_return _bytes.mid(offset, length);
}

// The error travels back as text inside Result, and is raised only once the future has been
// awaited here.
QCoro::Task<QByteArray> FileUploadSource::read(qint64 offset, qint64 length) {
    struct Result {
        QByteArray bytes;
        QString error;
    };
    // The job is named and its future awaited apart: g++ 12 destroys a capturing lambda
    // written inside a co_await expression twice.
    auto job = [path = _path, offset, length]() -> Result {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {{}, file.errorString()};
        if (!file.seek(offset))
            return {{}, file.errorString()};
        QByteArray bytes = file.read(length);
        // A read that comes back short, because the file got smaller after its size was taken,
        // counts as a failure.
        if (bytes.size() != length)
            return {{}, QStringLiteral("el archivo cambió durante la subida")};
        return {std::move(bytes), {}};
    };
    QFuture<Result> reading = QtConcurrent::run(std::move(job));
    const Result result = co_await reading;
    if (!result.error.isEmpty())
        throw Error(QStringLiteral("No se pudo leer \"%1\": %2").arg(_path, result.error));
    // onRead is called only after a successful read, in the order the reads are awaited.
    if (onRead)
        onRead(result.bytes);
    co_return result.bytes;
}

QCoro::Task<std::optional<QString>> uploadSequence(std::shared_ptr<ApiClient> api,
                                                   UploadSource& source, QString name,
                                                   std::optional<qint64> folderId,
                                                   std::optional<QString> fileUuid) {
    const qint64 size = source.size();
    const QString uploadUuid = co_await api->initiateUpload(folderId, name, size, fileUuid);
    // The chunk index is the offset divided by chunkSize. With chunkSize C and a size of 2.5C,
    // chunks 0, 1 and 2 go out with lengths C, C and 0.5C. A size of 0 sends no chunk at all: only
    // initiate and complete.
    for (qint64 offset = 0; offset < size; offset += ApiClient::chunkSize) {
        const qint64 length = std::min(ApiClient::chunkSize, size - offset);
        QByteArray chunk = co_await source.read(offset, length);
        co_await api->uploadChunk(uploadUuid, offset / ApiClient::chunkSize, std::move(chunk));
    }
    co_return co_await api->completeUpload(uploadUuid, size);
}

} // namespace ondrel
