#pragma once

// The edit locks this user holds: taking and giving back a file's lock, opening a file's
// local copy for editing with its lock settled first, renewing the held locks while they
// are held, and giving a lock back once its file has been closed.

#include "realtime/browsing_model.h"
#include "realtime/file_lock_state.h"
#include "realtime/realtime_session.h"
#include "realtime/sync_hooks.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace ondrel {

class RealtimeTestAccess;

class EditLocks : public QObject {
    Q_OBJECT
public:
    // Timer periods; tests shorten them.
    struct Timing {
        // Every held lock is renewed this often.
        std::chrono::milliseconds renewPeriod{std::chrono::seconds(30)};
        // While a lock is held, the files are checked this often for having been closed.
        std::chrono::milliseconds closeCheckPeriod{std::chrono::seconds(10)};
    };

    // Reads the folder in view to place a file it fetches into the sync folder.
    EditLocks(const RealtimeSession& session, const SyncHooks& hooks,
              const BrowsingModel& browsing);

    void setTiming(Timing timing) { _timing = timing; }

    // The held lock of the file with this name (the table is keyed by name: a second file
    // of the same name replaces the first), or of the file with this uuid.
    FileRef heldFile(const QString& name) const;
    FileRef heldRecord(const QString& uuid) const;
    // The held files, in the order their locks were taken.
    QList<FileRef> heldFiles() const;

    // Opens the file's local copy with its default application: the copy in the sync
    // folder, fetched there if need be, else a copy in the downloads folder. The lock is
    // settled first, so the copy opens writable only while this user holds the lock.
    // Problems become notifications.
    QCoro::Task<> openFile(FileRef file);
    // Takes the file's edit lock. A refusal becomes a notification; being unable to ask
    // the server fails.
    QCoro::Task<> acquire(FileRef file);
    // Gives the lock back; a failed request fails and the file stays held.
    QCoro::Task<> release(FileRef file);
    // An office application closed the file with this name: its lock goes back and a sync
    // runs at once.
    QCoro::Task<> handleFileClosed(QString name);
    // The record `earlier` was replaced by `fresh`, a newer record of the same file: a
    // lock held through the earlier one is now held through the fresh one.
    void replaceRecord(const FileRef& earlier, const FileRef& fresh);
    // Stops the renewal and the closed-file check, and gives every lock this user holds
    // back to the server (a release that fails is left to expire).
    QCoro::Task<> giveAllBack();
    // Stops the renewal and the closed-file check.
    void stop();

    // "Downloads/OndrelCloud" under HOME (or the temporary folder): where a file is
    // opened when it has no place in the sync folder. Copies there are not synchronised.
    static QString downloadsFolder();

Q_SIGNALS:
    void changed();
    // A text for the user; changed() follows.
    void notified(const QString& text);
    // This user took or gave back the file's lock (after changed()).
    void lockChanged(const FileRef& file);

private:
    friend class RealtimeTestAccess;

    // What became of a request for a file's edit lock.
    enum class LockOutcome { Held, Refused, Unreachable };
    struct LockAnswer {
        LockOutcome outcome = LockOutcome::Held;
        QString reason;             // the refusal, or why the server could not be asked
        std::exception_ptr failure; // the error when the server could not be asked
    };

    QCoro::Task<std::optional<QString>> _resolveOpenPath(FileRef file);
    QCoro::Task<std::optional<QString>> _downloadToDownloads(FileRef file);
    QCoro::Task<LockAnswer> _requestLock(FileRef file);
    // The file's lock is now this user's: its state, the table, the renewal and the
    // closed-file check.
    void _holdLock(const FileRef& file);
    void _renewHeldLocks();
    QCoro::Task<> _checkClosedFiles();
    void _notify(const QString& text);
    void _remember(const FileRef& file);
    static void _stopTimer(QTimer*& timer);

    const RealtimeSession& _session;
    const SyncHooks& _hooks;
    const BrowsingModel& _browsing;
    Timing _timing;
    // Held locks by file name, in the order they were taken.
    std::vector<std::pair<QString, FileRef>> _openFiles;
    QTimer* _renewTimer = nullptr;
    QTimer* _closeCheckTimer = nullptr;
};

} // namespace ondrel
