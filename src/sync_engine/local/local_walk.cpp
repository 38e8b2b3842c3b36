#include "sync_engine/local/local_walk.h"

#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/local/posix_io.h"

#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QSet>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::sync {

void ScanEntries::push_back(ScanEntry entry) {
    if (!_open || _pieces.back().size() == pieceSize) {
        _pieces.emplace_back();
        _pieces.back().reserve(16);
        _open = true;
    }
    _pieces.back().push_back(std::move(entry));
    ++_size;
}

void ScanEntries::releaseBefore(const iterator& at) {
    for (size_t i = 0; i < std::min(at.piece(), _pieces.size()); ++i) {
        _size -= _pieces[i].size();
        std::vector<ScanEntry>().swap(_pieces[i]);
    }
}

void ScanEntries::append(ScanEntries&& other) {
    for (std::vector<ScanEntry>& piece : other._pieces) {
        if (piece.capacity() - piece.size() > piece.size() / 4)
            piece.shrink_to_fit();
        if (!piece.empty())
            _pieces.push_back(std::move(piece));
    }
    _size += other._size;
    _open = false;
    other = ScanEntries();
}

size_t ScanEntries::mark() {
    _open = false;
    return _pieces.size();
}

void ScanEntries::fill(std::vector<Part>& parts, size_t keepUpTo) {
    ScanEntries filled;
    const size_t own = std::min(keepUpTo, _pieces.size());
    size_t from = 0;
    const auto takeOwn = [&](size_t upTo) {
        for (; from < std::min(upTo, own); ++from) {
            filled._size += _pieces[from].size();
            if (!_pieces[from].empty())
                filled._pieces.push_back(std::move(_pieces[from]));
        }
    };
    for (Part& part : parts) {
        takeOwn(part.mark);
        filled.append(std::move(part.entries));
    }
    takeOwn(own);
    *this = std::move(filled);
}

const ScanEntry& ScanEntries::operator[](size_t i) const {
    for (const std::vector<ScanEntry>& piece : _pieces) {
        if (i < piece.size())
            return piece[i];
        i -= piece.size();
    }
    qFatal("ScanEntries: index %zu past the end", i);
}

namespace {

// Folders this close to the root are walked as jobs of their own, side by side: a walk is
// mostly system calls, one stat per file, and a large tree has them by the hundred thousand.
constexpr int splitDepth = 2;

using Found = ScanResult::Found;

// The folders that hold a recorded file, found the first time an ignore pattern excludes a
// folder (most passes exclude none), then shared by every job of the walk.
class RecordedFolders {
public:
    explicit RecordedFolders(const RecordedFiles& recorded) : _recorded(recorded) {}
    bool holdsRecords(const QString& rel) const {
        std::call_once(_once, [this] {
            for (auto it = _recorded.paths.cbegin(); it != _recorded.paths.cend(); ++it) {
                QStringView dir(it.key());
                for (qsizetype slash = dir.lastIndexOf(u'/'); slash > 0;
                     slash = dir.lastIndexOf(u'/')) {
                    dir = dir.left(slash);
                    if (_folders.contains(dir))
                        break;
                    _folders.insert(dir);
                }
            }
        });
        return _folders.contains(QStringView(rel));
    }

private:
    const RecordedFiles& _recorded; // its keys outlive the walk: the views point into them
    mutable std::once_flag _once;
    mutable QSet<QStringView> _folders;
};

// The patterns of a folder's own ignore file, read from the folder open at `dirFd`.
std::shared_ptr<const IgnoreRules> withFolderPatterns(std::shared_ptr<const IgnoreRules> rules,
                                                      int dirFd, const QString& rel) {
    constexpr qsizetype readAtMost = 256 * 1024;
    const int fd = ::openat(dirFd, QFile::encodeName(IgnoreRules::fileName()).constData(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return rules;
    QByteArray text(readAtMost, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < readAtMost) {
        const ssize_t n = ::read(fd, text.data() + got, size_t(readAtMost - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    text.truncate(got);
    return IgnoreRules::extend(std::move(rules), rel, QString::fromUtf8(text));
}

struct Walker {
    const HashCache& cache;
    const std::atomic<bool>* cancel;
    const RecordedFiles& recorded;
    std::atomic<Found>* found; // by place of the recorded paths, shared by every job
    ScanResult& out;
    QThreadPool* pool = nullptr; // none: the whole walk here
    int depth = 0;
    const RecordedFolders* recordedFolders = nullptr;
    const SyncSelection* selection = nullptr; // none: every folder is synced

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }

    // A new entry where nothing is synced: a folder the selection leaves out, a file of a
    // folder whose own files are not synced.
    bool outsideSelection(const QString& rel, bool isDir) const {
        if (!selection || selection->syncsEverything())
            return false;
        return isDir ? selection->folder(rel) == SyncSelection::Coverage::None
                     : !selection->coversFile(rel);
    }

    // Notes what was found at `place` (a recorded path, or -1 for another).
    void note(qsizetype place, Found what) {
        if (place < 0)
            return;
        found[place].store(what, std::memory_order_relaxed);
        ++out.knownWalked;
        if (what == Found::Unchanged)
            ++out.unchanged;
    }
    // Whether the cache's hash of a recorded file is the digest recorded for it.
    bool isRecorded(qsizetype place, const ContentHash& hash) const {
        if (place < 0 || size_t(place) >= recorded.digests.size())
            return false;
        const auto& digest = recorded.digests[size_t(place)];
        return digest && hash.digest() && *hash.digest() == *digest;
    }

    // Sub-folders being walked as jobs, and where their entries go: right after their own.
    struct Split {
        size_t at; // a mark in out.entries
        QFuture<ScanResult> walking;
    };
    // Waits for every job, whatever ends the walk: they read the cache and the paths.
    struct Splits {
        std::vector<Split> list;
        ~Splits() {
            for (Split& split : list) {
                if (split.walking.isValid()) // not taken yet
                    split.walking.waitForFinished();
            }
        }
    };

    // Puts the jobs' entries in their places, in the order a walk in one go gives; the
    // first error or cancellation in that order ends the walk as it would have there.
    bool join(Splits& splits) {
        if (splits.list.empty())
            return true;
        std::vector<ScanEntries::Part> parts;
        parts.reserve(splits.list.size());
        size_t keep = SIZE_MAX;
        for (Split& split : splits.list) {
            ScanResult sub = split.walking.takeResult();
            out.knownWalked += sub.knownWalked;
            out.unchanged += sub.unchanged;
            out.ignored.insert(out.ignored.end(), std::make_move_iterator(sub.ignored.begin()),
                               std::make_move_iterator(sub.ignored.end()));
            out.unselected.insert(out.unselected.end(),
                                  std::make_move_iterator(sub.unselected.begin()),
                                  std::make_move_iterator(sub.unselected.end()));
            parts.push_back({split.at, std::move(sub.entries)});
            if (sub.cancelled || !sub.error.isEmpty()) {
                out.cancelled = sub.cancelled;
                out.error = sub.error;
                keep = split.at;
                break;
            }
        }
        out.entries.fill(parts, keep);
        return keep == SIZE_MAX;
    }

    // Lists the directory open at `dirFd` (taken over), whose relative path is `rel`, under
    // the ignore patterns `rules`; `excluded`: the directory itself is ignored (walked for
    // the records it holds, nothing new in it goes up).
    bool walk(int dirFd, const QString& rel, const QString& absolute,
              std::shared_ptr<const IgnoreRules> rules, bool excluded) {
        Splits splits;
        // Closed however the listing ends (the jobs below took their own descriptors).
        const std::unique_ptr<DIR, int (*)(DIR*)> open(::fdopendir(dirFd), ::closedir);
        DIR* dir = open.get();
        if (!dir) {
            out.error = QStringLiteral("No se pudo leer la carpeta \"%1\": %2")
                            .arg(absolute, systemError(errno));
            ::close(dirFd);
            return false;
        }
        // The whole listing first: entries created while we go are not visited.
        std::vector<QByteArray> names;
        errno = 0;
        while (const dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            names.emplace_back(e->d_name);
        }
        const int listError = errno;
        if (listError != 0) {
            out.error = QStringLiteral("No se pudo leer la carpeta \"%1\": %2")
                            .arg(absolute, systemError(listError));
            return false;
        }
        const int fd = ::dirfd(dir);
        if (std::find(names.cbegin(), names.cend(), QFile::encodeName(IgnoreRules::fileName())) !=
            names.cend())
            rules = withFolderPatterns(std::move(rules), fd, rel);
        // Whether a new entry stays here: recorded ones are always walked.
        const auto ignored = [&](const QString& childRel, bool isDir) {
            return excluded || (rules && rules->ignores(childRel, isDir)) ||
                   outsideSelection(childRel, isDir);
        };
        // Where a new entry kept here is listed (once, for the topmost).
        const auto keptOut = [&](const QString& childRel, bool isDir) {
            if (excluded)
                return;
            if (rules && rules->ignores(childRel, isDir))
                out.ignored.push_back(childRel);
            else
                out.unselected.push_back(childRel);
        };
        for (const QByteArray& raw : names) {
            if (cancelled()) {
                out.cancelled = true;
                return false;
            }
            struct stat st {};
            const QString name = QFile::decodeName(raw);
            if (rel.isEmpty() && name == rootMarkerName())
                continue;
            const QString childRel = joinPath(rel, name);
            if (QFile::encodeName(name) != raw) {
                // A name the server cannot carry (not UTF-8): listed, never skipped in silence.
                ScanEntry entry;
                entry.rel = childRel;
                entry.error = QStringLiteral("el nombre no es UTF-8 válido");
                note(recorded.placeOf(childRel), Found::Entry);
                out.entries.push_back(std::move(entry));
                continue;
            }
            if (::fstatat(fd, raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) {
                    // Gone between the listing and now (an editor replacing a file, say):
                    // it counts as present, and the next pass looks again.
                    ScanEntry entry;
                    entry.rel = childRel;
                    entry.vanished = true;
                    if (!isIgnoredName(name) &&
                        (recorded.placeOf(childRel) >= 0 || !ignored(childRel, false))) {
                        note(recorded.placeOf(childRel), Found::Entry);
                        out.entries.push_back(std::move(entry));
                    }
                    continue;
                }
                out.error = QStringLiteral("No se pudo leer \"%1/%2\": %3")
                                .arg(absolute, name, systemError(errno));
                return false;
            }
            if (S_ISDIR(st.st_mode)) {
                const bool childExcluded = ignored(childRel, true);
                if (childExcluded && !recordedFolders->holdsRecords(childRel)) {
                    keptOut(childRel, true);
                    continue;
                }
                ScanEntry entry;
                entry.rel = childRel;
                entry.isDir = true;
                entry.stat = fromStat(st);
                out.entries.push_back(std::move(entry));
                const int child =
                    ::openat(fd, raw.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) {
                    out.error = QStringLiteral("No se pudo leer la carpeta \"%1/%2\": %3")
                                    .arg(absolute, name, systemError(errno));
                    return false;
                }
                const QString childAbsolute = absolute + QLatin1Char('/') + name;
                if (pool && depth < splitDepth) {
                    // Nothing of this walker is held: the job may outlive it.
                    auto job = [&cache = cache, cancel = cancel, &recorded = recorded,
                                found = found, pool = pool, depth = depth,
                                recordedFolders = recordedFolders, selection = selection, child,
                                childRel, childAbsolute, rules, childExcluded] {
                        ScanResult sub;
                        Walker walker{cache, cancel,    recorded,        found,    sub,
                                      pool,  depth + 1, recordedFolders, selection};
                        walker.walk(child, childRel, childAbsolute, rules, childExcluded);
                        return sub;
                    };
                    splits.list.push_back(
                        {out.entries.mark(), QtConcurrent::run(pool, std::move(job))});
                } else if (!walk(child, childRel, childAbsolute, rules, childExcluded)) {
                    return false;
                }
            } else if (S_ISREG(st.st_mode)) {
                if (isIgnoredName(name))
                    continue;
                ScanEntry entry;
                const auto knownAt = recorded.paths.constFind(childRel);
                const bool isKnown = knownAt != recorded.paths.cend();
                if (!isKnown && ignored(childRel, false)) {
                    keptOut(childRel, false);
                    continue;
                }
                const qsizetype place = isKnown ? *knownAt : -1;
                entry.rel = isKnown ? knownAt.key() : childRel;
                entry.stat = fromStat(st);
                QString cachedKey;
                const auto cached = cache.lookup(childRel, entry.stat, &cachedKey);
                if (!cachedKey.isNull() && !isKnown)
                    entry.rel = cachedKey; // not recorded: the cache's copy then
                if (cached && isRecorded(place, *cached)) {
                    note(place, Found::Unchanged);
                    continue;
                }
                note(place, Found::Entry);
                if (cached) {
                    entry.hash = *cached;
                } else {
                    const int file = ::openat(fd, raw.constData(),
                                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                    if (file < 0) {
                        if (errno == ENOENT)
                            entry.vanished = true;
                        else
                            entry.error = systemError(errno);
                    } else {
                        HashResult hashed = hashOpenFile(file, cancel);
                        ::close(file);
                        entry.hash = hashed.hash;
                        entry.error = hashed.error;
                        entry.hashedNow = true;
                        entry.stable = hashed.stable;
                        entry.hashedAtNs = hashed.startedNs;
                        if (!hashed.hash.isEmpty())
                            entry.stat = hashed.stat;
                    }
                    if (cancelled()) {
                        out.cancelled = true;
                        return false;
                    }
                }
                out.entries.push_back(std::move(entry));
            }
        }
        return join(splits);
    }
};

} // namespace

ScanResult scanTree(const QString& root, const HashCache& cache, const std::atomic<bool>* cancel,
                    const RecordedFiles& recorded, std::shared_ptr<const IgnoreRules> ignore,
                    const SyncSelection* selection) {
    ScanResult out;
    const int fd = ::open(encoded(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.error =
            QStringLiteral("No se pudo leer la carpeta \"%1\": %2").arg(root, systemError(errno));
        return out;
    }
    QThreadPool pool;
    pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    const size_t places = size_t(std::max<qsizetype>(
        recorded.paths.isEmpty()
            ? 0
            : *std::max_element(recorded.paths.cbegin(), recorded.paths.cend()) + 1,
        qsizetype(recorded.digests.size())));
    const auto found = std::make_unique<std::atomic<Found>[]>(places);
    const RecordedFolders recordedFolders(recorded);
    Walker walker{cache, cancel, recorded, found.get(), out, &pool, 0, &recordedFolders, selection};
    walker.walk(fd, QString(), root, std::move(ignore), false);
    out.found.resize(places);
    for (size_t i = 0; i < places; ++i)
        out.found[i] = found[i].load(std::memory_order_relaxed);
    return out;
}

} // namespace ondrel::sync
