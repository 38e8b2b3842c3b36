#pragma once

// The file-manager socket: a local server that answers, one line per request, the sync state
// of paths, tells subscribers when a state changes, and hands actions on a path to its owner.
// Only the user running the program may connect. Free of the engine: the owner says where the
// sync folder is, what a path's state is and what an action does.

#include "file_manager/protocol.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sys/types.h>

class QLocalSocket;
class QTimer;

namespace ondrel::fm {

class FileManagerServer : public QObject {
    Q_OBJECT
public:
    explicit FileManagerServer(QObject* parent = nullptr);
    ~FileManagerServer() override;

    // Listens at `path` (its folder made private first; a socket file nobody answers on is
    // replaced); the socket is made 0600. False, with the reason, when it cannot.
    bool listen(const QString& path, QString* error);
    QString path() const { return _server.fullServerName(); }

    // The sync folder, absent while nothing is synced.
    std::function<std::optional<QString>()> syncRoot;
    // The state of a path below the sync folder (relative; "" is the folder itself).
    std::function<PathState(const QString& relPath)> stateOf;
    // Carries out an action on a path below the sync folder: empty when done (or started),
    // else the error for the client. It does not throw.
    std::function<QCoro::Task<QString>(Action action, QString relPath)> onAction;
    // Who is at the other end of a connection (tests replace it).
    std::function<std::optional<uid_t>(qintptr descriptor)> peerOf;

    // The state of `relPath` may have changed: subscribers hear at once if it did. Empty: any
    // path's may have; subscribers hear of those paths they were told of, shortly after.
    void statesMayHaveChanged(const QString& relPath = {});

    // Connections open now.
    qsizetype clients() const { return qsizetype(_clients.size()); }

    // Paths remembered per connection for subscribers, at most.
    static constexpr qsizetype maxKnownPaths = 50000;

private:
    struct Told {
        QString clientPath;
        PathState state = PathState::notSynced;
    };
    struct Client {
        QPointer<QLocalSocket> socket;
        QByteArray buffer;
        QHash<QString, QString> subscribed; // relative folder -> the folder as the client named it
        QHash<QString, Told> told;          // relative path -> what it was last told
    };

    void _accept();
    void _read(Client& client);
    void _answer(Client& client, QByteArrayView line);
    QCoro::Task<> _act(QPointer<QLocalSocket> socket, Action action, QString relPath);
    void _flush();
    // Tells the subscribers whose state changed: of `only`, or of every path they were told.
    void _tell(const QString* only);
    // The client's path relative to the sync folder; nullopt outside it or when nothing syncs.
    std::optional<QString> _relative(const QString& clientPath) const;
    PathState _state(const QString& relPath) const;
    Client* _client(QLocalSocket* socket);

    QLocalServer _server;
    std::vector<std::unique_ptr<Client>> _clients;
    QTimer* _flushTimer = nullptr;
};

} // namespace ondrel::fm
