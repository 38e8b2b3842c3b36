#pragma once

#include "api/api_client.h"
#include "api/bandwidth.h"
#include "sync_engine/server/client_lanes.h"
#include "sync_engine/server/upload_thread.h"
#include "sync_engine/sync_activity.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

class QTimer;

namespace ondrel::sync {

// The engine's transfers: the thread its uploads go out from, the clients its downloads
// come in over (connections of their own, so that a dozen small files at once never queue
// the window's requests behind them), and the progress of the pass's transfers, told a few
// times a second at most.
class Transfers : public QObject {
    Q_OBJECT
public:
    Transfers(QString baseUrl, std::optional<QString> token);
    ~Transfers() override;

    UploadThread& uploads();
    // The next client for a download of a pass.
    std::shared_ptr<ApiClient> downloadClient();
    // Bytes per second that the uploads, and the downloads, of the engine move at most, all
    // transfers of a direction together; 0: no limit. Applies to the transfers under way.
    void setLimits(qint64 uploadBytesPerSecond, qint64 downloadBytesPerSecond);
    // Where the sessions of big uploads are kept between runs (see UploadJournal); set
    // before the first upload.
    void setJournalFile(QString file) { _journalFile = std::move(file); }

    void setProgressEvery(std::chrono::milliseconds every) { _every = every; }
    // A transfer of the pass starts: `bytesNow` tells, when asked, how many of its bytes have
    // moved. Gives the token that ends it. Several may run at once; the display names the
    // one started last.
    quint64 begin(bool upload, const QString& relPath, qint64 size,
                  std::function<qint64()> bytesNow);
    void end(quint64 token);
    // The files moving now (relative paths).
    QStringList movingFiles() const;
    // The pass is over: nothing moves any more.
    void passEnded();

Q_SIGNALS:
    void progress(const ondrel::SyncProgress& now);

private:
    struct Active {
        bool upload = true;
        QString file;
        std::function<qint64()> bytesNow;
    };
    qint64 _bytesInFlight() const;
    void _emit();

    QString _baseUrl;
    std::optional<QString> _token;
    std::shared_ptr<Bandwidth> _uploadLimit = std::make_shared<Bandwidth>();
    std::shared_ptr<Bandwidth> _downloadLimit = std::make_shared<Bandwidth>();
    QString _journalFile;
    std::unique_ptr<UploadThread> _uploads;
    std::optional<ClientLanes> _downloads;
    std::chrono::milliseconds _every{200};
    QTimer* _timer = nullptr;
    SyncProgress _progress;
    qint64 _doneBefore = 0;
    std::map<quint64, Active> _now; // by token, in the order begun
    quint64 _count = 0;
    bool _shown = false;
    std::tuple<bool, QString, qint64, qint64> _last;
};

} // namespace ondrel::sync
