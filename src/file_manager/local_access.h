#pragma once

// Who may talk to the file-manager socket, where it lives, and which paths it answers for.

#include <QString>

#include <optional>

#include <sys/types.h>

namespace ondrel::fm {

// "$XDG_RUNTIME_DIR/ondrel-cloud/socket"; without a runtime folder,
// "<temporary folder>/ondrel-cloud-<uid>/socket".
QString socketPath();
// Makes the socket's folder private to this user (0700) and checks it is: a real directory
// (no link), owned by this user, open to nobody else. False, with the reason, when it is not
// (somebody else made it first, say).
bool prepareSocketFolder(const QString& dir, QString* error);

// The user id of the process at the other end of a connected Unix socket; nullopt when the
// system cannot say.
std::optional<uid_t> peerUid(qintptr descriptor);
// Only the user running this program may use the socket.
bool acceptedPeer(std::optional<uid_t> peer, uid_t self);

// `clientPath` relative to the sync folder `root` once links and ".." are resolved ("" for
// the root itself); nullopt for a path that is not absolute or lies outside. A path that
// does not exist is resolved through its folder.
std::optional<QString> pathInFolder(const QString& root, const QString& clientPath);

} // namespace ondrel::fm
