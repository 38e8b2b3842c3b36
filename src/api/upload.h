#pragma once

#include "api/api_client.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ondrel {

// Where the bytes of an upload come from, one chunk at a time, so that a file of any
// size is never held whole in memory.
class UploadSource {
public:
    virtual ~UploadSource() = default;
    virtual qint64 size() const = 0;
    // Exactly `length` bytes from `offset`, or an error.
    virtual QCoro::Task<QByteArray> read(qint64 offset, qint64 length) = 0;
};

class BytesUploadSource final : public UploadSource {
public:
    explicit BytesUploadSource(QByteArray bytes) : _bytes(std::move(bytes)) {}
    qint64 size() const override { return _bytes.size(); }
    QCoro::Task<QByteArray> read(qint64 offset, qint64 length) override;

private:
    QByteArray _bytes;
};

// Reads a file on disk chunk by chunk on the thread pool. The size is taken when the
// source is made; a file that shrinks meanwhile fails the read instead of sending a
// short upload. `onRead`, when set, sees every chunk in order (to hash what was sent).
class FileUploadSource final : public UploadSource {
public:
    FileUploadSource(QString path, qint64 size) : _path(std::move(path)), _size(size) {}
    qint64 size() const override { return _size; }
    QCoro::Task<QByteArray> read(qint64 offset, qint64 length) override;
    std::function<void(const QByteArray&)> onRead;

private:
    QString _path;
    qint64 _size;
};

// The three-step upload: initiate, the chunks of ApiClient::chunkSize in order (each
// after the previous one was answered), complete. Any failure raises out of the step
// that failed; nothing is retried. Returns the stored file's uuid.
QCoro::Task<std::optional<QString>> uploadSequence(std::shared_ptr<ApiClient> api,
                                                   UploadSource& source, QString name,
                                                   std::optional<qint64> folderId,
                                                   std::optional<QString> fileUuid);

} // namespace ondrel
