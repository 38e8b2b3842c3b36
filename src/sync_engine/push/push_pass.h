#pragma once

// The push: the root folder's local changes sent to the server. It discovers (walks the root
// on the thread pool, against the records as they stood when it began), follows the renames
// made here, decides for each file (push_decisions.h) and carries the decisions out: folders
// first, then the files, several at once, then the deletions.

#include "sync_engine/item_outcome.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/push/local_renames.h"
#include "sync_engine/push/push_decisions.h"
#include "sync_engine/push/server_files.h"
#include "sync_engine/sync_context.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <exception>
#include <memory>
#include <vector>

namespace ondrel::sync {

struct PushReport : PassReport {
    // Files modified moments before (still being written, perhaps): left for a push that
    // follows once they have settled.
    qint64 unsettled = 0;
    // Files found changed that this push did not send (unsettled, or changing while sent).
    QStringList notSent;
    // Records changed while the walk went: a file it found unchanged is looked at again by
    // another push.
    bool lookAgain = false;
};

class PushPass {
public:
    struct Options {
        bool confirmDeletions = false; // send deletions held back for being too many
    };
    PushPass(std::shared_ptr<SyncContext> context, Options options);
    ~PushPass();
    PushPass(const PushPass&) = delete;
    PushPass& operator=(const PushPass&) = delete;

    // Files that fail each end as a failed item of the report and the push goes on; the
    // server out of reach, the root gone or the engine stopping (Interrupted) end the push.
    QCoro::Task<PushReport> run();

    // The deletions held back, undone: each file fetched back from the server into its place.
    static QCoro::Task<> restoreHeld(std::shared_ptr<SyncContext> context);

private:
    // What the walk found at the paths recorded as the push began.
    struct Walked {
        std::shared_ptr<const RecordedFiles> recorded;
        std::vector<ScanResult::Found> found; // by place
        qsizetype walked = 0;                 // recorded paths found as files

        bool seen(const QString& key) const {
            return ScanResult::foundIn(found, recorded->placeOf(key)) != ScanResult::Found::Nothing;
        }
        // Whether a file found unchanged has a record now other than the one it was found to
        // match (changed or gone while the walk went).
        bool unchangedMoved(const OrderedMap<QString, ManifestEntry>& files) const;
    };

    QCoro::Task<> _walkAndSend();
    QCoro::Task<> _createFolders(ScanResult& scan, const QSet<QString>& renamedAway);
    QCoro::Task<> _sendFiles(ScanResult& scan, MissingByHash& missingByHash);
    QCoro::Task<> _sendQueued(ScanEntry entry);
    QCoro::Task<> _sendFile(ScanEntry entry);
    QCoro::Task<> _ensureFolder(QString relPath);
    QCoro::Task<> _upload(QString relPath, std::optional<QString> fileUuid,
                          std::optional<qint64> folderId);
    QCoro::Task<> _sendDeletions();
    QCoro::Task<> _fetchBack(QString key, FileId uuid, qint64 size, ApiClient::Deletion deletion);
    QCoro::Task<> _keepRefusedEdit(ScanEntry entry, ManifestEntry recorded, QString why);
    bool _mayRetry(const ScanEntry& entry);
    void _noteFailure(const ScanEntry& entry, const QString& text, bool lasting);
    bool _belowFailedFolder(const QString& rel) const;

    std::shared_ptr<SyncContext> _context;
    Options _options;
    ServerFiles _server;
    Walked _walked;
    QSet<QString> _seenFolders;
    QStringList _failedFolders;      // nothing below them can be uploaded in this pass
    QSet<ContentHash> _failedHashes; // contents this push could not upload
    std::exception_ptr _unreachable; // the server out of reach: the queue stops
    PushReport _report;
};

} // namespace ondrel::sync
