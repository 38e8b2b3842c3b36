#pragma once

#include <QString>
#include <QtGlobal>

struct stat;

namespace ondrel::sync {

// What lstat says about a path (symbolic links are not followed).
struct FileStat {
    bool exists = false;
    bool isFile = false;
    bool isDir = false;
    bool isLink = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    qint64 mode = 0;

    // Same file, same content as far as the file system can tell without reading it.
    bool sameVersion(const FileStat& o) const {
        return exists == o.exists && isFile == o.isFile && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs && inode == o.inode && device == o.device;
    }
};
FileStat statPath(const QString& path);
FileStat statOpenFile(int fd); // fstat of an open file; exists is false on error
qint64 wallClockNs();

// The stat record of `st` (of a path that exists).
FileStat fromStat(const struct stat& st);

} // namespace ondrel::sync
