#pragma once

#include <QString>

namespace ondrel {

// An exclusive advisory lock on a file (the manifest's ".lock" beside it), held by one
// process at a time: the desktop program and the command-line program, or two runs of
// either, never sync the same folder for the same account at once. The lock belongs to the
// open file, so the kernel lets it go when the process ends, however it ends; a second lock
// on the same file fails even inside the same process.
class FolderLock {
public:
    explicit FolderLock(QString lockFile);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // The lock file that guards a manifest.
    static QString lockFileFor(const QString& manifestFile);

    // Takes the lock without waiting. False when another holder has it (`busy` set) or the
    // file cannot be opened (`error` set to the reason).
    bool tryLock(bool* busy = nullptr, QString* error = nullptr);
    void unlock();
    bool isLocked() const { return _fd >= 0; }
    const QString& file() const { return _file; }

    // The text an engine shows when its folder is already being synced elsewhere.
    static QString busyMessage();

private:
    QString _file;
    int _fd = -1;
};

} // namespace ondrel
