#pragma once

// The file manager's way into the program: the socket server answering for the sync folder
// of the account signed in (states from its engine and the realtime model's locks), and the
// actions asked on a path, from the socket or from the desktop program's command line. What
// needs a screen (the share dialog, the window's browser and activity, the clipboard) is
// asked of the screens through signals.

#include "api/records.h"
#include "file_manager/file_manager_server.h"
#include "file_manager/protocol.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace ondrel {

class AccountSession;
class AppContext;
class SyncEngine;

class FileManagerBridge : public QObject {
    Q_OBJECT
public:
    explicit FileManagerBridge(AppContext& context, QObject* parent = nullptr);

    // Opens the socket (fm::socketPath() unless given); false, with the reason, when it
    // cannot: the program goes on without it.
    bool listen(QString* error, const QString& path = {});
    fm::FileManagerServer& server() { return _server; }

    // The state of an absolute path, as the socket answers it.
    fm::PathState stateOf(const QString& absolutePath) const;
    // An action on an absolute path asked from the command line: done now when the account's
    // folder syncs, else once it does (the program may just have started). Problems are said
    // through notified().
    void request(fm::Action action, QString absolutePath);

Q_SIGNALS:
    // The screens: copy this public link and say so; open the share dialog on this folder or
    // file; show the browser (at the folder the realtime model now shows); show the activity.
    void linkReady(const QString& url);
    void shareRequested(const QString& resourceType, qint64 resourceId, const QString& name);
    void browserRequested();
    void activityRequested();
    // A text for the person (an action asked from the command line could not be done).
    void notified(const QString& text);

private:
    SyncEngine* _engine() const;
    fm::PathState _state(const QString& relPath) const;
    QCoro::Task<QString> _act(fm::Action action, QString relPath);
    // The same, its failure logged and given as the error text.
    QCoro::Task<QString> _actLogged(fm::Action action, QString relPath);
    // The server record of the file at `relPath` (its folder's listing is asked); a StateError
    // when the server has none.
    QCoro::Task<RemoteFile> _remoteFile(QString relPath);
    void _hook();
    void _runQueued();
    QCoro::Task<> _runRequest(fm::Action action, QString relPath);

    AppContext& _context;
    fm::FileManagerServer _server;
    QPointer<AccountSession> _hookedSession;
    QPointer<SyncEngine> _hookedEngine;
    bool _realtimeHooked = false;
    std::vector<std::pair<fm::Action, QString>> _queued;
};

} // namespace ondrel
