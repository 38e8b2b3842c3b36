#include "sync_engine/local/folder_lock.h"

#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ondrel {

FolderLock::FolderLock(QString lockFile) : _file(std::move(lockFile)) {}

FolderLock::~FolderLock() {
    unlock();
}

QString FolderLock::lockFileFor(const QString& manifestFile) {
    return manifestFile + QStringLiteral(".lock");
}

QString FolderLock::busyMessage() {
    return QStringLiteral("La carpeta ya se está sincronizando en otro proceso");
}

bool FolderLock::tryLock(bool* busy, QString* error) {
    if (busy)
        *busy = false;
    if (_fd >= 0)
        return true;
    platform::makePrivateDir(QFileInfo(_file).absolutePath());
    const QByteArray path = QFile::encodeName(_file);
    // Close-on-exec: a child process (an opener, lsof) must not keep the lock alive.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error)
            *error = QStringLiteral("No se pudo abrir \"%1\": %2")
                         .arg(_file, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    platform::makeOwnerOnly(fd); // a lock file an earlier version made readable by others
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            if (busy)
                *busy = true;
            if (error)
                *error = busyMessage();
        } else if (error) {
            *error = QStringLiteral("No se pudo bloquear \"%1\": %2")
                         .arg(_file, QString::fromLocal8Bit(std::strerror(code)));
        }
        return false;
    }
    _fd = fd;
    return true;
}

void FolderLock::unlock() {
    if (_fd < 0)
        return;
    // Closing the only descriptor of the open file releases the lock. The file stays: removing
    // it here would let a process that opened it a moment ago lock a file nobody else sees.
    ::close(_fd);
    _fd = -1;
}

} // namespace ondrel
