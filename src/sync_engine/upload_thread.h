#pragma once

#include "api/api_client.h"

#include <QFuture>
#include <QPromise>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace ondrel::sync {

struct UploadOutcome {
    ApiClient::Object record; // the stored file's record (completeUpload)
    QString hash;             // SHA-256 of exactly the bytes sent
};

// Uploads files from a thread of their own, each through the one upload sequence of the
// API (FileUploadSource, chunk by chunk from disk), with a client of its own for the same
// server and token. Sending a 10 MiB chunk through Qt's network stack, and hashing it,
// costs tens of milliseconds of work per chunk; here that work never holds up the event
// loop of the window.
class UploadThread {
public:
    UploadThread(QString baseUrl, std::optional<QString> token);
    // Stops the thread. An upload under way is abandoned; its future fails with
    // SyncEngine::Interrupted.
    ~UploadThread();
    UploadThread(const UploadThread&) = delete;
    UploadThread& operator=(const UploadThread&) = delete;

    // The three steps for the file at `path` (`size` bytes, taken now). Fails with the
    // error of the step that failed; once `cancel` is set, fails before the next chunk
    // with SyncEngine::Interrupted. `sent`, when given, counts the bytes handed to the
    // network so far (read from any thread, for progress displays).
    QFuture<UploadOutcome> upload(QString path, qint64 size, QString name,
                                  std::optional<qint64> folderId, std::optional<QString> fileUuid,
                                  std::shared_ptr<std::atomic<bool>> cancel,
                                  std::shared_ptr<std::atomic<qint64>> sent = {});

private:
    QString _baseUrl;
    std::optional<QString> _token;
    QThread _thread;
    QObject* _context = nullptr;                                   // lives in _thread
    std::shared_ptr<ApiClient> _api;                               // made and used in _thread only
    std::vector<std::weak_ptr<QPromise<UploadOutcome>>> _promises; // touched by the caller only
};

} // namespace ondrel::sync
