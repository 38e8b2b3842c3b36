#pragma once

// The line protocol of the file-manager socket (docs/file-manager-socket.md): one request
// per line, one answer per line, paths percent-encoded so that any file name travels on one
// line. Pure functions: no socket, no engine.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <variant>

namespace ondrel::fm {

// What a file manager shows for a path.
enum class PathState {
    notSynced,     // outside the sync folder, or nothing syncs now
    synced,        // as the server has it
    syncing,       // moving now
    pendingUpload, // changed here, not sent yet
    error,         // cannot be synced (see the sync screen)
    ignored,       // never synced (office lock files, temporary files)
    lockedByOther, // another user holds the edit lock
    lockedByMe,    // this user holds the edit lock
    readOnly,      // in a folder where the user may neither change nor add files
};
QString stateName(PathState state); // "synced", "pending-upload", …

enum class Action { copyLink, share, lock, unlock, show, activity };
QString actionName(Action action); // "copy-link", …
std::optional<Action> actionFromName(QByteArrayView name);

// Every byte but the unreserved ones of RFC 3986 and "/" becomes %XX.
QByteArray encodePath(const QString& path);
// The path back: nullopt for a bad escape, bytes that are not UTF-8, an empty path, a NUL or
// a raw space or control character.
std::optional<QString> decodePath(QByteArrayView encoded);

struct Request {
    enum class Verb { state, subscribe, unsubscribe, action };
    Verb verb = Verb::state;
    Action action = Action::show; // for Verb::action
    QString path;
};
// One line without its "\n" (a trailing "\r" is allowed): the request, or the text of the
// error answer.
std::variant<Request, QString> parseRequest(QByteArrayView line);

// Lines the server writes, "\n" included.
QByteArray stateLine(PathState state, const QString& path);
QByteArray okLine(QByteArrayView what = {});
QByteArray errorLine(const QString& text);

// A longer request line is answered with an error and the connection closed.
inline constexpr qsizetype maxLineBytes = 16384;

} // namespace ondrel::fm
