#pragma once

// What the push does with each file, decided from what it knows here, in the records and on
// the server, without touching the disk or the server: the push gathers the facts, asks, and
// carries the answer out.

#include "sync_engine/manifest/content_hash.h"
#include "sync_engine/manifest/manifest.h"

#include <optional>

namespace ondrel::sync {

// A file the walk found here.
struct FoundFile {
    ContentHash local;                     // its content now
    std::optional<ManifestEntry> recorded; // its record, if any
    bool onServer = false;                 // the recorded server file still exists
    std::optional<ContentHash> serverHash; // that server file's content, when known
};

enum class PushAction {
    Nothing,       // the recorded content: nothing changed here
    RecordOnly,    // the server holds this content already: only the record changes
    UploadNew,     // new here (or its server file is gone): a new server file
    UploadVersion, // changed here only: a new version of its server file
    KeepBoth,      // changed here and on the server: a conflict, neither version is lost
};
PushAction decidePush(const FoundFile& file);

// A recorded file the walk did not find.
struct MissingFile {
    bool ignoredName = false; // a name the walk never reports: its absence says nothing
    bool presentNow = false;  // back already (or never gone): the next walk sees it
    bool hasUuid = false;
    bool onServer = false;
    std::optional<ContentHash> recorded;
    std::optional<ContentHash> serverHash;
};

enum class MissingAction {
    Leave,          // back already: nothing to do now
    DeleteOnServer, // deleted here: the deletion goes to the server
    ForgetRecord,   // nothing on the server to delete (or never there): the record goes
    ServerChanged,  // changed on the server since our copy was deleted: the change wins, the
                    // record goes (the pull brings the file back)
};
MissingAction decideMissing(const MissingFile& file);

// A push that would delete more than this many files on the server, or more than a fifth of
// the records when there are more than `deletionShareFloor`, deletes none until the user
// confirms: that many at once looks like a folder gone missing rather than a user's choice.
constexpr qint64 deletionLimit = 50;
constexpr qint64 deletionShareFloor = 20;
bool tooManyDeletions(qint64 deletions, qint64 records);

} // namespace ondrel::sync
