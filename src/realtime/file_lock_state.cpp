/*
 * Builds shared lock records from server files and moves them between lock states. applyStatus and
 * every mark method clear lockPending and set locked, lockedBy and ownedByMe together, so each
 * call leaves all four fields describing one state.
 */
#include "realtime/file_lock_state.h"

namespace ondrel {

std::shared_ptr<FileLockState> FileLockState::fromRemote(const RemoteFile& remote) {
    auto file = std::make_shared<FileLockState>();
    file->id = remote.id;
    file->uuid = remote.uuid;
    file->name = remote.name;
    file->size = remote.size;
    file->mimeType = remote.mimeType;
    file->folderKnown = remote.folderKnown;
    file->folderId = remote.folderId;
    return file;
}

// Pending wins only for records not owned here: a pending record with ownedByMe still shows
// EditedByMe while locked, or Available when not.
FileLockState::Lock FileLockState::lockState() const {
    if (lockPending && !ownedByMe)
        return Lock::Checking;
    if (!locked)
        return Lock::Available;
    return ownedByMe ? Lock::EditedByMe : Lock::LockedByOther;
}

void FileLockState::applyStatus(const LockStatus& status) {
    lockPending = false;
    locked = status.locked;
    lockedBy = status.lockedBy;
    ownedByMe = status.ownedByMe;
}

void FileLockState::markAvailable() {
    lockPending = false;
    locked = false;
    lockedBy.reset();
    ownedByMe = false;
}

void FileLockState::markLockedBy(QString editor) {
    lockPending = false;
    locked = true;
    lockedBy = std::move(editor);
    ownedByMe = false;
}

void FileLockState::markEditedByMe() {
    lockPending = false;
    locked = true;
    lockedBy = QStringLiteral("Tú");
    ownedByMe = true;
}

QString presenceChannel(const QString& uuid) {
    return QStringLiteral("presence-file.") + uuid;
}

} // namespace ondrel
