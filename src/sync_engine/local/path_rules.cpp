/*
 * Checks names and relative paths before the engine uses them below the sync root, and builds and
 * splits such paths. unusableNameReason is the rule for one segment. firstSegmentReason applies it
 * to each segment of a path, and unusablePathReason also refuses the engine's reserved names at
 * the top. markedPath fits a conflict or numbering mark into a name within the byte limit of a
 * volume.
 */
#include "sync_engine/local/path_rules.h"

#include <QDir>

namespace ondrel::sync {

std::optional<QString> unusableNameReason(const QString& name) {
    // Every rejected name gets one text for the person. The empty case also covers the empty
    // segments that "a//b" or a trailing "/" produce when a path is checked segment by segment.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("el nombre no es válido en este equipo");
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QDir::separator() ||
            c == QChar(0))
            return QStringLiteral("el nombre no es válido en este equipo");
    }
    // The limit counts UTF-8 bytes, not characters: a name of 128 letters "é", two bytes each, is
    // 256 bytes and is refused.
    if (name.toUtf8().size() > maxNameBytes)
        return QStringLiteral("el nombre es demasiado largo para este equipo (más de %1 bytes)")
            .arg(maxNameBytes);
    return std::nullopt;
}

bool isSafeSegment(const QString& name) {
    return !unusableNameReason(name).has_value();
}

bool isReservedTopName(const QString& name) {
    // The check looks at the name alone; firstSegmentReason applies it only to the first segment,
    // the one at the top of the root.
    return name == rootMarkerName() ||
           (name.startsWith(QLatin1String(".ondrel-")) && name.endsWith(QLatin1String(".tmp")));
}

QString reservedNameText() {
    return QStringLiteral("el nombre está reservado para el programa");
}

namespace {

// The first reason a segment of `rel` gives; `reserved` also refuses the engine's own names
// at the top.
std::optional<QString> firstSegmentReason(const QString& rel, bool reserved) {
    qsizetype start = 0;
    // The "<=" gives one more pass after the last "/", so "a/" ends with an empty segment and is
    // refused, and an empty path yields a single empty segment.
    while (start <= rel.size()) {
        qsizetype end = rel.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = rel.size();
        const QString segment = rel.mid(start, end - start);
        if (auto reason = unusableNameReason(segment))
            return reason;
        if (reserved && start == 0 && isReservedTopName(segment))
            return reservedNameText();
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<QString> unusablePathReason(const QString& rel) {
    return firstSegmentReason(rel, true);
}

bool isSafeRelativePath(const QString& rel) {
    return !rel.isEmpty() && !firstSegmentReason(rel, false);
}

bool leavesRoot(const QString& rel) {
    // Here empty segments are let pass, so "a//b" does not count as leaving the root; only
    // segments that climb, or carry NUL or this system's separator, count.
    for (const QStringView segment : QStringView(rel).split(QLatin1Char('/'))) {
        if (segment == QLatin1String("..") || segment == QLatin1String(".") ||
            segment.contains(QChar(0)) || segment.contains(QDir::separator()))
            return true;
    }
    // A leading "/" splits off an empty first segment, which the loop lets pass, so it is tested
    // here.
    return rel.startsWith(QLatin1Char('/'));
}

bool isIgnoredName(const QString& name) {
    // Any ".tmp" name is ignored, which includes the engine's own ".ondrel-….tmp" downloads under
    // way.
    return name == QLatin1String(".DS_Store") || lockedDocumentName(name).has_value() ||
           name.endsWith(QLatin1String(".tmp"));
}

std::optional<QString> lockedDocumentName(const QString& name) {
    if (name.startsWith(QLatin1String("~$")))
        return name.mid(2);
    // LibreOffice and OpenOffice: ".~lock.informe.odt#".
    const QLatin1String prefix(".~lock.");
    // The size test needs at least one character between the prefix and "#": ".~lock.#" (8
    // characters) is not taken for a lock file, while ".~lock.x#" (9) stands for "x".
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
    // A path without "/" lies at the top, so its parent is the empty path, which joinPath takes as
    // the root.
    return slash < 0 ? QString() : rel.left(slash);
}

QString joinPath(const QString& parent, const QString& name) {
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

bool isBelow(const QString& rel, const QString& folder) {
    // The "/" test keeps "ab" from counting as below "a", and the size test keeps a folder from
    // counting as below itself or as "a/".
    return rel.size() > folder.size() + 1 && rel.startsWith(folder) &&
           rel.at(folder.size()) == QLatin1Char('/');
}

namespace {

// The name of `rel` with `mark` between its base and its extension. A name may hold 255
// bytes: a long one gives up the end of its base, never the mark or the extension (nor
// half a character).
QString markedPath(const QString& rel, const QString& mark) {
    const QString name = lastSegment(rel);
    // With dot > 0, a name starting with a dot, such as ".profile", stays whole as the base, so
    // the mark goes after it.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    QString base = dot > 0 ? name.left(dot) : name;
    QString extension = dot > 0 ? name.mid(dot) : QString();
    const qsizetype markBytes = mark.toUtf8().size();
    // Whichever part is longer gives up its end first ("2024.03 informe…" has its long part
    // after the dot); the extension keeps its dot and at least one character.
    const auto chopOne = [](QString& text) {
        text.chop(1);
        // Chopping a low surrogate leaves its high surrogate last; removing that too keeps a
        // character outside the BMP from being cut in half.
        if (!text.isEmpty() && text.back().isHighSurrogate())
            text.chop(1);
    };
    while (base.toUtf8().size() + markBytes + extension.toUtf8().size() > maxNameBytes) {
        // Each pass removes one character: from the extension while it has more bytes than the
        // base and more than a dot and one character, otherwise from the base, and from the
        // extension again once the base is empty; the break stops at a bare mark plus two
        // characters.
        if (extension.size() > 2 && extension.toUtf8().size() > base.toUtf8().size())
            chopOne(extension);
        else if (!base.isEmpty())
            chopOne(base);
        else if (extension.size() > 2)
            chopOne(extension);
        else
            break;
    }
    return joinPath(parentPath(rel), base + mark + extension);
}

} // namespace

QString conflictCopyPath(const QString& rel, int n) {
    // The first copy has no number; n = 3 gives "Informe (conflicted copy 3).docx".
    return markedPath(rel, n > 1 ? QStringLiteral(" (conflicted copy %1)").arg(n)
                                 : QStringLiteral(" (conflicted copy)"));
}

QString numberedPath(const QString& rel, int n) {
    return markedPath(rel, QStringLiteral(" (%1)").arg(n));
}

} // namespace ondrel::sync
