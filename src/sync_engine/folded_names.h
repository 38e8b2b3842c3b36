#pragma once

// Server names on a volume that takes two names for one (names that differ only in case or
// in Unicode normalisation). Two such server files of one folder would be one file here: the
// second is kept under a numbered name and recorded with its server name, so that each
// local file stays tied to its own server file. A name that a file took here in another case
// is the same file, never a deletion.

#include "sync_engine/local/local_walk.h"
#include "sync_engine/sync_context.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace ondrel::sync {

// Where the server file `uuid`, whose server path is `relPath`, is kept here: its server
// path, unless the volume takes that name for another file of the folder; then the first
// numbered name ("Informe (2).docx") that stands for nothing else. A file kept so before
// stays where it is.
QCoro::Task<QString> placeFor(std::shared_ptr<SyncContext> context, QString relPath, QString uuid);

// Recorded files the walk did not find under their recorded name but under another that the
// volume takes for it (a program that saved "informe.docx" over "Informe.docx"): the record
// follows the name on disk and keeps the server name, so the file is neither uploaded as a
// new one nor deleted on the server.
void adoptFoldedNames(SyncContext& context, const ScanResult& scan, const RecordedFiles& recorded);

} // namespace ondrel::sync
