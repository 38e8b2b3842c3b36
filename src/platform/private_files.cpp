#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::platform {

bool makePrivateDir(const QString& dir) {
    const QString target = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    // The folders that do not exist yet, the outermost first.
    QStringList missing;
    for (QString at = target; !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).path();
        if (parent == at)
            break;
        at = parent;
    }
    for (const QString& path : missing) {
        if (::mkdir(QFile::encodeName(path).constData(), S_IRWXU) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray encoded = QFile::encodeName(target);
    struct stat st {};
    if (::stat(encoded.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Made by an earlier version with the default permissions.
    const bool shared = (st.st_mode & S_ISVTX) != 0;
    if (st.st_uid == ::geteuid() && !shared && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::chmod(encoded.constData(), st.st_mode & ~mode_t(S_IRWXG | S_IRWXO));
    return true;
}

bool makePrivateFile(const QString& file) {
    if (!makePrivateDir(QFileInfo(file).absolutePath()))
        return false;
    const int fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CREAT | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    const bool narrowed = makeOwnerOnly(fd);
    ::close(fd);
    return narrowed;
}

bool commitOwnerOnly(QSaveFile& file) {
    // QSaveFile gives the file it commits the default mode of new files whatever its
    // temporary file had; the private folder keeps it out of reach meanwhile.
    const QString path = file.fileName();
    return file.commit() && ::chmod(QFile::encodeName(path).constData(), S_IRUSR | S_IWUSR) == 0;
}

bool makeOwnerOnly(int fd) {
    return ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
}

} // namespace ondrel::platform
