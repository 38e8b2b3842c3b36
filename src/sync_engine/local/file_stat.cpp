/*
 * Converts POSIX stat records into FileStat, with all times as nanoseconds since the epoch.
 * statPath uses lstat and statOpenFile uses fstat. On failure, both return a default FileStat
 * whose `exists` is false.
 */
#include "sync_engine/local/file_stat.h"

#include "sync_engine/local/posix_io.h"

#include <ctime>
#include <sys/stat.h>

namespace ondrel::sync {

namespace {

qint64 toNs(const struct timespec& t) {
    // For example, 2 s and 5 ns give 2000000005.
    return qint64(t.tv_sec) * 1000000000LL + qint64(t.tv_nsec);
}

} // namespace

FileStat fromStat(const struct stat& st) {
    FileStat out;
    out.exists = true;
    out.isFile = S_ISREG(st.st_mode);
    out.isDir = S_ISDIR(st.st_mode);
    out.isLink = S_ISLNK(st.st_mode);
    out.size = qint64(st.st_size);
#ifdef __APPLE__
    // macOS names the timespec fields st_mtimespec and st_ctimespec.
    out.mtimeNs = toNs(st.st_mtimespec);
    out.ctimeNs = toNs(st.st_ctimespec);
#else
    out.mtimeNs = toNs(st.st_mtim);
    out.ctimeNs = toNs(st.st_ctim);
#endif
    out.inode = quint64(st.st_ino);
    out.device = quint64(st.st_dev);
    out.mode = qint64(st.st_mode);
    return out;
}

FileStat statPath(const QString& path) {
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) != 0)
        return {};
    return fromStat(st);
}

FileStat statOpenFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    return fromStat(st);
}

qint64 wallClockNs() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return toNs(t);
}

} // namespace ondrel::sync
