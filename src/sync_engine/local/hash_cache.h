#pragma once

#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/manifest/content_hash.h"

#include <QByteArray>
#include <QHash>
#include <QIODevice>
#include <QString>

#include <optional>

namespace ondrel::sync {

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

} // namespace ondrel::sync
