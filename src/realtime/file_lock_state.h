#pragma once

// A file with its edit-lock state, and the name of the file's presence channel.

#include "api/records.h"

#include <QString>

#include <memory>
#include <optional>

namespace ondrel {

// One file of the folder in view (or of a search result) with its edit-lock state. The
// record is shared: the folder in view, the held locks, the channel handlers and the
// screens hold the same one, and every holder sees a change.
struct FileLockState {
    // Checking: the record came into view on a live connection and its lock state has not
    // been read yet (or its channel was left, so the state it had is no longer live).
    enum class Lock { Available, EditedByMe, LockedByOther, Checking };

    qint64 id = 0;
    QString uuid;
    QString name;
    qint64 size = 0;
    std::optional<QString> mimeType;
    // The folder the record says the file is in ("folder_id"), when it says so: null
    // means the top level. Used to place a file opened from the search results.
    bool folderKnown = false;
    std::optional<qint64> folderId;

    bool locked = false;
    std::optional<QString> lockedBy;
    bool ownedByMe = false;
    // The lock state is not known (yet, or any longer): see Lock::Checking.
    bool lockPending = false;
    std::optional<QString> localPath;

    // The record of a server file, not locked.
    static std::shared_ptr<FileLockState> fromRemote(const RemoteFile& file);

    Lock lockState() const;
    // Another user holds the lock, as last known (also while the state is being read again).
    bool heldByOther() const { return locked && !ownedByMe; }

    // The lock state as the server reports it.
    void applyStatus(const LockStatus& status);
    // Nobody holds the lock.
    void markAvailable();
    // Another user (`editor`) holds the lock.
    void markLockedBy(QString editor);
    // This user took the lock in this client: shown as "Tú".
    void markEditedByMe();
};

using FileRef = std::shared_ptr<FileLockState>;

// The presence channel of a file: "presence-file." and its uuid.
QString presenceChannel(const QString& uuid);

} // namespace ondrel
