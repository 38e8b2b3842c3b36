#include "sync_engine/local/directory_watcher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>

#include <utility>

#ifdef Q_OS_LINUX
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>
#else
#include <QFileSystemWatcher>
#include <QSet>
#endif

namespace ondrel {

namespace {

using Change = DirectoryWatcher::Change;

// The changes found in one batch of events, in order. A path's change that repeats its previous
// one in the batch is dropped, and so is "modified" right after "created": a new file written
// in several chunks and closed is reported once.
class ChangeList {
public:
    void add(const QString& path, Change change) {
        const auto last = _last.constFind(path);
        if (last != _last.cend() &&
            (*last == change || (*last == Change::Created && change == Change::Modified)))
            return;
        _last.insert(path, change);
        _items.append({path, change});
    }
    const QList<std::pair<QString, Change>>& items() const { return _items; }

private:
    QList<std::pair<QString, Change>> _items;
    QHash<QString, Change> _last;
};

QString childPath(const QString& dir, const QString& name) {
    return dir.endsWith(u'/') ? dir + name : dir + u'/' + name;
}

#ifndef Q_OS_LINUX
bool isSameOrBelow(const QString& path, const QString& dir) {
    return path == dir || (path.startsWith(dir) && path.at(dir.size()) == u'/');
}
#endif

// Why the root cannot be watched, or an empty text when it is an existing folder.
QString rootProblem(const QString& root) {
    const QFileInfo info(root);
    if (root.isEmpty() || !info.exists())
        return QStringLiteral("La carpeta \"%1\" no existe").arg(root);
    if (!info.isDir())
        return QStringLiteral("\"%1\" no es una carpeta").arg(root);
    return {};
}

// Lists the entries of one folder: every entry when `all`, else only the sub-folders. Symbolic
// links are never taken for folders, so nothing below the root is followed.
template <typename Visit> void listFolder(const QString& dir, bool all, Visit visit) {
    const QDir::Filters filters =
        QDir::NoDotAndDotDot | QDir::Hidden | QDir::System |
        (all ? QDir::Filters(QDir::AllEntries) : QDir::Filters(QDir::Dirs | QDir::NoSymLinks));
    QDirIterator it(dir, filters);
    while (it.hasNext()) {
        const QFileInfo info = it.nextFileInfo();
        visit(info.filePath(), !info.isSymLink() && info.isDir());
    }
}

} // namespace

#ifdef Q_OS_LINUX

// inotify: one watch per folder, read through a QSocketNotifier on the owner's thread.
struct DirectoryWatcher::Backend {
    explicit Backend(DirectoryWatcher* owner) : q(owner) {}
    ~Backend() { close(); }

    // What every folder below the root is watched for. IN_ONLYDIR | IN_DONT_FOLLOW: a symbolic
    // link that took the place of a folder is not watched through.
    static constexpr uint32_t folderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                           IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_EXCL_UNLINK | IN_ONLYDIR | IN_DONT_FOLLOW;
    // The root itself may be a link to the folder the user chose; its own removal is reported.
    static constexpr uint32_t rootMask =
        (folderMask & ~uint32_t(IN_DONT_FOLLOW)) | IN_DELETE_SELF | IN_MOVE_SELF;

    bool open(QString* error) {
        close();
        const QString problem = rootProblem(q->_root);
        if (!problem.isEmpty()) {
            if (error)
                *error = problem;
            return false;
        }
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            if (error)
                *error = failureText(q->_root, errno);
            return false;
        }
        ++generation;
        int failure = 0;
        watchTree(q->_root, nullptr, &failure);
        if (rootWd < 0) {
            close();
            if (error)
                *error = failureText(q->_root, failure);
            return false;
        }
        notifier = new QSocketNotifier(fd, QSocketNotifier::Read, q);
        QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] { readAll(); });
        return true;
    }

    void close() {
        if (fd < 0)
            return;
        ++generation;
        // The notifier may be the sender of the signal being handled right now.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
        ::close(fd);
        fd = -1;
        rootWd = -1;
        paths.clear();
        watches.clear();
    }

    bool running() const { return fd >= 0; }

    // Reads until the queue is empty. A buffer that holds at least one event of the longest
    // name; read() hands out whole events only, as many as fit.
    void readAll() {
        alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
        const int descriptor = fd;
        while (descriptor >= 0) {
            const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN)
                qWarning("DirectoryWatcher: read failed: %s", std::strerror(errno));
            if (n <= 0)
                return;
            if (!process(buffer, size_t(n)))
                return;
        }
    }

    // Turns one buffer of events into changes and emits them. False when reading must end:
    // the watcher was deleted, stopped or restarted by a receiver, or the queue overflowed.
    bool process(const char* data, size_t size) {
        const quint64 current = generation;
        ChangeList changes;
        bool overflow = false;
        size_t offset = 0;
        while (!overflow && offset + sizeof(inotify_event) <= size) {
            inotify_event event;
            std::memcpy(&event, data + offset, sizeof event);
            const size_t next = offset + sizeof event + event.len;
            if (next > size)
                break; // a cut-off event: the kernel never gives one, a fed buffer might
            const char* name = data + offset + sizeof event;
            offset = next;
            if (event.mask & IN_Q_OVERFLOW)
                overflow = true;
            else
                handle(event,
                       QFile::decodeName(QByteArray(name, qsizetype(qstrnlen(name, event.len)))),
                       changes);
        }
        if (overflow) {
            // Events are lost: a new folder may have gone unwatched, a removed one may still be
            // mapped. Start over with a fresh queue and a fresh walk of the tree.
            QString error;
            if (!open(&error))
                qWarning("DirectoryWatcher: cannot watch again after an overflow: %s",
                         qUtf8Printable(error));
        }
        return emitAll(changes, overflow, overflow ? generation : current) && !overflow;
    }

    bool emitAll(const ChangeList& changes, bool overflow, quint64 current) {
        const QPointer<DirectoryWatcher> alive(q);
        const auto stillWanted = [&] { return alive && generation == current; };
        for (const auto& [path, change] : changes.items()) {
            Q_EMIT q->changed(path, change);
            if (!stillWanted())
                return false;
        }
        if (overflow) {
            Q_EMIT q->overflowed();
            if (!stillWanted())
                return false;
        }
        return true;
    }

    void handle(const inotify_event& event, const QString& name, ChangeList& changes) {
        const auto folder = paths.constFind(event.wd);
        if (folder == paths.cend())
            return; // queued before its folder was unwatched
        const QString dir = *folder;
        if (event.mask & IN_IGNORED) { // the folder is gone; the kernel dropped the watch
            paths.remove(event.wd);
            if (watches.value(dir, -1) == event.wd)
                watches.remove(dir);
            return;
        }
        if (name.isEmpty()) { // about the watched folder itself
            if (event.wd == rootWd && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)))
                changes.add(q->_root, Change::Removed);
            return;
        }
        const QString path = childPath(dir, name);
        const bool isFolder = event.mask & IN_ISDIR;
        if (event.mask & (IN_DELETE | IN_MOVED_FROM)) {
            if (isFolder)
                unwatchTree(path);
            changes.add(path, Change::Removed);
        } else if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            changes.add(path, Change::Created);
            if (isFolder)
                watchTree(path, &changes, nullptr);
        } else if (event.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) {
            changes.add(path, Change::Modified);
        }
    }

    // Watches `top` and every folder below it. Each folder is watched before it is listed, so
    // an entry made meanwhile is either listed or reported by the new watch. With `found`,
    // every entry listed is reported as created: it may predate the watch of a new folder.
    void watchTree(const QString& top, ChangeList* found, int* failure) {
        QList<QString> pending{top};
        while (!pending.isEmpty()) {
            const QString dir = pending.takeLast();
            if (!watchFolder(dir, dir == q->_root, failure))
                continue;
            listFolder(dir, found != nullptr, [&](const QString& path, bool isFolder) {
                if (found)
                    found->add(path, Change::Created);
                if (isFolder)
                    pending.append(path);
            });
        }
    }

    // False when the folder cannot be watched or was already watched (and listed) under
    // this path.
    bool watchFolder(const QString& dir, bool isRoot, int* failure) {
        const int wd = inotify_add_watch(fd, QFile::encodeName(dir).constData(),
                                         isRoot ? rootMask : folderMask);
        if (wd < 0) {
            // Gone again, or replaced by a file or a link: the parent's events tell.
            if (errno != ENOENT && errno != ENOTDIR)
                qWarning("DirectoryWatcher: %s", qUtf8Printable(failureText(dir, errno)));
            if (failure)
                *failure = errno;
            return false;
        }
        if (isRoot)
            rootWd = wd;
        const auto known = paths.constFind(wd);
        if (known != paths.cend()) {
            if (*known == dir)
                return false;
            watches.remove(*known);
        }
        paths.insert(wd, dir);
        watches.insert(dir, wd);
        return true;
    }

    // The folders below `top` are one range of the sorted watch list: the cost follows the
    // folders removed, not all the folders watched.
    void unwatchTree(const QString& top) {
        auto drop = [this](QMap<QString, int>::iterator it) {
            inotify_rm_watch(fd, it.value()); // fails harmlessly if the kernel dropped it
            paths.remove(it.value());
            return watches.erase(it);
        };
        if (const auto it = watches.find(top); it != watches.end())
            drop(it);
        const QString below = top.endsWith(QLatin1Char('/')) ? top : top + QLatin1Char('/');
        for (auto it = watches.lowerBound(below);
             it != watches.end() && it.key().startsWith(below);)
            it = drop(it);
    }

    static QString failureText(const QString& dir, int code) {
        QString reason;
        switch (code) {
        case ENOSPC:
            reason = QStringLiteral("se alcanzó el límite de carpetas vigiladas del sistema");
            break;
        case EMFILE:
            reason = QStringLiteral("se alcanzó el límite de vigilancias del sistema");
            break;
        case EACCES:
            reason = QStringLiteral("permiso denegado");
            break;
        default:
            reason = QString::fromLocal8Bit(std::strerror(code));
        }
        return QStringLiteral("No se puede vigilar la carpeta \"%1\": %2").arg(dir, reason);
    }

    DirectoryWatcher* q;
    int fd = -1;
    int rootWd = -1;
    quint64 generation = 0; // changes at every open and close
    QSocketNotifier* notifier = nullptr;
    QHash<int, QString> paths;  // watch descriptor -> folder
    QMap<QString, int> watches; // folder -> watch descriptor, sorted by path
};

void DirectoryWatcher::processEventBuffer(QByteArrayView events) {
    if (_backend->running())
        _backend->process(events.data(), size_t(events.size()));
}

#else

// Elsewhere: QFileSystemWatcher on every folder and file, folders compared with what they held
// before to tell which entries came and went.
struct DirectoryWatcher::Backend {
    explicit Backend(DirectoryWatcher* owner) : q(owner) {}

    bool open(QString* error) {
        close();
        const QString problem = rootProblem(q->_root);
        if (!problem.isEmpty()) {
            if (error)
                *error = problem;
            return false;
        }
        watcher = new QFileSystemWatcher(q);
        QObject::connect(watcher, &QFileSystemWatcher::directoryChanged, watcher,
                         [this](const QString& dir) { folderChanged(dir); });
        QObject::connect(watcher, &QFileSystemWatcher::fileChanged, watcher,
                         [this](const QString& path) {
                             // A file replaced by a rename loses its watch.
                             if (!QFileInfo::exists(path))
                                 return;
                             watcher->addPath(path);
                             ChangeList changes;
                             changes.add(path, Change::Modified);
                             emitAll(changes);
                         });
        ChangeList ignored;
        watchTree(q->_root, ignored);
        return true;
    }

    void close() {
        if (!watcher)
            return;
        watcher->disconnect();
        watcher->deleteLater();
        watcher = nullptr;
        contents.clear();
    }

    bool running() const { return watcher != nullptr; }

    void watchTree(const QString& top, ChangeList& found) {
        QList<QString> pending{top};
        while (!pending.isEmpty()) {
            const QString dir = pending.takeLast();
            QSet<QString>& names = contents[dir];
            QStringList files;
            listFolder(dir, true, [&](const QString& path, bool isFolder) {
                names.insert(QFileInfo(path).fileName());
                found.add(path, Change::Created);
                if (isFolder)
                    pending.append(path);
                else
                    files.append(path);
            });
            watcher->addPath(dir);
            if (!files.isEmpty())
                watcher->addPaths(files);
        }
    }

    void folderChanged(const QString& dir) {
        if (!contents.contains(dir))
            return;
        ChangeList changes;
        QSet<QString> now;
        QList<std::pair<QString, bool>> added;
        listFolder(dir, true, [&](const QString& path, bool isFolder) {
            const QString name = QFileInfo(path).fileName();
            now.insert(name);
            if (!contents[dir].contains(name))
                added.append({path, isFolder});
        });
        for (const QString& name : std::as_const(contents[dir])) {
            if (now.contains(name))
                continue;
            const QString path = childPath(dir, name);
            QStringList gone;
            for (const QString& watched : watcher->files() + watcher->directories())
                if (isSameOrBelow(watched, path))
                    gone.append(watched);
            if (!gone.isEmpty())
                watcher->removePaths(gone);
            contents.removeIf([&](const auto& it) { return isSameOrBelow(it.key(), path); });
            changes.add(path, Change::Removed);
        }
        contents[dir] = now;
        for (const auto& [path, isFolder] : added) {
            changes.add(path, Change::Created);
            if (isFolder)
                watchTree(path, changes);
            else
                watcher->addPath(path);
        }
        emitAll(changes);
    }

    void emitAll(const ChangeList& changes) {
        const QPointer<DirectoryWatcher> alive(q);
        const QFileSystemWatcher* current = watcher;
        for (const auto& [path, change] : changes.items()) {
            Q_EMIT q->changed(path, change);
            if (!alive || watcher != current)
                return;
        }
    }

    DirectoryWatcher* q;
    QFileSystemWatcher* watcher = nullptr;
    QHash<QString, QSet<QString>> contents; // folder -> names of its entries
};

#endif

DirectoryWatcher::DirectoryWatcher(QString root, QObject* parent)
    : QObject(parent),
      _root(root.isEmpty() ? root : QDir::cleanPath(QFileInfo(root).absoluteFilePath())),
      _backend(std::make_unique<Backend>(this)) {}

DirectoryWatcher::~DirectoryWatcher() {
    stop();
}

bool DirectoryWatcher::start(QString* error) {
    if (_backend->running())
        return true;
    return _backend->open(error);
}

void DirectoryWatcher::stop() {
    _backend->close();
}

bool DirectoryWatcher::isRunning() const {
    return _backend->running();
}

} // namespace ondrel
