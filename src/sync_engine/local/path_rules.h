#pragma once

#include <QString>

#include <optional>

namespace ondrel::sync {

// Relative paths: segments joined by "/", no leading or trailing "/".
// A name from the server is used as a segment only when it cannot leave its folder and a
// volume can hold it (at most `maxNameBytes` bytes of UTF-8, the limit of common volumes).
bool isSafeSegment(const QString& name);
inline constexpr qsizetype maxNameBytes = 255;
// Why a name cannot be a segment here, in words for the person; nullopt when it can.
std::optional<QString> unusableNameReason(const QString& name);
// Why a path of the server cannot be kept at that place of the sync folder: a segment that
// cannot be one, or a name the engine keeps for itself at the top (its marker, its files
// under way). nullopt when it can.
std::optional<QString> unusablePathReason(const QString& rel);
bool isSafeRelativePath(const QString& rel);
// The engine's own names at the top of the root: its marker, its downloads under way.
bool isReservedTopName(const QString& name);
QString reservedNameText();
// Whether `rel` could name a place outside the root it is taken below: a segment "." or
// "..", a leading "/", a separator of this system or a NUL inside a segment. The engine
// refuses to act on such a path, whatever its origin.
bool leavesRoot(const QString& rel);
// Files the push never uploads: ".DS_Store", office lock files ("~$…", ".~lock.…#"),
// "….tmp".
bool isIgnoredName(const QString& name);
// The document an office application's lock file stands for: "~$name" or ".~lock.name#";
// nullopt for any other name.
std::optional<QString> lockedDocumentName(const QString& name);
// The hidden file at the top of the root folder that marks it as the synchronised one;
// never uploaded, never fetched.
inline QString rootMarkerName() {
    return QStringLiteral(".ondrel-root");
}
QString lastSegment(const QString& rel);
QString parentPath(const QString& rel);
QString joinPath(const QString& parent, const QString& name);
bool isBelow(const QString& rel, const QString& folder); // strictly inside `folder`
// "Informe.docx" -> "Informe (conflicted copy).docx"; n > 1 adds the number:
// "Informe (conflicted copy 2).docx".
QString conflictCopyPath(const QString& rel, int n = 1);
// "Informe.docx" -> "Informe (2).docx" (n = 2).
QString numberedPath(const QString& rel, int n);

} // namespace ondrel::sync
