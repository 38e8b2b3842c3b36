#pragma once

// Who is editing the files in view: one presence channel per file in view, the lock state
// read from the server when a file comes into view (and again after the connection was
// away), the editing events of other users, and the write permission of a file's copy in
// the sync folder, taken away while another user holds the lock.
//
// Files are watched in the order the screen needs them: the rows on screen first, then the
// rows near them, then (in a folder of at most `windowFrom` files) the rest, several at a
// time. In a bigger folder only the rows on screen and near it are watched; a channel whose
// row moves away from the screen is left, and its row shows its lock state as unknown
// until it comes near again.

#include "api/json.h"
#include "realtime/browsing_model.h"
#include "realtime/edit_locks.h"
#include "realtime/file_lock_state.h"
#include "realtime/realtime_session.h"
#include "realtime/sync_hooks.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace ondrel {

class RealtimeTestAccess;

class PresenceChannels : public QObject {
    Q_OBJECT
public:
    // Watches the files in view of `browsing`; an event for a file that has left the view
    // acts on its record among the held locks.
    PresenceChannels(const RealtimeSession& session, const SyncHooks& hooks,
                     const BrowsingModel& browsing, EditLocks& locks);

    // Files whose lock state is read and channel subscribed at once.
    static constexpr int inFlight = 8;
    // Above this many files in view only the rows on screen and near it are watched.
    static constexpr int windowFrom = 300;

    // The uuids of the files whose channel is subscribed on the current connection.
    const QSet<QString>& subscribed() const { return _subscribed; }
    // Files of the folder in view that the screen shows now, and those near them (nearest
    // first): they are watched first, and in a big folder they are the only ones watched.
    // Brings the subscriptions in line at once.
    void setOnScreen(QStringList onScreen, QStringList nearby);
    // Whether lock states are being read or channels subscribed.
    bool busy() const { return !_inFlight.isEmpty() || _pumpScheduled; }

    // New records of files that may already be watched: each takes over the lock state
    // and local path of the record it replaces (in view, or held), and a held lock
    // follows it, so that events and screens see one record per file.
    void takeOver(const QList<FileRef>& fresh);
    // Brings the subscriptions in line with the files in view: leaves the channels of
    // files gone from view (or, in a big folder, gone far from the screen), and for each
    // file to watch reads its lock state and subscribes its channel, `inFlight` files at a
    // time, those on screen first. Completes when no file is left to watch. Never fails: a
    // file whose subscription failed is tried again, lock state included, at the next
    // refresh.
    QCoro::Task<> refreshSubscriptions();
    // The connection `client` came back: events may have been missed, so the lock state
    // of every watched file is read again, then the subscriptions are refreshed.
    QCoro::Task<> catchUp(QPointer<ReverbClient> client);
    // A channel of `client` that could not be subscribed again at a reconnection went
    // through later: its file's lock state is read again.
    void channelRestored(ReverbClient* client, const QString& channel);
    // Brings the write permission of the file's copy in the sync folder in line with its
    // lock state: read-only while another user holds the lock. Runs in the background,
    // one file after another.
    void guardFile(FileRef file);
    // Whether the current record of the file says another user holds its lock.
    bool lockedByOther(const QString& uuid) const;
    // A new connection: no channel is subscribed on it yet.
    void forgetSubscriptions();
    // Sign-out: besides the subscriptions, the copies still waiting to be guarded are
    // left as they are.
    void endSession();

Q_SIGNALS:
    void changed();
    // A text for the user; changed() follows.
    void notified(const QString& text);
    // The last file being watched is done: nothing is in flight.
    void idle();

private:
    friend class RealtimeTestAccess;

    // The handler of a file's channel.
    void _onEvent(const FileRef& file, const QString& event, const json::bj::object& data);
    // The record that is current for a uuid: the file in view, else the held one.
    FileRef _currentEntry(const QString& uuid) const;
    // The file's lock state as the server has it, or nullopt (logged) when it cannot be read.
    QCoro::Task<std::optional<LockStatus>> _readLock(FileRef file);
    // Reads the file's lock state again and shows and guards any change.
    QCoro::Task<> _rereadLock(FileRef listed, QPointer<ReverbClient> client);
    QCoro::Task<> _runGuards();
    // The files to watch now, in order: on screen, near it, then (in a folder of at most
    // `windowFrom` files) the others in view.
    QList<FileRef> _wanted() const;
    // Leaves the channels of files no longer wanted, then starts watching wanted files
    // until `inFlight` are under way.
    void _pump();
    // Reads the lock state of one file and subscribes its channel on `client`.
    QCoro::Task<> _watch(FileRef listed, QPointer<ReverbClient> client);
    void _schedulePump();
    // changed() once at the next turn of the loop, for a burst of lock states read.
    void _scheduleChanged();
    // The file in view with this uuid (through an index of the files in view).
    FileRef _inView(const QString& uuid) const;

    const RealtimeSession& _session;
    const SyncHooks& _hooks;
    const BrowsingModel& _browsing;
    EditLocks& _locks;
    QSet<QString> _subscribed;
    // Files being watched now, and those whose subscription failed since the last refresh.
    QSet<QString> _inFlight;
    QSet<QString> _failed;
    QStringList _onScreen;
    QStringList _nearby;
    bool _pumpScheduled = false;
    bool _changeScheduled = false;
    // The files in view by uuid, and the listing it was made for.
    mutable QHash<QString, FileRef> _index;
    mutable std::optional<quint64> _indexed;
    // Files whose write permission is to be brought in line, and whether that runs.
    std::vector<FileRef> _guardQueue;
    bool _guarding = false;
};

} // namespace ondrel
