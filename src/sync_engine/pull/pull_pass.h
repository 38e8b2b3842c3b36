#pragma once

// The pull: the server's change feed applied to the root folder, one page of events after
// another from the manifest's cursor. For each event it discovers what is here (the record,
// the file), decides (pull_decisions.h) and carries the decision out. New files are fetched
// beside the feed, several at once; every other event is applied in the feed's order.
//
// Nothing here destroys local content that the server does not have: a local file is hashed
// before it is replaced or deleted, and one whose content is neither the recorded nor the
// incoming version is kept (as a conflict copy, or as a file of its own).

#include "api/records.h"
#include "sync_engine/item_outcome.h"
#include "sync_engine/pull/pull_decisions.h"
#include "sync_engine/sync_context.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

namespace ondrel::sync {

class PullPass {
public:
    explicit PullPass(std::shared_ptr<SyncContext> context);
    ~PullPass();
    PullPass(const PullPass&) = delete;
    PullPass& operator=(const PullPass&) = delete;

    // The cursor and the records are saved at least this often.
    static constexpr int eventsPerSave = 100;

    // Reads the feed to its end. What every event became is in the report (a failed
    // download keeps the cursor before its event and ends the pull with DownloadFailed, so
    // that the next pull fetches it again). Throws what stops the pull: the feed cannot be
    // read, the manifest cannot be saved, the root is gone, the engine stops (Interrupted).
    QCoro::Task<PassReport> run();

private:
    struct Queue;
    QCoro::Task<> _settle(qint64 cursor);
    QCoro::Task<> _downloadQueued(QString relPath, QString uuid, qint64 size,
                                  std::optional<QString> hash, qint64 before, qint64 eventId,
                                  std::optional<ChangeEvent> event);
    void _settled(const QString& uuid);
    void _postpone(const ChangeEvent& event, const DownloadFailed& failure);
    QCoro::Task<> _retryPending();
    QCoro::Task<> _fetchSelected();
    // A file event that does not come from the feed (a retry, a file of a folder brought into
    // the selection), applied alone.
    enum class OutOfFeed { Applied, Postponed, Failed, OutOfReach };
    QCoro::Task<OutOfFeed> _applyOutOfFeed(ChangeEvent event);
    static ChangeEvent fileEvent(const QString& uuid, const QString& name,
                                 std::optional<qint64> folderId, std::optional<QString> hash,
                                 qint64 size);
    QCoro::Task<> _apply(ChangeEvent event);
    void _noteFailed(const ChangeEvent& event, const QString& why);
    QCoro::Task<> _applyFileEvent(ChangeEvent event);
    QCoro::Task<> _applyFolderEvent(ChangeEvent event);
    // True when the move was only planned (a dry run): the record stays at `from`.
    QCoro::Task<bool> _followMove(QString from, QString to, QString uuid);
    QCoro::Task<> _deleteFile(QString relPath, QString uuid);
    QCoro::Task<> _fetchInto(QString relPath, QString uuid, std::optional<QString> incomingHash,
                             qint64 size);
    // True when the removal was only planned (a dry run) and nothing would be kept.
    QCoro::Task<bool> _removeFolder(QString relPath);
    void _judgeSent(const ChangeEvent& event);
    std::optional<ContentHash> _overtaken(const QString& uuid, const QString& relPath) const;
    void _forgetSent();
    // What is at `relPath`, hashed when it is a file, and its stat.
    struct Seen {
        LocalFile file;
        FileStat stat;
    };
    QCoro::Task<Seen> _look(QString relPath);

    std::shared_ptr<SyncContext> _context;
    std::shared_ptr<Queue> _queue;
    bool _parallel = false; // new files are fetched beside the feed
    PassReport _report;
    QHash<QString, int> _attemptsBefore; // tries of files taken off the retry list this pull
    QSet<QString> _postponedNow;         // put on it by this pull: tried again at the next
    std::optional<qint64> _latestAtMs;   // the time of the latest event read, when told
};

} // namespace ondrel::sync
