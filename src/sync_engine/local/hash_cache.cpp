/*
 * Keeps content hashes keyed by path and returns one only while the file's recorded size, times,
 * inode and device still match. Hashes are admitted under two timing rules: hashed at least a
 * second after the last modification, or written here on a file system with sub-second times.
 * Every change that alters the entries bumps a version counter, so a saved copy can be seen to be
 * behind. The table is saved and loaded as a versioned QDataStream with a magic number, a count
 * and one record per entry.
 */
#include "sync_engine/local/hash_cache.h"

#include <QBuffer>
#include <QDataStream>

#include <algorithm>

namespace ondrel::sync {

std::optional<ContentHash> HashCache::lookup(const QString& key, const FileStat& stat,
                                             QString* storedKey) const {
    const auto it = _entries.constFind(key);
    if (it == _entries.cend())
        return std::nullopt;
    // The key is handed out even when the stat no longer matches, so a caller can reuse the
    // cache's string for a stale entry too.
    if (storedKey)
        *storedKey = it.key();
    if (!it->matches(stat))
        return std::nullopt;
    return ContentHash::fromDigest(it->digest);
}

void HashCache::store(const QString& key, const HashResult& result) {
    // A failed or unstable hash cannot vouch for any version, so any old entry for the key is
    // dropped as well.
    if (result.hash.isEmpty() || !result.stable) {
        _entries.remove(key);
        return;
    }
    store(key, result.stat, result.hash, result.startedNs);
}

void HashCache::store(const QString& key, const FileStat& stat, const ContentHash& hash,
                      qint64 hashedAtNs) {
    constexpr qint64 tick = 1000000000LL;
    // The file must have been last modified a full second before hashing began. For example,
    // hashed at 10.5 s with mtime 10.0 s: 10.0 > 9.5, so it is dropped; mtime 9.4 s is kept.
    if (!stat.exists || !stat.isFile || !hash.isDigest() || stat.mtimeNs > hashedAtNs - tick) {
        remove(key);
        return;
    }
    _entries.insert(key, Entry::of(stat, *hash.digest()));
    ++_version;
}

void HashCache::storeWritten(const QString& key, const FileStat& stat, const ContentHash& hash) {
    constexpr qint64 tick = 1000000000LL;
    // A modification time on an exact second (say 5 000 000 000 ns) suggests whole-second
    // timestamps, so the hash is not kept; 5 000 000 123 ns is kept.
    if (!stat.exists || !stat.isFile || !hash.isDigest() || stat.mtimeNs % tick == 0) {
        remove(key);
        return;
    }
    _entries.insert(key, Entry::of(stat, *hash.digest()));
    ++_version;
}

namespace {
constexpr quint32 cacheMagic = 0x4f484331; // "OHC1"
}

QByteArray HashCache::encode() const {
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    encodeTo(&buffer);
    return out;
}

bool HashCache::decode(const QByteArray& bytes, const KnownPaths& known) {
    QBuffer buffer;
    buffer.setData(bytes); // shared, not copied
    buffer.open(QIODevice::ReadOnly);
    return decodeFrom(&buffer, known);
}

bool HashCache::encodeTo(QIODevice* device) const {
    QDataStream stream(device);
    stream.setVersion(QDataStream::Qt_6_4);
    stream << cacheMagic << quint64(_entries.size());
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        const Entry& e = *it;
        QByteArray hash;
        // Each digest is written in its Latin-1 text form, which decodeFrom checks for length and
        // parses back.
        ContentHash::fromDigest(e.digest).appendLatin1(hash);
        stream << it.key() << e.size << e.mtimeNs << e.ctimeNs << e.inode << e.device << hash;
    }
    return stream.status() == QDataStream::Ok;
}

bool HashCache::decodeFrom(QIODevice* device, const KnownPaths& known) {
    // Cleared first, so a failed decode leaves the cache empty rather than half loaded.
    clear();
    QDataStream stream(device);
    stream.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0;
    quint64 count = 0;
    stream >> magic >> count;
    if (stream.status() != QDataStream::Ok || magic != cacheMagic)
        return false;
    QHash<QString, Entry> entries;
    // Room for them all at once, as far as the file can hold that many (each takes more
    // than its hash's 64 bytes).
    if (device->size() > 0)
        entries.reserve(qsizetype(std::min<quint64>(count, quint64(device->size()) / 64)));
    for (quint64 i = 0; i < count; ++i) {
        QString key;
        Entry e;
        QByteArray hash;
        stream >> key >> e.size >> e.mtimeNs >> e.ctimeNs >> e.inode >> e.device >> hash;
        if (stream.status() != QDataStream::Ok || hash.size() != 64)
            return false;
        const ContentHash digest = ContentHash::fromLatin1(hash);
        if (!digest.isDigest())
            return false;
        e.digest = *digest.digest();
        // Keys already held in `known` share that string instead of keeping a second copy.
        entries.insert(sharedPath(known, std::move(key)), e);
    }
    // Entries are built aside and swapped in only once every record has parsed.
    _entries = std::move(entries);
    ++_version;
    return true;
}

} // namespace ondrel::sync
