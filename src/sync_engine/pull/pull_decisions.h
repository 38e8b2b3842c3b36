#pragma once

// What the pull does with each event of the change feed, decided from what it knows of the
// file here, its record and the event, without touching the disk or the server: each pull
// step asks one of these, then carries the answer out.

#include "api/records.h"
#include "sync_engine/manifest/content_hash.h"
#include "sync_engine/manifest/manifest.h"

#include <QString>

#include <chrono>
#include <optional>

namespace ondrel::sync {

// Whether a file event is applied at all.
enum class EventGate {
    Apply,
    Ignore, // no name or uuid, a name never synced (lock files, ".DS_Store", "….tmp")
    Refuse, // a name that could leave its folder: never written, and said
};
EventGate gateFileEvent(const ChangeEvent& event);
// Why a refused name is not written here.
inline QString refusedNameText() {
    return QStringLiteral("el nombre no es válido en este equipo");
}

// Why a folder or a file inside a server folder that has no place here is not made either.
inline QString insideRefusedText() {
    return QStringLiteral("está dentro de una carpeta que no se puede crear aquí");
}

// A changed (or new) file of the feed, with the record at its place here.
enum class ChangeAction {
    UpToDate,   // recorded at its place with this content: nothing to fetch
    FollowMove, // recorded under another path: moved or renamed on the server
    Fetch,      // fetch it into its place
};
ChangeAction decideChange(const std::optional<ManifestEntry>& recordHere, const QString& uuid,
                          const std::optional<QString>& incomingHash, bool recordedElsewhere);

// What is at a file's place here: nothing, something that is not a file, or a file and
// its content.
struct LocalFile {
    bool exists = false;
    bool isFile = false;
    std::optional<ContentHash> hash; // of a file
};

// Before fetching a changed file into its place.
enum class FetchStep {
    FetchNew,        // nothing there
    RecordLocal,     // the file there holds the incoming content already
    FetchAndCompare, // a file with other content: fetch beside it, then decide
    NotAFile,        // a folder or another kind of entry: the event fails
};
FetchStep decideFetch(const LocalFile& local, const std::optional<QString>& incomingHash);

// Once the server's version lies beside the local file.
enum class ReplaceAction {
    RecordLocal,        // the same content after all: the local file stays, recorded
    Replace,            // the local file is the recorded version: the server's takes its place
    KeepCopyThenReplace // the local file holds content the server lacks: kept as a copy first
};
// `overtaken`: a version sent from here that another version replaced unseen (see
// judgeSent); the local file holding it is kept as a copy too.
ReplaceAction decideReplace(const ContentHash& local, const std::optional<ContentHash>& recorded,
                            const ContentHash& fetched,
                            const std::optional<ContentHash>& overtaken = std::nullopt);

// A file deleted on the server, recorded here.
enum class DeletionAction {
    ForgetRecord, // nothing here (or not a file): only the record goes
    DeleteLocal,  // unchanged since the last sync: it goes, and its record
    KeepLocal,    // changed here since: it stays as a file of its own, its record goes
};
DeletionAction decideDeletion(const LocalFile& local, const std::optional<ContentHash>& recorded,
                              const std::optional<ContentHash>& overtaken = std::nullopt);

// What an event of the feed tells of a version of its file sent from here.
enum class SentVerdict {
    Unrelated, // before ours in the feed (ours replaced it), ours read again, or the same bytes
    Ours,      // our version as the server stored it: its place and time are noted
    Overtaken, // another version (or a deletion) so soon after ours that it may not have seen it
    Outlived,  // another version long enough after ours to have been made on top of it
};
SentVerdict judgeSent(const SentVersion& sent, const ChangeEvent& event,
                      std::chrono::milliseconds within);

// A file recorded under `from` that the server now has under another path.
enum class MoveAction {
    ForgetRecord,   // nothing at the old place: fetched anew at the new one
    KeepLocalAsOwn, // changed here since: stays as a file of its own, fetched anew
    Move,           // unchanged: moved to the new place (or dropped if one is there)
};
MoveAction decideMove(const LocalFile& atOldPlace, const std::optional<ContentHash>& recorded);

} // namespace ondrel::sync
