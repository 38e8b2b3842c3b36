#include "sync_engine/local/path_rules.h"

#include <QDir>

namespace ondrel::sync {

std::optional<QString> unusableNameReason(const QString& name) {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("el nombre no es válido en este equipo");
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QDir::separator() ||
            c == QChar(0))
            return QStringLiteral("el nombre no es válido en este equipo");
    }
    if (name.toUtf8().size() > maxNameBytes)
        return QStringLiteral("el nombre es demasiado largo para este equipo (más de %1 bytes)")
            .arg(maxNameBytes);
    return std::nullopt;
}

bool isSafeSegment(const QString& name) {
    return !unusableNameReason(name).has_value();
}

std::optional<QString> unusablePathReason(const QString& rel) {
    qsizetype start = 0;
    while (start <= rel.size()) {
        qsizetype end = rel.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = rel.size();
        const QString segment = rel.mid(start, end - start);
        if (auto reason = unusableNameReason(segment))
            return reason;
        if (start == 0 &&
            (segment == rootMarkerName() || (segment.startsWith(QLatin1String(".ondrel-")) &&
                                             segment.endsWith(QLatin1String(".tmp")))))
            return QStringLiteral("el nombre está reservado para el programa");
        start = end + 1;
    }
    return std::nullopt;
}

bool isSafeRelativePath(const QString& rel) {
    if (rel.isEmpty())
        return false;
    qsizetype start = 0;
    while (start <= rel.size()) {
        qsizetype end = rel.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = rel.size();
        if (!isSafeSegment(rel.mid(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

bool isIgnoredName(const QString& name) {
    return name == QLatin1String(".DS_Store") || lockedDocumentName(name).has_value() ||
           name.endsWith(QLatin1String(".tmp"));
}

std::optional<QString> lockedDocumentName(const QString& name) {
    if (name.startsWith(QLatin1String("~$")))
        return name.mid(2);
    // LibreOffice and OpenOffice: ".~lock.informe.odt#".
    const QLatin1String prefix(".~lock.");
    if (name.size() > prefix.size() + 1 && name.startsWith(prefix) && name.endsWith(u'#'))
        return name.mid(prefix.size(), name.size() - prefix.size() - 1);
    return std::nullopt;
}

QString lastSegment(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? rel : rel.mid(slash + 1);
}

QString parentPath(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : rel.left(slash);
}

QString joinPath(const QString& parent, const QString& name) {
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

bool isBelow(const QString& rel, const QString& folder) {
    return rel.size() > folder.size() + 1 && rel.startsWith(folder) &&
           rel.at(folder.size()) == QLatin1Char('/');
}

namespace {

// The name of `rel` with `mark` between its base and its extension. A name may hold 255
// bytes: a long one gives up the end of its base, never the mark or the extension (nor
// half a character).
QString markedPath(const QString& rel, const QString& mark) {
    const QString name = lastSegment(rel);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    constexpr qsizetype maxNameBytes = 255;
    QString shortBase = base;
    const qsizetype fixed = (mark + extension).toUtf8().size();
    while (!shortBase.isEmpty() && shortBase.toUtf8().size() + fixed > maxNameBytes) {
        shortBase.chop(1);
        if (!shortBase.isEmpty() && shortBase.back().isHighSurrogate())
            shortBase.chop(1);
    }
    return joinPath(parentPath(rel), shortBase + mark + extension);
}

} // namespace

QString conflictCopyPath(const QString& rel, int n) {
    return markedPath(rel, n > 1 ? QStringLiteral(" (conflicted copy %1)").arg(n)
                                 : QStringLiteral(" (conflicted copy)"));
}

QString numberedPath(const QString& rel, int n) {
    return markedPath(rel, QStringLiteral(" (%1)").arg(n));
}

} // namespace ondrel::sync
