#pragma once

// Who is editing the files in view: one presence channel per file in view, the lock state
// read from the server when a file comes into view (and again after the connection was
// away), the editing events of other users, and the write permission of a file's copy in
// the sync folder, taken away while another user holds the lock.

#include "api/json.h"
#include "realtime/browsing_model.h"
#include "realtime/edit_locks.h"
#include "realtime/file_lock_state.h"
#include "realtime/realtime_session.h"
#include "realtime/sync_hooks.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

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

    // The uuids of the files whose channel is subscribed on the current connection.
    const QSet<QString>& subscribed() const { return _subscribed; }

    // New records of files that may already be watched: each takes over the lock state
    // and local path of the record it replaces (in view, or held), and a held lock
    // follows it, so that events and screens see one record per file.
    void takeOver(const QList<FileRef>& fresh);
    // Brings the subscriptions in line with the files in view: leaves the channels of
    // files gone from view, and for each file newly in view reads its lock state and
    // subscribes its channel. Never fails: a file whose subscription failed is tried
    // again, lock state included, at the next refresh.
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

    const RealtimeSession& _session;
    const SyncHooks& _hooks;
    const BrowsingModel& _browsing;
    EditLocks& _locks;
    QSet<QString> _subscribed;
    // Files whose write permission is to be brought in line, and whether that runs.
    std::vector<FileRef> _guardQueue;
    bool _guarding = false;
};

} // namespace ondrel
