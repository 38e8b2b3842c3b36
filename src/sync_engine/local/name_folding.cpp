/*
 * Computes the key under which a volume compares names, and finds out how a folder's volume
 * compares names by creating a probe file there and looking for it under other spellings of its
 * name.
 */
#include "sync_engine/local/name_folding.h"

#include "sync_engine/local/file_stat.h"
#include "sync_engine/local/posix_io.h"

#include <fcntl.h>
#include <unistd.h>

namespace ondrel::sync {

QString NameFolding::key(const QString& name) const {
    const QString composed =
        normalizationInsensitive ? name.normalized(QString::NormalizationForm_C) : name;
    return caseInsensitive ? composed.toCaseFolded() : composed;
}

NameFolding probeNameFolding(const QString& dir) {
    NameFolding out;
    // Small letters and a composed "é"; the push ignores the name and a start after a crash
    // removes it.
    const QString name =
        QStringLiteral(".ondrel-probe-") + randomSuffix() + QStringLiteral("-\u00e9.tmp");
    const QString path = dir + QLatin1Char('/') + name;
    const int fd = ::open(encoded(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return out;
    ::close(fd);
    // Each lookup finds the probe only when the volume takes the other spelling for the same name.
    // Capitals test case alone, while the decomposed form splits "é" into "e" and a combining
    // accent and so tests normalisation alone.
    out.caseInsensitive = statPath(dir + QLatin1Char('/') + name.toUpper()).exists;
    out.normalizationInsensitive =
        statPath(dir + QLatin1Char('/') + name.normalized(QString::NormalizationForm_D)).exists;
    ::unlink(encoded(path).constData());
    return out;
}

} // namespace ondrel::sync
