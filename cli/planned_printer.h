#pragma once

// What a dry run (--dry-run) prints: one line per action a pass would carry out, in words
// for the person or as a --log-json object, and a closing line with the counts.

#include "api/json.h"
#include "sync_engine/planned_actions.h"

#include <QDateTime>
#include <QString>

namespace ondrel::cli {

// "Se subiría \"a/b.txt\" (nuevo)", "Se borraría en el servidor \"x\"", …
QString plannedLine(const sync::PlannedAction& action);

// The --log-json object: the action's name as a real run reports it ("uploaded",
// "renamed", …; "created_folder" for a folder), "planned": true, where it would happen
// ("side": "local" or "server"), "new" for uploads and downloads, "folder" for folders.
json::bj::object plannedJson(const sync::PlannedAction& action, const QDateTime& time);

// The counts of a dry run.
class PlanTally {
public:
    void add(const sync::PlannedAction& action);
    // "Simulación: 2 subidas, 1 descarga, …; no se ha cambiado nada."
    QString summary() const;

private:
    int _uploads = 0;
    int _downloads = 0;
    int _renames = 0;
    int _deletions = 0;
    int _folders = 0;
    int _conflicts = 0;
};

} // namespace ondrel::cli
