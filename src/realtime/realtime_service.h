#pragma once

// The model behind the file browser, and the owner of the realtime connection. It puts
// together the folder in view (BrowsingModel), the edit locks this user holds (EditLocks)
// and the presence channels that keep the lock states of the files in view live
// (PresenceChannels), and keeps the notification texts shown to the user. The screens
// talk to this object only; it notifies them through changed() after every change of the
// folder in view, of a lock state, of the notifications or of the connection. One
// instance serves the whole run.

#include "api/api_client.h"
#include "realtime/browsing_model.h"
#include "realtime/edit_locks.h"
#include "realtime/file_lock_state.h"
#include "realtime/presence_channels.h"
#include "realtime/realtime_session.h"
#include "realtime/reverb_client.h"
#include "realtime/search_result.h"
#include "realtime/sync_hooks.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace ondrel {

class RealtimeTestAccess;
class UploadSource;

// The hooks into the sync engine (onResolveLocalPath, onEnsureLocal, onRequestSync) are
// public members, installed by the account session (AccountSession::connectRealtime).
class RealtimeService : public QObject, public SyncHooks {
    Q_OBJECT
public:
    // Timer periods; tests shorten them.
    struct Timing {
        EditLocks::Timing locks;
        ReverbClient::Timing reverb;
    };

    explicit RealtimeService(QObject* parent = nullptr);
    ~RealtimeService() override;

    void setTiming(Timing timing);
    const Timing& timing() const { return _timing; }

    // ---- Connection and notifications
    // Opens the realtime connection with the settings of `api`. A second call closes the
    // earlier connection and subscribes the files in view on the new one.
    QCoro::Task<> connect(std::shared_ptr<ApiClient> api, qint64 userId);
    bool connected() const { return _connected; }
    // A snapshot: later notifications do not change a list already handed out.
    QStringList notifications() const { return _notifications; }
    void dispose();
    // Ends the signed-in user's session: gives back the locks the user holds, stops the
    // renewal and the closed-file check, closes the connection and drops its channels.
    QCoro::Task<> signOut();

    // ---- Browsing
    std::optional<qint64> currentFolderId() const { return _browsing.currentFolderId(); }
    const std::vector<RemoteFolder>& breadcrumb() const { return _browsing.breadcrumb(); }
    const std::vector<RemoteFolder>& folders() const { return _browsing.folders(); }
    const QList<FileRef>& files() const { return _browsing.files(); }
    // Changes whenever files() is replaced by a new listing.
    quint64 listingGeneration() const { return _browsing.listingGeneration(); }
    const std::vector<SearchResult>& searchResults() const { return _browsing.searchResults(); }
    bool searching() const { return _browsing.searching(); }
    bool loading() const { return _browsing.loading(); }
    const std::optional<QString>& loadError() const { return _browsing.loadError(); }
    // The files the screen shows now, and those near them (nearest first): their lock
    // states are read and their channels subscribed first, and in a big folder only
    // theirs (PresenceChannels).
    void setFilesOnScreen(QStringList onScreen, QStringList nearby) {
        _presence.setOnScreen(std::move(onScreen), std::move(nearby));
    }

    QCoro::Task<> loadFolder(std::optional<qint64> folderId = std::nullopt) {
        return _browsing.loadFolder(folderId);
    }
    QCoro::Task<> refreshListing() { return _browsing.refreshListing(); }
    QCoro::Task<> search(QString query) { return _browsing.search(std::move(query)); }
    void clearSearch() { _browsing.clearSearch(); }
    QCoro::Task<> createFolder(QString name) { return _browsing.createFolder(std::move(name)); }
    QCoro::Task<> renameFile(FileRef file, QString name) {
        return _browsing.renameFile(std::move(file), std::move(name));
    }
    QCoro::Task<> renameFolder(qint64 folderId, QString name) {
        return _browsing.renameFolder(folderId, std::move(name));
    }
    QCoro::Task<> deleteFile(FileRef file) { return _browsing.deleteFile(std::move(file)); }
    QCoro::Task<> deleteFolder(qint64 folderId) { return _browsing.deleteFolder(folderId); }
    // Uploads the bytes as a new file of the folder in view.
    QCoro::Task<> uploadFile(QByteArray bytes, QString name) {
        return _browsing.uploadFile(std::move(bytes), std::move(name));
    }
    // Uploads a local file (streamed in chunks, never read whole) under its own name.
    QCoro::Task<> uploadFile(QString localPath) {
        return _browsing.uploadFile(std::move(localPath));
    }
    // Uploads what `source` reads as a new file named `name` into the given folder (the
    // top level when absent), then reloads the folder in view and asks for a sync.
    QCoro::Task<> uploadFile(std::shared_ptr<UploadSource> source, QString name,
                             std::optional<qint64> folderId) {
        return _browsing.uploadFile(std::move(source), std::move(name), folderId);
    }

    // ---- Editing
    QCoro::Task<> openFile(FileRef file) { return _locks.openFile(std::move(file)); }
    QCoro::Task<> acquire(FileRef file) { return _locks.acquire(std::move(file)); }
    QCoro::Task<> release(FileRef file) { return _locks.release(std::move(file)); }
    QCoro::Task<> handleFileClosed(QString name) {
        return _locks.handleFileClosed(std::move(name));
    }
    // Whether another user holds the edit lock of the file, as far as this model knows
    // (the files in view and those whose lock this user holds).
    bool lockedByOther(const QString& uuid) const { return _presence.lockedByOther(uuid); }
    // The record through which this user holds the edit lock of the file with this uuid.
    FileRef heldRecord(const QString& uuid) const { return _locks.heldRecord(uuid); }

Q_SIGNALS:
    void changed();

private:
    friend class RealtimeTestAccess;

    void _onConnectionChanged(ReverbClient* client, bool up);
    void _onChannelRestored(ReverbClient* client, const QString& channel);
    // The connection is down: tells the screens if it was up.
    void _markDisconnected();

    Timing _timing;
    RealtimeSession _session;
    BrowsingModel _browsing;
    EditLocks _locks;
    PresenceChannels _presence;
    QStringList _notifications;
    bool _connected = false;
    // The realtime application key: the last one a server gave, kept for later
    // connections until the program ends.
    QString _key;
    ReverbClient* _connecting = nullptr; // the client whose connect() is being awaited
    bool _disposed = false;
};

} // namespace ondrel
