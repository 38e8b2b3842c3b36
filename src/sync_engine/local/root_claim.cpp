/*
 * Decides whether a folder may be synchronised as the root the records belong to, using a marker
 * file at its top and the device number kept in an identity file, and writes both when they are
 * missing. claimRoot reads the marker and the identity before deciding, and writes the marker
 * before the identity. Leftover temporary downloads of earlier runs are removed separately.
 */
#include "sync_engine/local/root_claim.h"

#include "platform/private_files.h"
#include "sync_engine/local/path_rules.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

namespace ondrel::sync {

namespace {

// Whether the directory holds anything at all (hidden entries included).
bool holdsAnything(const QString& dir) {
    return !QDir(dir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                .isEmpty();
}

} // namespace

std::optional<quint64> deviceOf(const QString& dir) {
    struct stat st {};
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0)
        return std::nullopt;
    return quint64(st.st_dev);
}

RootClaim claimRoot(const QString& root, const QString& identityFile, bool hasRecords,
                    const QString& missingMessage, bool write) {
    RootClaim out;
    out.device = deviceOf(root);
    const QString marker = QDir(root).filePath(rootMarkerName());
    const bool hasMarker = QFileInfo(marker).isFile();
    std::optional<quint64> recorded;
    QFile known(identityFile);
    if (known.open(QIODevice::ReadOnly)) {
        bool ok = false;
        // An unreadable or non-numeric identity file leaves `recorded` empty, which counts like
        // records made before the marker existed.
        const quint64 device = known.readAll().trimmed().toULongLong(&ok);
        if (ok)
            recorded = device;
    }
    if (hasRecords) {
        // With a recorded device, the marker and that same device are both needed; without one,
        // the marker or any content at all is enough. An unreadable device fails either way.
        const bool same =
            recorded ? hasMarker && out.device == recorded : hasMarker || holdsAnything(root);
        if (!same || !out.device) {
            out.error = missingMessage;
            return out;
        }
    }
    if (!write) {
        // A dry run writes nothing, so its result carries a device only when the marker is already
        // there.
        if (!hasMarker)
            out.device.reset();
        return out;
    }
    if (!hasMarker) {
        QFile file(marker);
        // NewOnly makes the open fail, rather than overwrite, if a marker appeared after the check
        // above.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
            file.write("Carpeta sincronizada con Ondrel Cloud. No borres este archivo.\n") < 0) {
            out.error =
                QStringLiteral("No se pudo escribir \"%1\": %2").arg(marker, file.errorString());
            return out;
        }
    }
    // The identity file is written only when the device is known and differs from the recorded one
    // or none was recorded, so a root already claimed costs no write.
    if (out.device && recorded != out.device) {
        platform::makePrivateDir(QFileInfo(identityFile).absolutePath());
        QSaveFile file(identityFile);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(QByteArray::number(*out.device) + '\n') < 0 ||
            !platform::commitOwnerOnly(file)) {
            out.error = QStringLiteral("No se pudo escribir \"%1\": %2")
                            .arg(identityFile, file.errorString());
        }
    }
    return out;
}

int removeStaleTemporaries(const QString& root, const QDateTime& runStart) {
    int removed = 0;
    QDirIterator it(root, {QStringLiteral(".ondrel-*.tmp")},
                    QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Files modified since the run began are left alone, as they may be this run's own
        // downloads; symbolic links are skipped too, and a failed removal is just not counted.
        if (info.isSymLink() || info.lastModified().toUTC() >= runStart)
            continue;
        if (QFile::remove(path))
            ++removed;
    }
    return removed;
}

} // namespace ondrel::sync
