/*
 * Decides where the file-manager socket lives, readies its folder, finds out which user is at the
 * other end of a connection, and maps a client's path into the sync folder. socketPath gives the
 * location and prepareSocketFolder makes its folder private. peerUid and acceptedPeer together
 * decide whether a connection is let in, with an unknown peer refused. pathInFolder compares
 * canonical paths, so a link or ".." cannot reach outside the root.
 */
#include "file_manager/local_access.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::fm {

QString socketPath() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // The runtime folder is used only when it is set, absolute and existing; otherwise the user id
    // in the folder name keeps users apart, so uid 1000 gets a folder whose name ends in "-1000".
    if (!runtime.isEmpty() && QFileInfo(runtime).isAbsolute() && QDir(runtime).exists())
        return QDir(runtime).filePath(QStringLiteral("ondrel-cloud/socket"));
    return QDir(QDir::tempPath())
        .filePath(QStringLiteral("ondrel-cloud-%1/socket").arg(::getuid()));
}

bool prepareSocketFolder(const QString& dir, QString* error) {
    const QByteArray native = QFile::encodeName(dir);
    // EEXIST is accepted because the folder may already exist from an earlier run or from someone
    // else; the checks below decide whether it may be used.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {};
    // lstat rather than stat: a symbolic link at `dir` is seen as a link and refused by the
    // directory check instead of being followed.
    if (::lstat(native.constData(), &st) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("no es una carpeta");
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = QStringLiteral("la carpeta es de otro usuario");
        return false;
    }
    // chmod runs only when group or other bits are set: 0755 has 055 in those bits and becomes
    // 0700, while 0700 skips the call.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    return true;
}

std::optional<uid_t> peerUid(qintptr descriptor) {
    struct ucred credentials {};
    // The size is checked after the call as well, so a shorter answer counts as an unknown peer.
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool acceptedPeer(std::optional<uid_t> peer, uid_t self) {
    return peer && *peer == self;
}

std::optional<QString> pathInFolder(const QString& root, const QString& clientPath) {
    if (!QFileInfo(clientPath).isAbsolute())
        return std::nullopt;
    const QString realRoot = QFileInfo(root).canonicalFilePath();
    if (realRoot.isEmpty())
        return std::nullopt;
    // The system resolves links first and ".." after them, as the kernel walks the path.
    QString real = QFileInfo(clientPath).canonicalFilePath();
    // An empty canonical path means the path does not exist, so its parent folder is resolved
    // instead and the last name appended; that parent must exist, and "." or ".." as the last name
    // is refused because appended literally it would skip resolution.
    if (real.isEmpty()) {
        const QFileInfo info(clientPath);
        const QString name = info.fileName();
        const QString folder = QFileInfo(info.path()).canonicalFilePath();
        if (folder.isEmpty() || name.isEmpty() || name == QLatin1String(".") ||
            name == QLatin1String(".."))
            return std::nullopt;
        real = folder + QLatin1Char('/') + name;
    }
    if (real == realRoot)
        return QString();
    // The trailing slash keeps a sibling such as "/d/Sync2/x" from passing as inside "/d/Sync"; a
    // root of "/" already ends in one. Root "/d/Sync" and real "/d/Sync/a/b" give "a/b".
    const QString prefix =
        realRoot.endsWith(QLatin1Char('/')) ? realRoot : realRoot + QLatin1Char('/');
    if (!real.startsWith(prefix))
        return std::nullopt;
    return real.mid(prefix.size());
}

} // namespace ondrel::fm
