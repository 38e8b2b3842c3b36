/*
 * Each decision is a chain of tests in a fixed order, so every later test may assume all earlier
 * ones failed.
 */
#include "sync_engine/push/push_decisions.h"

namespace ondrel::sync {

PushAction decidePush(const FoundFile& file) {
    const std::optional<ManifestEntry>& e = file.recorded;
    if (e && e->hash == file.local)
        return PushAction::Nothing;
    if (!e || !e->uuid || !file.onServer)
        return PushAction::UploadNew;
    if (file.serverHash && *file.serverHash == file.local)
        return PushAction::RecordOnly;
    // Reached only when the server's content differs from the local one: a new version when the
    // server's content is unknown or still the recorded one, otherwise both sides changed.
    if (!file.serverHash || (e->hash && *file.serverHash == *e->hash))
        return PushAction::UploadVersion;
    return PushAction::KeepBoth;
}

MissingAction decideMissing(const MissingFile& file) {
    if (!file.ignoredName && file.presentNow)
        return MissingAction::Leave;
    if (file.ignoredName || !file.hasUuid || !file.onServer)
        return MissingAction::ForgetRecord;
    if (file.serverHash && file.recorded && *file.serverHash != *file.recorded)
        return MissingAction::ServerChanged;
    return MissingAction::DeleteOnServer;
}

bool tooManyDeletions(qint64 deletions, qint64 records) {
    // For example, 30 deletions among 100 records are held (150 > 100), while 20 among 20 records
    // are not.
    return deletions > deletionLimit || (records > deletionShareFloor && deletions * 5 > records);
}

} // namespace ondrel::sync
