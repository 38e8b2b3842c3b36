#pragma once

// The sync engine's work on the local disk: content hashes, a cache of them keyed by the
// file's identity, relative-path rules, files written beside their target and renamed
// into place, and the walk of the synchronised tree. Everything here is plain data and
// free functions (or objects owned by one caller), safe to run on the thread pool.

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QIODevice>
#include <QString>

#include "sync_engine/content_hash.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

struct evp_md_ctx_st;

namespace ondrel::sync {

// SHA-256 (OpenSSL EVP), fed in pieces; hex() gives 64 lowercase hexadecimal characters,
// digest() the 32 bytes. Either ends the hash and starts a new one.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(const char* data, qsizetype size);
    void add(const QByteArray& bytes) { add(bytes.constData(), bytes.size()); }
    QString hex();
    ContentHash digest();

private:
    evp_md_ctx_st* _ctx;
};

QString sha256Hex(const QByteArray& bytes);

// What lstat says about a path (symbolic links are not followed).
struct FileStat {
    bool exists = false;
    bool isFile = false;
    bool isDir = false;
    bool isLink = false;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    qint64 mode = 0;

    // Same file, same content as far as the file system can tell without reading it.
    bool sameVersion(const FileStat& o) const {
        return exists == o.exists && isFile == o.isFile && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs && inode == o.inode && device == o.device;
    }
};
FileStat statPath(const QString& path);
FileStat statOpenFile(int fd); // fstat of an open file; exists is false on error
qint64 wallClockNs();

struct HashResult {
    ContentHash hash;    // empty on error
    FileStat stat;       // the file as it was while being read
    QString error;       // why it could not be read
    bool stable = false; // the file did not change while being read
    qint64 startedNs = 0;
};
// Streams the file through SHA-256 in blocks of 1 MiB. Gives up (error) when `cancel` is set.
HashResult hashFile(const QString& path, const std::atomic<bool>* cancel = nullptr);

// Bytes read for hashing since the program started (for tests and benchmarks).
qint64 bytesHashedTotal();

// Paths held already (the manifest's keys): a path met again is kept as that same string
// rather than as an equal copy, so that each path is in memory once.
using KnownPaths = QHash<QString, qsizetype>;
inline QString sharedPath(const KnownPaths& known, QString path) {
    const auto it = known.constFind(path);
    return it == known.cend() ? path : it.key();
}

// Content hashes of files by key, each valid only while the file's size, modification
// time, change time, inode and device stay the same. A hash taken while the file's last
// modification was less than a second old is not kept: a write in the same clock tick
// would not change the modification time. Only SHA-256 digests of regular files are kept.
class HashCache {
public:
    // `storedKey`, when given, receives the cache's own copy of the key when it has one.
    std::optional<ContentHash> lookup(const QString& key, const FileStat& stat,
                                      QString* storedKey = nullptr) const;
    void store(const QString& key, const HashResult& result);
    void store(const QString& key, const FileStat& stat, const ContentHash& hash,
               qint64 hashedAtNs);
    // The hash of a file this program has just written itself. Kept only where the file
    // system records modification times finer than a second (a later write then always
    // shows), as the rule above requires otherwise.
    void storeWritten(const QString& key, const FileStat& stat, const ContentHash& hash);
    void remove(const QString& key) {
        if (_entries.remove(key))
            ++_version;
    }
    // The entry of `from`, if any, is kept under `to`.
    void rename(const QString& from, const QString& to) {
        const auto it = _entries.constFind(from);
        if (it == _entries.cend())
            return;
        const Entry e = *it;
        _entries.erase(it);
        _entries.insert(to, e);
        ++_version;
    }
    void clear() {
        _entries.clear();
        ++_version;
    }
    qsizetype size() const { return _entries.size(); }
    // Makes room for `n` entries in all: a cache that grows by hundreds of thousands at once
    // is then never held twice while it grows.
    void reserve(qsizetype n) { _entries.reserve(n); }
    // Changes so far (to know whether a saved copy is behind).
    quint64 version() const { return _version; }

    // The cache as bytes for a file, and back (false for bytes that are not such a file;
    // the cache is then empty). Each entry still vouches only for the version it names.
    // Keys found in `known` are kept as those strings.
    QByteArray encode() const;
    bool decode(const QByteArray& bytes, const KnownPaths& known = {});
    // The same, written to or read from an open device as it goes (false: the device
    // failed, or holds no such file).
    bool encodeTo(QIODevice* device) const;
    bool decodeFrom(QIODevice* device, const KnownPaths& known = {});

private:
    // A regular file's version as it was hashed, and its digest: only what a lookup compares
    // (a cache of a large tree holds hundreds of thousands of these).
    struct Entry {
        qint64 size = 0;
        qint64 mtimeNs = 0;
        qint64 ctimeNs = 0;
        quint64 inode = 0;
        quint64 device = 0;
        ContentHash::Digest digest{};

        static Entry of(const FileStat& st, const ContentHash::Digest& digest) {
            return {st.size, st.mtimeNs, st.ctimeNs, st.inode, st.device, digest};
        }
        bool matches(const FileStat& st) const {
            return st.exists && st.isFile && st.size == size && st.mtimeNs == mtimeNs &&
                   st.ctimeNs == ctimeNs && st.inode == inode && st.device == device;
        }
    };
    QHash<QString, Entry> _entries;
    quint64 _version = 0;
};

// Relative paths: segments joined by "/", no leading or trailing "/".
// A name from the server is used as a segment only when it cannot leave its folder.
bool isSafeSegment(const QString& name);
bool isSafeRelativePath(const QString& rel);
// Files the push never uploads: ".DS_Store", office lock files ("~$…", ".~lock.…#"),
// "….tmp".
bool isIgnoredName(const QString& name);
// The document an office application's lock file stands for: "~$name" or ".~lock.name#";
// nullopt for any other name.
std::optional<QString> lockedDocumentName(const QString& name);
// The hidden file at the top of the root folder that marks it as the synchronised one;
// never uploaded, never fetched.
inline QString rootMarkerName() {
    return QStringLiteral(".ondrel-root");
}
QString lastSegment(const QString& rel);
QString parentPath(const QString& rel);
QString joinPath(const QString& parent, const QString& name);
bool isBelow(const QString& rel, const QString& folder); // strictly inside `folder`
// "Informe.docx" -> "Informe (conflicted copy).docx"; n > 1 adds the number:
// "Informe (conflicted copy 2).docx".
QString conflictCopyPath(const QString& rel, int n = 1);
// "Informe.docx" -> "Informe (2).docx" (n = 2).
QString numberedPath(const QString& rel, int n);

// How the volume of a folder compares names: some take two names for one file, when they
// differ only in case ("Informe.docx", "informe.docx"), or only in Unicode normalisation
// ("é" as one character, or as "e" and a combining accent).
struct NameFolding {
    bool caseInsensitive = false;
    bool normalizationInsensitive = false;

    bool folds() const { return caseInsensitive || normalizationInsensitive; }
    // The form under which the volume compares a name (or a relative path): names with the
    // same key are one file there.
    QString key(const QString& name) const;
};
// Asks the volume of `dir`: creates a file with an engine temporary name there, looks for
// it under the name in capitals and under the name decomposed, and removes it. A folder
// where nothing can be created counts as folding nothing.
NameFolding probeNameFolding(const QString& dir);

// A new file written beside its target under a temporary name (".ondrel-XXXXXXXX.tmp",
// which the push ignores), hashed as it is written, then put in place with one rename,
// so the target is always either the old file or the whole new one. The temporary file
// is removed unless committed. Writing happens wherever the caller runs; commit() flushes
// to disk, so call it on the thread pool.
class StagedFile {
public:
    StagedFile();
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool open(const QString& target, QString* error);
    // The device to write to; it hashes every byte that reaches the file.
    QIODevice* device();
    qint64 written() const;
    // The hash of everything written; once asked for, nothing more may be written.
    ContentHash hash();

    enum class Commit { Done, TargetChanged, Failed };
    // Flushes and renames over the target. When `expected` is given, the target must
    // still be that version (or absent when expected.exists is false); otherwise nothing
    // is replaced and TargetChanged is returned. With `noClobber`, an existing target is
    // never replaced (TargetChanged).
    Commit commit(const std::optional<FileStat>& expected, bool noClobber, QString* error);
    void discard();
    const QString& target() const { return _target; }
    // Once the flag is set, writes fail (a download into the file then stops).
    void setCancel(std::shared_ptr<std::atomic<bool>> cancel);

private:
    class Sink;
    QString _target;
    QString _temp;
    std::unique_ptr<Sink> _sink;
    ContentHash _hash;
    qint64 _written = 0;
    bool _committed = false;
};

// Copies `source` to a new file at `target`, never replacing an existing one
// (TargetChanged then). Streams in blocks; gives the hash of what was copied.
struct CopyResult {
    StagedFile::Commit outcome = StagedFile::Commit::Failed;
    ContentHash hash;
    qint64 size = 0;
    QString error;
};
CopyResult copyFileNew(const QString& source, const QString& target);

// Renames `from` to `to` when `from` is still the version `expected` and nothing is at `to`.
bool moveNoClobber(const QString& from, const QString& to, const FileStat& expected);
// Deletes the file when it is still the version `expected`.
bool removeIfUnchanged(const QString& path, const FileStat& expected);
// Removes a directory that holds nothing but Finder's ".DS_Store".
bool removeDirIfEmpty(const QString& path);

// Creates `dir` and its missing parents below `root`, refusing to go through anything
// that is not a real directory (a symbolic link could lead outside the root).
bool makeDirBelow(const QString& root, const QString& rel, QString* error);

// The walk of the synchronised tree for the push: directories and the files that pass
// the ignore rules, in pre-order, each directory's entries in the order the file system
// lists them, symbolic links and special files skipped. Files the cache cannot vouch for
// are hashed here.
struct ScanEntry {
    QString rel;
    FileStat stat;
    ContentHash hash;
    QString error; // the file could not be read
    qint64 hashedAtNs = 0;
    bool isDir = false;
    bool vanished = false; // listed, then gone before it could be looked at
    bool hashedNow = false;
    bool stable = false;
};

// The walk's entries in order, held in pieces of at most `pieceSize`: the walk's jobs each
// fill pieces of their own, and putting the jobs' pieces in their places moves no entry
// (one array would need a second copy of the whole tree for a moment, and a growing array
// copies itself as it doubles).
class ScanEntries {
public:
    static constexpr size_t pieceSize = 1024;

    template <bool Const> class Iterator {
        using Pieces = std::conditional_t<Const, const std::vector<std::vector<ScanEntry>>,
                                          std::vector<std::vector<ScanEntry>>>;

    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = ScanEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const ScanEntry*, ScanEntry*>;
        using reference = std::conditional_t<Const, const ScanEntry&, ScanEntry&>;

        Iterator() = default;
        Iterator(Pieces* pieces, size_t piece, size_t at)
            : _pieces(pieces), _piece(piece), _at(at) {
            skipForward();
        }
        reference operator*() const { return (*_pieces)[_piece][_at]; }
        pointer operator->() const { return &(*_pieces)[_piece][_at]; }
        Iterator& operator++() {
            ++_at;
            skipForward();
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        Iterator& operator--() {
            while (_at == 0) {
                --_piece;
                _at = (*_pieces)[_piece].size();
            }
            --_at;
            return *this;
        }
        Iterator operator--(int) {
            Iterator before = *this;
            --*this;
            return before;
        }
        bool operator==(const Iterator& o) const { return _piece == o._piece && _at == o._at; }
        size_t piece() const { return _piece; }

    private:
        // The end of a piece is the start of the next one; only the end has _at == 0 past
        // the last piece.
        void skipForward() {
            while (_piece < _pieces->size() && _at == (*_pieces)[_piece].size()) {
                ++_piece;
                _at = 0;
            }
        }
        Pieces* _pieces = nullptr;
        size_t _piece = 0;
        size_t _at = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    size_t size() const { return _size; } // entries held (not those let go)
    bool empty() const { return _size == 0; }
    void push_back(ScanEntry entry);
    // Lets go of the pieces wholly before `at`: a walk through the entries that has done with
    // them frees them as it goes. Their entries must not be reached again.
    void releaseBefore(const iterator& at);
    // Puts `other`'s entries after these, moving its pieces (a piece with much room to spare,
    // as a job's last one, gives it back).
    void append(ScanEntries&& other);
    // Marks the place after the entries so far, where entries can be put later (fill()).
    size_t mark();
    struct Part;
    // Puts each part's entries at its mark (parts in the order of their marks); with
    // `keepUpTo`, the entries after that mark are dropped.
    void fill(std::vector<Part>& parts, size_t keepUpTo = SIZE_MAX);
    // The entry at `i`, found piece by piece (for checks; walk the entries in order).
    const ScanEntry& operator[](size_t i) const;

    iterator begin() { return {&_pieces, 0, 0}; }
    iterator end() { return {&_pieces, _pieces.size(), 0}; }
    const_iterator begin() const { return {&_pieces, 0, 0}; }
    const_iterator end() const { return {&_pieces, _pieces.size(), 0}; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

private:
    std::vector<std::vector<ScanEntry>> _pieces;
    size_t _size = 0;
    bool _open = false; // whether the last piece takes more entries
};
struct ScanEntries::Part {
    size_t mark;
    ScanEntries entries;
};

// The records as a walk begins: every recorded path with its place (the numbers the
// records' key index gives), and by place the digest recorded for it (none: no digest). A
// file the cache vouches for whose digest is the recorded one is unchanged: the walk notes
// it and keeps no entry for it, so that an idle pass over a large tree holds next to nothing
// per file.
struct RecordedFiles {
    KnownPaths paths;
    std::vector<std::optional<ContentHash::Digest>> digests;
    quint64 version = 0; // of the records they were taken from

    // The place of `rel`, or -1 when it is not a recorded path.
    qsizetype placeOf(const QString& rel) const { return paths.value(rel, -1); }
};

struct ScanResult {
    ScanEntries entries;
    QString error; // a directory that could not be listed
    bool cancelled = false;
    qsizetype knownWalked = 0; // recorded paths the walk found as files
    qsizetype unchanged = 0;   // of them, files found unchanged (no entry)

    // What the walk found at each recorded path, by place.
    enum class Found : unsigned char { Nothing, Entry, Unchanged };
    std::vector<Found> found;

    static Found foundIn(const std::vector<Found>& found, qsizetype place) {
        return place >= 0 && size_t(place) < found.size() ? found[size_t(place)] : Found::Nothing;
    }
    Found foundAt(qsizetype place) const { return foundIn(found, place); }
    // Whether the walk found the recorded file `rel` unchanged, and so holds no entry for it.
    bool unchangedAt(const RecordedFiles& recorded, const QString& rel) const {
        return !found.empty() && foundAt(recorded.placeOf(rel)) == Found::Unchanged;
    }
};
// Recorded paths (or else paths the cache holds) are given as those strings.
ScanResult scanTree(const QString& root, const HashCache& cache, const std::atomic<bool>* cancel,
                    const RecordedFiles& recorded = {});

} // namespace ondrel::sync
