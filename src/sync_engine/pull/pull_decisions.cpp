#include "sync_engine/pull/pull_decisions.h"

#include "sync_engine/local/path_rules.h"

namespace ondrel::sync {

EventGate gateFileEvent(const ChangeEvent& event) {
    if (!event.name || !event.uuid)
        return EventGate::Ignore;
    // Names the push ignores are never fetched: the push could not take them for deletions.
    if (isIgnoredName(*event.name))
        return EventGate::Ignore;
    if (!isSafeSegment(*event.name))
        return EventGate::Refuse;
    return EventGate::Apply;
}

ChangeAction decideChange(const std::optional<ManifestEntry>& recordHere, const QString& uuid,
                          const std::optional<QString>& incomingHash, bool recordedElsewhere) {
    const bool ours = recordHere && recordHere->uuid == uuid;
    // A recorded file missing here was deleted here: the push sends that deletion, and the
    // same version coming back through the feed must not bring the file back.
    if (ours && recordHere->hash == incomingHash)
        return ChangeAction::UpToDate;
    if (!ours && recordedElsewhere)
        return ChangeAction::FollowMove;
    return ChangeAction::Fetch;
}

FetchStep decideFetch(const LocalFile& local, const std::optional<QString>& incomingHash) {
    if (!local.exists)
        return FetchStep::FetchNew;
    if (!local.isFile)
        return FetchStep::NotAFile;
    if (incomingHash && local.hash && *incomingHash == *local.hash)
        return FetchStep::RecordLocal;
    // Fetched first, then compared: an event read again after the file moved on names an
    // older version than the server sends, and the local file may well be what it holds now.
    return FetchStep::FetchAndCompare;
}

ReplaceAction decideReplace(const ContentHash& local, const std::optional<ContentHash>& recorded,
                            const ContentHash& fetched,
                            const std::optional<ContentHash>& overtaken) {
    if (fetched == local)
        return ReplaceAction::RecordLocal;
    if (recorded && *recorded == local && overtaken != local)
        return ReplaceAction::Replace;
    return ReplaceAction::KeepCopyThenReplace;
}

DeletionAction decideDeletion(const LocalFile& local, const std::optional<ContentHash>& recorded,
                              const std::optional<ContentHash>& overtaken) {
    if (!local.isFile)
        return DeletionAction::ForgetRecord;
    if (recorded && local.hash && *recorded == *local.hash && overtaken != local.hash)
        return DeletionAction::DeleteLocal;
    return DeletionAction::KeepLocal;
}

SentVerdict judgeSent(const SentVersion& sent, const ChangeEvent& event,
                      std::chrono::milliseconds within) {
    const bool sameBytes = !event.isDeletion() && event.hash == sent.hash;
    if (sent.ownEvent == 0) {
        // Ours is the first version with our bytes after the cursor we sent it at; another
        // one before it was replaced by ours, which is what the server keeps.
        return event.id > sent.since && sameBytes ? SentVerdict::Ours : SentVerdict::Unrelated;
    }
    if (event.id <= sent.ownEvent || sameBytes)
        return SentVerdict::Unrelated;
    // Without both times nothing says it came late enough: both versions are kept.
    if (sent.storedAtMs && event.atMs && *event.atMs - *sent.storedAtMs >= within.count())
        return SentVerdict::Outlived;
    return SentVerdict::Overtaken;
}

MoveAction decideMove(const LocalFile& atOldPlace, const std::optional<ContentHash>& recorded) {
    if (!atOldPlace.isFile)
        return MoveAction::ForgetRecord;
    if (!recorded || !atOldPlace.hash || *recorded != *atOldPlace.hash)
        return MoveAction::KeepLocalAsOwn;
    return MoveAction::Move;
}

} // namespace ondrel::sync
