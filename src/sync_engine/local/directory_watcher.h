#pragma once

#include <QByteArrayView>
#include <QObject>
#include <QString>

#include <memory>

namespace ondrel {

// Reports every entry created, changed or removed anywhere below one folder. This is the only
// class that knows the platform's file-system notifications: inotify on Linux (read on the
// thread that owns the watcher, no extra threads), a recursive QFileSystemWatcher elsewhere
// (the place for an FSEvents backend on macOS).
//
// Symbolic links below the root are reported as entries but never followed. Signals are
// emitted synchronously while the watcher reads its events; a receiver may call stop() or
// delete the watcher from its slot.
class DirectoryWatcher : public QObject {
    Q_OBJECT
public:
    enum class Change { Created, Modified, Removed };
    Q_ENUM(Change)

    explicit DirectoryWatcher(QString root, QObject* parent = nullptr);
    ~DirectoryWatcher() override; // stops

    // Watches the root and every sub-folder, recursively. Fails, with a text for the user in
    // *error, when the root is not an existing folder or cannot be watched. Starting a running
    // watcher does nothing and succeeds.
    bool start(QString* error = nullptr);
    // No signal is emitted after it returns.
    void stop();
    bool isRunning() const;

    // The watched folder as an absolute, clean path: the prefix of every reported path.
    QString root() const { return _root; }

Q_SIGNALS:
    // Absolute path of the entry that was created, changed or removed below root.
    void changed(const QString& path, ondrel::DirectoryWatcher::Change change);
    // The kernel's event queue overflowed: events were lost; the owner runs a full pass.
    // The watcher has already re-read the whole tree, so later changes are reported again.
    void overflowed();

protected:
#ifdef Q_OS_LINUX
    // Handles one buffer of raw inotify events as read() returns them from the watch
    // descriptor. Lets tests feed events that they cannot provoke, such as a queue overflow.
    void processEventBuffer(QByteArrayView events);
#endif

private:
    struct Backend;
    QString _root;
    std::unique_ptr<Backend> _backend;
};

} // namespace ondrel
