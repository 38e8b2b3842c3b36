#pragma once

// Small helpers for the POSIX calls of the local file work (internal to local/).

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace ondrel::sync {

// Files are read and copied in blocks of this size, through one buffer per thread.
constexpr qsizetype blockSize = 1 << 20;

inline char* blockBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[blockSize]);
    return buffer.get();
}

inline QString systemError(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

inline QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// Ten random lowercase letters and digits, for names of temporary files.
inline QString randomSuffix() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString out;
    for (int i = 0; i < 10; ++i)
        out.append(QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]));
    return out;
}

// Writes everything, going on after interruptions; false with the error in `err` otherwise.
inline bool writeAll(int fd, const char* data, qsizetype size, int* err) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace ondrel::sync
