/*
 * Describes each action a dry run would take, as a Spanish sentence or as a JSON object, and
 * counts the actions by kind for a closing summary. Kinds that come in pairs, here and on the
 * server, share one wording and differ only by where(). PlanTally needs one add per action, then
 * summary at the end.
 */
#include "planned_printer.h"

#include "sync_engine/local/path_rules.h"

#include <QStringList>

namespace ondrel::cli {

using Kind = sync::PlannedAction::Kind;

namespace {

// "aquí" or "en el servidor".
QString where(const sync::PlannedAction& action) {
    return action.onServer() ? QStringLiteral("en el servidor") : QStringLiteral("aquí");
}

// "1 subida", "2 subidas".
QString count(int n, const QString& one, const QString& many) {
    // Only 1 takes the singular: 1 gives "1 subida", while 0 and 2 give "0 subidas" and "2
    // subidas".
    return QStringLiteral("%1 %2").arg(n).arg(n == 1 ? one : many);
}

} // namespace

QString plannedLine(const sync::PlannedAction& action) {
    const QString& path = action.path;
    const QString& other = action.otherPath;
    switch (action.kind) {
    case Kind::upload:
        return QStringLiteral("Se subiría \"%1\" (%2)")
            .arg(path, action.newFile ? QStringLiteral("nuevo") : QStringLiteral("nueva versión"));
    case Kind::download:
        return QStringLiteral("Se descargaría \"%1\" (%2)")
            .arg(path, action.newFile ? QStringLiteral("nuevo") : QStringLiteral("cambiado"));
    case Kind::renameHere:
    case Kind::renameOnServer: {
        // Comparing parent paths picks the verb. "a/x.txt" to "a/y.txt" is renamed, and "a/x.txt"
        // to "b/x.txt" is moved. "la carpeta " carries its own trailing space, so an empty value
        // leaves no double space.
        const bool sameFolder = sync::parentPath(path) == sync::parentPath(other);
        return QStringLiteral("Se %1 %2 %3\"%4\" a \"%5\"")
            .arg(sameFolder ? QStringLiteral("renombraría") : QStringLiteral("movería"),
                 where(action), action.folder ? QStringLiteral("la carpeta ") : QString(), path,
                 other);
    }
    case Kind::deleteHere:
    case Kind::deleteOnServer:
        return QStringLiteral("Se borraría %1 %2\"%3\"")
            .arg(where(action), action.folder ? QStringLiteral("la carpeta ") : QString(), path);
    case Kind::createFolderHere:
    case Kind::createFolderOnServer:
        return QStringLiteral("Se crearía %1 la carpeta \"%2\"").arg(where(action), path);
    case Kind::conflictCopy:
        return QStringLiteral("Conflicto en \"%1\": se guardaría una copia como \"%2\"")
            .arg(path, other);
    }
    // Reached only for a kind value outside the listed enumerators, and then gives an empty
    // string.
    return {};
}

json::bj::object plannedJson(const sync::PlannedAction& action, const QDateTime& time) {
    json::bj::object o;
    // With the offset from UTC, as the other lines.
    o["time"] =
        json::toJson(time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs));
    o["action"] = json::toJson(action.actionName());
    o["path"] = json::toJson(action.path);
    if (!action.otherPath.isEmpty())
        o["other_path"] = json::toJson(action.otherPath);
    // Always true, which marks the object as a planned action rather than a done one.
    o["planned"] = true;
    o["side"] =
        json::toJson(action.onServer() ? QStringLiteral("server") : QStringLiteral("local"));
    // "new" appears only for uploads and downloads. "folder" below is either true or absent, never
    // false.
    if (action.kind == Kind::upload || action.kind == Kind::download)
        o["new"] = action.newFile;
    if (action.folder || action.kind == Kind::createFolderHere ||
        action.kind == Kind::createFolderOnServer)
        o["folder"] = true;
    return o;
}

// Each kind increments one counter, and the here and on-server variants of a kind share it.
void PlanTally::add(const sync::PlannedAction& action) {
    switch (action.kind) {
    case Kind::upload:
        ++_uploads;
        break;
    case Kind::download:
        ++_downloads;
        break;
    case Kind::renameHere:
    case Kind::renameOnServer:
        ++_renames;
        break;
    case Kind::deleteHere:
    case Kind::deleteOnServer:
        ++_deletions;
        break;
    case Kind::createFolderHere:
    case Kind::createFolderOnServer:
        ++_folders;
        break;
    case Kind::conflictCopy:
        ++_conflicts;
        break;
    }
}

QString PlanTally::summary() const {
    // All six counts are always listed, zeros included. Example: "Simulación: 1 subida, 0
    // descargas, …, 0 conflictos; no se ha cambiado nada."
    const QStringList parts{
        count(_uploads, QStringLiteral("subida"), QStringLiteral("subidas")),
        count(_downloads, QStringLiteral("descarga"), QStringLiteral("descargas")),
        count(_renames, QStringLiteral("renombrado o movido"),
              QStringLiteral("renombrados o movidos")),
        count(_deletions, QStringLiteral("borrado"), QStringLiteral("borrados")),
        count(_folders, QStringLiteral("carpeta creada"), QStringLiteral("carpetas creadas")),
        count(_conflicts, QStringLiteral("conflicto"), QStringLiteral("conflictos")),
    };
    return QStringLiteral("Simulación: %1; no se ha cambiado nada.")
        .arg(parts.join(QStringLiteral(", ")));
}

} // namespace ondrel::cli
