/*
 * Normalises server addresses, forms the account key, and names a folder's manifest file by
 * hashing its absolute, cleaned path together with that key.
 */
#include "session/account.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace ondrel {

QString normaliseServerUrl(QString text) {
    text = text.trimmed();
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QString Account::key() const {
    return QStringLiteral("%1#%2").arg(serverUrl).arg(userId);
}

QString Account::manifestPath(const QString& rootFolder, const QString& supportDir) const {
    return manifestPathFor(rootFolder, key(), supportDir);
}

QString manifestPathFor(const QString& rootFolder, const QString& accountKey,
                        const QString& supportDir) {
    const QString dir = supportDir.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                            : supportDir;
    // Cleaning the absolute path makes different spellings of one folder hash alike.
    const QString root = QDir::cleanPath(QFileInfo(rootFolder).absoluteFilePath());
    QByteArray key = root.toUtf8();
    // An empty account key leaves the hash on the path alone.
    if (!accountKey.isEmpty())
        key += '\n' + accountKey.toUtf8();
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex();
    // Only the first 32 hex digits of the SHA-256 digest name the file.
    return QDir(dir).filePath(
        QStringLiteral("manifest-%1.json").arg(QString::fromLatin1(digest.left(32))));
}

} // namespace ondrel
