/*
 * Refuses a sync root that is the file system root or the home folder, or that contains or lies
 * inside the places where the program keeps its data. Paths are compared after resolving links,
 * including for folders not yet created, so a link to the home folder counts as the home folder.
 * programStateFolders gathers the standard data, configuration and cache folders, plus the
 * settings and log folders, to pass in as `stateFolders`.
 */
#include "sync_engine/local/root_rules.h"

#include "logger.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace ondrel::sync {

namespace {

// The path with links resolved as far as the folders exist, so that a link to the home
// folder is the home folder; "/" stays "/".
QString resolved(const QString& path) {
    QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString tail;
    QString head = absolute;
    // Walks up to the deepest existing ancestor, keeping the missing part in `tail`: for
    // "/home/u/new/dir" with only "/home/u" existing, head becomes "/home/u" and tail "/new/dir".
    while (!head.isEmpty() && !QFileInfo::exists(head)) {
        const qsizetype slash = head.lastIndexOf(QLatin1Char('/'));
        tail = head.mid(slash) + tail;
        head = slash <= 0 ? QString() : head.left(slash);
    }
    // canonicalFilePath resolves the links of the existing part; when it gives nothing, the
    // unresolved head is used as it is.
    const QString canonical = head.isEmpty() ? QString() : QFileInfo(head).canonicalFilePath();
    return QDir::cleanPath((canonical.isEmpty() ? head : canonical) + tail);
}

bool within(const QString& path, const QString& folder) {
    if (path == folder)
        return true;
    // The added "/" keeps "/data/ab" from counting as within "/data/a".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path.startsWith(prefix);
}

} // namespace

QStringList programStateFolders() {
    QStringList out;
    for (const auto location : {QStandardPaths::AppDataLocation, QStandardPaths::AppConfigLocation,
                                QStandardPaths::CacheLocation}) {
        const QString folder = QStandardPaths::writableLocation(location);
        if (!folder.isEmpty())
            out.append(folder);
    }
    // The preferences file lies beside the application's own configuration folder.
    const QString settings = QFileInfo(QSettings().fileName()).absolutePath();
    if (!settings.isEmpty())
        out.append(settings);
    if (const QString log = AppLog::file(); !log.isEmpty())
        out.append(QFileInfo(log).absolutePath());
    return out;
}

std::optional<QString> forbiddenRootReason(const QString& root, const QStringList& stateFolders,
                                           const QStringList& ownFiles) {
    const QString r = resolved(root);
    // Since resolved turns a link to "/" into "/", such a link is refused here too.
    if (r == QLatin1String("/"))
        return QStringLiteral("es la raíz del sistema de archivos");
    const QString home = QDir::homePath();
    if (!home.isEmpty() && r == resolved(home))
        return QStringLiteral("es la carpeta personal");
    for (const QString& folder : stateFolders) {
        const QString f = resolved(folder);
        // Both directions are checked: the root may neither contain a state folder nor lie within
        // one.
        if (within(f, r))
            return QStringLiteral("contiene la carpeta \"%1\", donde el programa guarda sus datos")
                .arg(folder);
        if (within(r, f))
            return QStringLiteral("está dentro de \"%1\", donde el programa guarda sus datos")
                .arg(folder);
    }
    for (const QString& file : ownFiles) {
        // Own files are checked in one direction only: they count when they lie inside the root.
        if (within(resolved(file), r))
            return QStringLiteral("contiene \"%1\", donde el programa guarda sus datos").arg(file);
    }
    return std::nullopt;
}

QString forbiddenRootMessage(const QString& root, const QString& reason) {
    return QStringLiteral("No se puede sincronizar la carpeta \"%1\": %2. Elige otra carpeta.")
        .arg(root, reason);
}

} // namespace ondrel::sync
