/*
 * Changes files only while they still match the FileStat the caller last saw, and creates folders
 * below a root without passing through symbolic links. Each operation works on paths converted by
 * encoded() and returns plain success or failure.
 */
#include "sync_engine/local/file_ops.h"

#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::sync {

bool moveNoClobber(const QString& from, const QString& to, const FileStat& expected) {
    if (!expected.sameVersion(statPath(from)))
        return false;
    const QByteArray a = encoded(from);
    const QByteArray b = encoded(to);
    // link() never replaces an existing `to`; it fails with EEXIST instead. Unlinking `from`
    // afterwards completes the move.
    if (::link(a.constData(), b.constData()) == 0) {
        ::unlink(a.constData());
        return true;
    }
    // link can also fail when nothing is at `to`, for example for a directory. rename is then used
    // only after checking that `to` is still absent.
    if (errno == EEXIST || statPath(to).exists)
        return false;
    return ::rename(a.constData(), b.constData()) == 0;
}

bool removeIfUnchanged(const QString& path, const FileStat& expected) {
    // A record with exists false never allows a delete, even if the path is also absent now.
    if (!expected.exists || !expected.sameVersion(statPath(path)))
        return false;
    return ::unlink(encoded(path).constData()) == 0;
}

bool removeDirIfEmpty(const QString& path) {
    const QByteArray dir = encoded(path);
    if (::rmdir(dir.constData()) == 0)
        return true;
    // POSIX lets rmdir report a non-empty folder with either ENOTEMPTY or EEXIST.
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    const QByteArray finder = encoded(path + QStringLiteral("/.DS_Store"));
    // If other entries remain, the second rmdir fails, but .DS_Store has already been deleted.
    if (::unlink(finder.constData()) != 0)
        return false;
    return ::rmdir(dir.constData()) == 0;
}

bool makeDirBelow(const QString& root, const QString& rel, QString* error) {
    if (leavesRoot(rel)) {
        if (error)
            *error = QStringLiteral("\"%1\" queda fuera de la carpeta de sincronización").arg(rel);
        return false;
    }
    QString path = root;
    qsizetype start = 0;
    // Empty segments are skipped. For example, rel "a//b/" yields root/a, then root/a/b.
    while (start < rel.size()) {
        qsizetype end = rel.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = rel.size();
        const QString segment = rel.mid(start, end - start);
        start = end + 1;
        if (segment.isEmpty())
            continue;
        path += QLatin1Char('/') + segment;
        const FileStat st = statPath(path);
        // statPath uses lstat, so a symbolic link to a folder has isDir false and is refused here.
        if (st.exists) {
            if (st.isDir)
                continue;
            if (error)
                *error = QStringLiteral("\"%1\" existe y no es una carpeta").arg(path);
            return false;
        }
        // EEXIST means something appeared since the stat. The re-stat below accepts it only if it
        // is a real folder.
        if (::mkdir(encoded(path).constData(), 0777) != 0 && errno != EEXIST) {
            if (error)
                *error = QStringLiteral("No se pudo crear la carpeta \"%1\": %2")
                             .arg(path, systemError(errno));
            return false;
        }
        if (!statPath(path).isDir) {
            if (error)
                *error = QStringLiteral("\"%1\" existe y no es una carpeta").arg(path);
            return false;
        }
    }
    return true;
}

} // namespace ondrel::sync
