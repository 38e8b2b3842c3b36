/*
 * A local-socket server for the file manager: it accepts connections only from peers that pass
 * `acceptedPeer` against this process's uid, reads newline-terminated requests from each client,
 * and answers state queries, subscriptions and actions. Paths, states and actions come from the
 * `syncRoot`, `stateOf` and `onAction` callbacks its owner sets; without them every path is
 * notSynced and actions fail with "no disponible". Each client keeps the states it was told, up to
 * `maxKnownPaths`, and the folders it subscribed to. `statesMayHaveChanged` pushes only changed
 * states of told paths below a subscribed folder, at once for one path or batched after `kFlushMs`
 * for all of them.
 */
#include "file_manager/file_manager_server.h"

#include "file_manager/local_access.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "sync_engine/local/path_rules.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::fm {

namespace {
// Subscribers hear of changes this long after the first of a burst.
constexpr int kFlushMs = 150;

bool atOrBelow(const QString& rel, const QString& folder) {
    // An empty folder is the sync root itself, so it covers every path. For example, `a/b` is at
    // or below `a`, and `a` is at or below `a`.
    return folder.isEmpty() || rel == folder || sync::isBelow(rel, folder);
}

// The path as the client names it: its folder as it named it, then the rest.
QString clientPathOf(const QString& clientFolder, const QString& folderRel, const QString& rel) {
    if (rel == folderRel)
        return clientFolder;
    // Example: clientFolder `/s/docs`, folderRel `docs`, rel `docs/x/a.txt` gives rest `x/a.txt`
    // and returns `/s/docs/x/a.txt`. A clientFolder ending in `/` gets no second slash.
    const QString rest = folderRel.isEmpty() ? rel : rel.mid(folderRel.size() + 1);
    return clientFolder.endsWith(QLatin1Char('/')) ? clientFolder + rest
                                                   : clientFolder + QLatin1Char('/') + rest;
}
} // namespace

// `peerOf` starts as `peerUid` and is a replaceable member. The single-shot timer makes a burst of
// pathless changes produce one flush.
FileManagerServer::FileManagerServer(QObject* parent) : QObject(parent), peerOf(peerUid) {
    connect(&_server, &QLocalServer::newConnection, this, &FileManagerServer::_accept);
    _flushTimer = new QTimer(this);
    _flushTimer->setSingleShot(true);
    _flushTimer->setInterval(kFlushMs);
    connect(_flushTimer, &QTimer::timeout, this, &FileManagerServer::_flush);
}

FileManagerServer::~FileManagerServer() {
    // The connections go with the server below: they must not reach this half-gone object.
    for (const auto& client : _clients)
        if (client->socket)
            client->socket->disconnect(this);
    // Clients are dropped before the server closes, so none of their sockets' lambdas can reach
    // members while this object is being destroyed.
    _clients.clear();
    const QString path = _server.fullServerName();
    _server.close();
    // Removes the socket file so the path is free for the next listener.
    if (!path.isEmpty())
        QLocalServer::removeServer(path);
}

bool FileManagerServer::listen(const QString& path, QString* error) {
    if (!prepareSocketFolder(QFileInfo(path).path(), error))
        return false;
    // If something answers on the path within 200 ms, listening is refused. If nothing answers,
    // the leftover socket file is taken to be stale and removed before listening.
    QLocalSocket probe;
    probe.connectToServer(path);
    if (probe.waitForConnected(200)) {
        *error = QStringLiteral("otro programa escucha ya en %1").arg(path);
        return false;
    }
    QLocalServer::removeServer(path);
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(path)) {
        *error = _server.errorString();
        return false;
    }
    ::chmod(QFile::encodeName(path).constData(), 0600);
    return true;
}

void FileManagerServer::_accept() {
    // Drains every pending connection, since one signal may stand for several.
    while (QLocalSocket* socket = _server.nextPendingConnection()) {
        const std::optional<uid_t> peer =
            peerOf ? peerOf(socket->socketDescriptor()) : std::nullopt;
        // Rejected sockets are aborted and never get a Client record.
        if (!acceptedPeer(peer, ::getuid())) {
            AppLog::log(QStringLiteral("file-manager: conexión de otro usuario (%1) rechazada")
                            .arg(peer ? QString::number(*peer) : QStringLiteral("desconocido")));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        auto client = std::make_unique<Client>();
        client->socket = socket;
        // The lambdas look the client up by socket each time, because its record may already have
        // been erased.
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (Client* c = _client(socket))
                _read(*c);
        });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
            // The client's record goes on disconnect. The socket itself is deleted later, because
            // this runs inside its own signal.
            std::erase_if(_clients, [socket](const auto& c) { return c->socket == socket; });
            socket->deleteLater();
        });
        _clients.push_back(std::move(client));
    }
}

FileManagerServer::Client* FileManagerServer::_client(QLocalSocket* socket) {
    for (const auto& c : _clients)
        if (c->socket == socket)
            return c.get();
    return nullptr;
}

void FileManagerServer::_read(Client& client) {
    QLocalSocket* socket = client.socket;
    client.buffer.append(socket->readAll());
    qsizetype start = 0;
    for (;;) {
        // Answers each complete line and keeps the unfinished tail. For example, a buffer
        // `A\nB\nC` answers `A` and `B` and keeps `C`.
        const qsizetype end = client.buffer.indexOf('\n', start);
        if (end < 0)
            break;
        const QByteArrayView line(client.buffer.constData() + start, end - start);
        start = end + 1;
        if (line.size() > maxLineBytes) {
            socket->write(errorLine(QStringLiteral("línea demasiado larga")));
            socket->disconnectFromServer();
            return;
        }
        _answer(client, line);
    }
    client.buffer.remove(0, start);
    // A tail that grows past `maxLineBytes` without a newline closes the connection, just as an
    // over-long complete line does.
    if (client.buffer.size() > maxLineBytes) {
        socket->write(errorLine(QStringLiteral("línea demasiado larga")));
        socket->disconnectFromServer();
    }
}

void FileManagerServer::_answer(Client& client, QByteArrayView line) {
    QLocalSocket* socket = client.socket;
    const auto parsed = parseRequest(line);
    if (const QString* error = std::get_if<QString>(&parsed)) {
        socket->write(errorLine(*error));
        return;
    }
    const Request& request = std::get<Request>(parsed);
    const std::optional<QString> rel = _relative(request.path);
    switch (request.verb) {
    case Request::Verb::state: {
        const PathState state = rel ? _state(*rel) : PathState::notSynced;
        // A state query is remembered so that later changes can be pushed. New paths are added
        // only while the client knows fewer than `maxKnownPaths`, but known ones are always
        // updated.
        if (rel && (client.told.contains(*rel) || client.told.size() < maxKnownPaths))
            client.told.insert(*rel, Told{request.path, state});
        socket->write(stateLine(state, request.path));
        return;
    }
    case Request::Verb::subscribe:
        // Subscriptions are keyed by relative path and keep the client's own spelling. A path
        // outside the folder is still answered OK, with nothing recorded.
        if (rel)
            client.subscribed.insert(*rel, request.path);
        socket->write(okLine("SUBSCRIBE " + encodePath(request.path)));
        return;
    case Request::Verb::unsubscribe:
        if (rel)
            client.subscribed.remove(*rel);
        socket->write(okLine("UNSUBSCRIBE " + encodePath(request.path)));
        return;
    case Request::Verb::action:
        if (!rel) {
            socket->write(errorLine(
                QStringLiteral("%1 no está en la carpeta sincronizada").arg(request.path)));
            return;
        }
        // The action runs detached. Its OK or error line is written when it completes, possibly
        // after answers to later requests.
        startDetached(_act(socket, request.action, *rel),
                      QStringLiteral("file-manager: %1").arg(actionName(request.action)));
        return;
    }
}

QCoro::Task<> FileManagerServer::_act(QPointer<QLocalSocket> socket, Action action,
                                      QString relPath) {
    QPointer<FileManagerServer> self(this);
    // With no `onAction` set, every action is answered with this error.
    QString error = QStringLiteral("no disponible");
    if (onAction) {
        auto acting = onAction(action, relPath);
        error = co_await std::move(acting);
    }
    // The server or socket may be gone by the time the action completes. In that case nothing is
    // written.
    if (!self || !socket || socket->state() != QLocalSocket::ConnectedState)
        co_return;
    socket->write(error.isEmpty() ? okLine(actionName(action).toLatin1()) : errorLine(error));
}

std::optional<QString> FileManagerServer::_relative(const QString& clientPath) const {
    const std::optional<QString> root = syncRoot ? syncRoot() : std::nullopt;
    if (!root)
        return std::nullopt;
    return pathInFolder(*root, clientPath);
}

PathState FileManagerServer::_state(const QString& relPath) const {
    return stateOf ? stateOf(relPath) : PathState::notSynced;
}

void FileManagerServer::statesMayHaveChanged(const QString& relPath) {
    // A single path is pushed at once. A pathless call starts the timer only if it is idle, so
    // further calls within `kFlushMs` join the same flush.
    if (!relPath.isEmpty()) {
        // One path: told at once, so that no step of its way goes unheard.
        _tell(&relPath);
        return;
    }
    if (!_flushTimer->isActive())
        _flushTimer->start();
}

void FileManagerServer::_flush() {
    _tell(nullptr);
}

void FileManagerServer::_tell(const QString* only) {
    // The root is checked once per pass. Without one every state is notSynced, which tells
    // subscribers their paths have stopped syncing.
    const bool rooted = syncRoot && syncRoot();
    auto stateNow = [&](const QString& rel) { return rooted ? _state(rel) : PathState::notSynced; };
    for (const auto& c : _clients) {
        Client& client = *c;
        if (!client.socket || client.subscribed.isEmpty())
            continue;
        // Returns the first subscribed folder, in map order, that covers the path.
        const auto subscribedFolder = [&client](const QString& rel) {
            for (auto s = client.subscribed.cbegin(); s != client.subscribed.cend(); ++s)
                if (atOrBelow(rel, s.key()))
                    return s;
            return client.subscribed.cend();
        };
        QByteArray out;
        if (only) {
            const auto folder = subscribedFolder(*only);
            if (folder == client.subscribed.cend())
                continue;
            const PathState now = stateNow(*only);
            auto told = client.told.find(*only);
            // A changed path the client was never told about, but that lies below its
            // subscription, gets an entry using the subscribed folder's spelling. The pushed line
            // then carries a path the client recognises. At the cap it is skipped.
            if (told == client.told.end()) {
                if (client.told.size() >= maxKnownPaths)
                    continue;
                told = client.told.insert(
                    *only, Told{clientPathOf(folder.value(), folder.key(), *only), now});
            } else if (told->state == now) {
                continue;
            }
            told->state = now;
            out = stateLine(now, told->clientPath);
        } else {
            // Every told path below a subscription is checked again, and the changed ones are sent
            // to the client in a single write.
            for (auto it = client.told.begin(); it != client.told.end(); ++it) {
                if (subscribedFolder(it.key()) == client.subscribed.cend())
                    continue;
                const PathState now = stateNow(it.key());
                if (now == it->state)
                    continue;
                it->state = now;
                out.append(stateLine(now, it->clientPath));
            }
        }
        if (!out.isEmpty())
            client.socket->write(out);
    }
}

} // namespace ondrel::fm
