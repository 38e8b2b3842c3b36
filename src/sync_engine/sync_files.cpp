/*
 * Gives the sync its low-level file work: SHA-256 of files with a stat taken before and after the
 * read, a cache of those hashes that is trusted only while a file's stat still matches and that
 * can be saved and reloaded, checks and helpers for relative paths, names for conflicted and
 * numbered copies, and a test of how a volume compares names. Writes go through StagedFile, which
 * fills a random temporary file beside the target and then renames or hard-links it into place.
 * Moves and removals happen only if the path still has the stat the caller saw. scanTree lists the
 * root in parallel jobs, hashes only files the cache cannot vouch for, and marks which recorded
 * paths it met.
 */
#include "sync_engine/sync_files.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::sync {

namespace {

// Running total of bytes read for hashing by every thread. It is raised after each block in
// hashOpenFile and read by bytesHashedTotal; relaxed order is enough for a counter.
std::atomic<qint64> g_bytesHashed{0};

// 1 << 20 = 1048576 bytes: the size of each read when hashing and copying.
constexpr qsizetype blockSize = 1 << 20;

// One buffer per thread, allocated on first use and freed when the thread ends, so parallel walk
// jobs never share it. hashOpenFile and copyFileNew never call each other, so a thread never uses
// it twice at once.
char* blockBuffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[blockSize]);
    return buffer.get();
}

// The C library's text for an errno value, decoded from the local 8-bit encoding.
QString systemError(int err) {
    return QString::fromLocal8Bit(std::strerror(err));
}

// Whole nanoseconds; for example 2 s and 5 ns give 2000000005.
qint64 toNs(const struct timespec& t) {
    return qint64(t.tv_sec) * 1000000000LL + qint64(t.tv_nsec);
}

// Only here is `exists` set, so a FileStat from a failed stat reads as absent. Apple names the
// time fields st_mtimespec and st_ctimespec.
FileStat fromStat(const struct stat& st) {
    FileStat out;
    out.exists = true;
    out.isFile = S_ISREG(st.st_mode);
    out.isDir = S_ISDIR(st.st_mode);
    out.isLink = S_ISLNK(st.st_mode);
    out.size = qint64(st.st_size);
#ifdef __APPLE__
    out.mtimeNs = toNs(st.st_mtimespec);
    out.ctimeNs = toNs(st.st_ctimespec);
#else
    out.mtimeNs = toNs(st.st_mtim);
    out.ctimeNs = toNs(st.st_ctim);
#endif
    out.inode = quint64(st.st_ino);
    out.device = quint64(st.st_dev);
    out.mode = qint64(st.st_mode);
    return out;
}

// Reads an open file to its end through SHA-256.
HashResult hashOpenFile(int fd, const std::atomic<bool>* cancel) {
    // The time reading started is kept in the result so HashCache::store can refuse files modified
    // within a second before it.
    HashResult out;
    out.startedNs = wallClockNs();
    struct stat before {};
    // The stat from before the read is compared with the one after it; a file that changed in
    // between comes back with stable false, and its hash is not cached.
    if (::fstat(fd, &before) != 0) {
        out.error = systemError(errno);
        return out;
    }
    // Only regular files are hashed; a folder or device opened by mistake ends here with an error.
    if (!S_ISREG(before.st_mode)) {
        out.error = QStringLiteral("no es un archivo normal");
        return out;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    Sha256 sha;
    char* buffer = blockBuffer();
    for (;;) {
        // Cancellation is checked before every block, so it takes effect within one 1 MiB read.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            out.error = QStringLiteral("cancelado");
            return out;
        }
        // A read cut short by a signal (EINTR) is retried; 0 means the end of the file.
        const ssize_t n = ::read(fd, buffer, size_t(blockSize));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.error = systemError(errno);
            return out;
        }
        if (n == 0)
            break;
        sha.add(buffer, qsizetype(n));
        g_bytesHashed.fetch_add(n, std::memory_order_relaxed);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0) {
        out.error = systemError(errno);
        return out;
    }
    // The stat returned is the one taken after the read, so a cache entry describes the version
    // whose end was actually read.
    out.hash = sha.digest();
    out.stat = fromStat(after);
    out.stable = fromStat(before).sameVersion(out.stat);
    return out;
}

// Turns a path into the bytes the system calls take (QFile::encodeName, the local file name
// encoding).
QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// Ten characters from 36 give about 3.7e15 names, so temporary and probe names rarely collide;
// when one does, the O_EXCL opens refuse it and StagedFile::open tries another.
QString randomSuffix() {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    QString out;
    for (int i = 0; i < 10; ++i)
        out.append(QLatin1Char(digits[QRandomGenerator::global()->bounded(36)]));
    return out;
}

// Keeps calling write until every byte is written, because write may take only part of the data;
// an EINTR is retried, and any other error is stored in `err` before returning false.
bool writeAll(int fd, const char* data, qsizetype size, int* err) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *err = errno;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- hashing

Sha256::Sha256() : _ctx(EVP_MD_CTX_new()) {
    // One EVP context per object; it is initialised here and again after each result, so the same
    // object can hash several inputs one after the other.
    EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(_ctx);
}

void Sha256::add(const char* data, qsizetype size) {
    EVP_DigestUpdate(_ctx, data, size_t(size));
}

// Finishing the digest consumes the context, so it is initialised again right away. The 32 digest
// bytes become 64 hex characters.
QString Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(_ctx, digest, &length);
    EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

// Like hex(), this finishes and restarts the context; a second call without new data gives the
// hash of nothing.
ContentHash Sha256::digest() {
    ContentHash::Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(_ctx, digest.data(), &length);
    EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr);
    return ContentHash::fromDigest(digest);
}

// One-shot hash of bytes already in memory.
QString sha256Hex(const QByteArray& bytes) {
    Sha256 sha;
    sha.add(bytes);
    return sha.hex();
}

// lstat: a symbolic link is described itself, not what it points to. A failure returns a default
// FileStat, which callers read as absent.
FileStat statPath(const QString& path) {
    struct stat st {};
    if (::lstat(encoded(path).constData(), &st) != 0)
        return {};
    return fromStat(st);
}

// Same as statPath, for a descriptor that is already open.
FileStat statOpenFile(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    return fromStat(st);
}

// Real-time clock rather than a monotonic one, because the value is compared with file
// modification times.
qint64 wallClockNs() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return toNs(t);
}

// O_NOFOLLOW makes a symbolic link fail to open. O_NONBLOCK keeps the open from waiting on a FIFO,
// which hashOpenFile then rejects as not a regular file.
HashResult hashFile(const QString& path, const std::atomic<bool>* cancel) {
    const int fd =
        ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        HashResult out;
        out.error = systemError(errno);
        return out;
    }
    HashResult out = hashOpenFile(fd, cancel);
    ::close(fd);
    return out;
}

qint64 bytesHashedTotal() {
    return g_bytesHashed.load();
}

// The stored key is handed back even when the entry is stale, so a caller can reuse the cache's
// copy of the path string. A hash is returned only when the entry still matches `stat`.
std::optional<ContentHash> HashCache::lookup(const QString& key, const FileStat& stat,
                                             QString* storedKey) const {
    const auto it = _entries.constFind(key);
    if (it == _entries.cend())
        return std::nullopt;
    if (storedKey)
        *storedKey = it.key();
    if (!it->matches(stat))
        return std::nullopt;
    return ContentHash::fromDigest(it->digest);
}

// A result that is empty or whose file changed during the read removes any old entry, so the file
// is hashed again next time.
void HashCache::store(const QString& key, const HashResult& result) {
    if (result.hash.isEmpty() || !result.stable) {
        _entries.remove(key);
        return;
    }
    store(key, result.stat, result.hash, result.startedNs);
}

void HashCache::store(const QString& key, const FileStat& stat, const ContentHash& hash,
                      qint64 hashedAtNs) {
    // An entry is kept only if the file was last modified more than a second before hashing began.
    // For example, a hash started at 100.0 s of a file modified at 99.5 s: 99.5 > 99.0, so it is
    // not stored, because a second write within the same timestamp could leave the stat unchanged.
    constexpr qint64 tick = 1000000000LL;
    if (!stat.exists || !stat.isFile || !hash.isDigest() || stat.mtimeNs > hashedAtNs - tick) {
        remove(key);
        return;
    }
    _entries.insert(key, Entry::of(stat, *hash.digest()));
    // The version rises with each change, so a saved copy can be compared against it.
    ++_version;
}

// For files the engine has just written itself, with the hash of the bytes it wrote. Such an entry
// is kept even when fresh, unless the mtime falls on a whole second (42000000000 ns is refused,
// 42000000123 ns kept). Such a time may come from a volume that keeps only seconds, where a later
// change within that second would leave the stat equal.
void HashCache::storeWritten(const QString& key, const FileStat& stat, const ContentHash& hash) {
    constexpr qint64 tick = 1000000000LL;
    if (!stat.exists || !stat.isFile || !hash.isDigest() || stat.mtimeNs % tick == 0) {
        remove(key);
        return;
    }
    _entries.insert(key, Entry::of(stat, *hash.digest()));
    ++_version;
}

namespace {
// Written first by encodeTo; decodeFrom rejects any data that does not begin with it.
constexpr quint32 cacheMagic = 0x4f484331; // "OHC1"
}

// Serialises into memory by the same route as encodeTo.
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

// Layout: the magic number and the entry count, then for each entry its key, size, mtime, ctime,
// inode, device and hash text. The stream version is fixed so that a later Qt reads the same
// layout. False when the stream reports an error.
bool HashCache::encodeTo(QIODevice* device) const {
    QDataStream stream(device);
    stream.setVersion(QDataStream::Qt_6_4);
    stream << cacheMagic << quint64(_entries.size());
    for (auto it = _entries.cbegin(); it != _entries.cend(); ++it) {
        const Entry& e = *it;
        QByteArray hash;
        ContentHash::fromDigest(e.digest).appendLatin1(hash);
        stream << it.key() << e.size << e.mtimeNs << e.ctimeNs << e.inode << e.device << hash;
    }
    return stream.status() == QDataStream::Ok;
}

// The cache is cleared first, so a failed load leaves it empty rather than half filled. Entries
// are gathered in a local hash and moved in only after every one has been read.
bool HashCache::decodeFrom(QIODevice* device, const KnownPaths& known) {
    clear();
    QDataStream stream(device);
    stream.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0;
    quint64 count = 0;
    stream >> magic >> count;
    if (stream.status() != QDataStream::Ok || magic != cacheMagic)
        return false;
    // With a count of 1000000 read from a 6400-byte file, the reservation is capped at 100
    // entries, so a damaged count cannot force a huge allocation.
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
        // A hash text of any length other than 64, or one that is not a digest, fails the whole
        // load.
        if (stream.status() != QDataStream::Ok || hash.size() != 64)
            return false;
        const ContentHash digest = ContentHash::fromLatin1(hash);
        if (!digest.isDigest())
            return false;
        e.digest = *digest.digest();
        entries.insert(sharedPath(known, std::move(key)), e);
    }
    _entries = std::move(entries);
    ++_version;
    return true;
}

// ---------------------------------------------------------------- paths

bool isSafeSegment(const QString& name) {
    // Rejects "", "." and "..", and any name that holds a slash, a backslash, the native separator
    // or a NUL. For example, "a\\b" fails.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QDir::separator() ||
            c == QChar(0))
            return false;
    }
    return true;
}

// Each piece between slashes must pass isSafeSegment. A leading, doubled or trailing slash makes
// an empty piece: for "a/" the loop reaches start == 2 == size and checks "", which fails. That is
// why the loop condition is <= rather than <.
bool isSafeRelativePath(const QString& rel) {
    if (rel.isEmpty())
        return false;
    qsizetype start = 0;
    while (start <= rel.size()) {
        qsizetype end = rel.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = rel.size();
        if (!isSafeSegment(rel.mid(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

// The ".tmp" ending also covers the engine's own temporary and probe files (".ondrel-…tmp").
bool isIgnoredName(const QString& name) {
    return name == QLatin1String(".DS_Store") || lockedDocumentName(name).has_value() ||
           name.endsWith(QLatin1String(".tmp"));
}

// "~$informe.docx" gives "informe.docx", and ".~lock.informe.odt#" gives "informe.odt". The length
// test asks for at least one character between the prefix and the '#', so ".~lock.#" is no match.
std::optional<QString> lockedDocumentName(const QString& name) {
    if (name.startsWith(QLatin1String("~$")))
        return name.mid(2);
    // LibreOffice and OpenOffice: ".~lock.informe.odt#".
    const QLatin1String prefix(".~lock.");
    if (name.size() > prefix.size() + 1 && name.startsWith(prefix) && name.endsWith(u'#'))
        return name.mid(prefix.size(), name.size() - prefix.size() - 1);
    return std::nullopt;
}

// "a/b/c" gives "c"; a path without a slash is returned whole.
QString lastSegment(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? rel : rel.mid(slash + 1);
}

// "a/b/c" gives "a/b"; a top-level path gives "", the root.
QString parentPath(const QString& rel) {
    const qsizetype slash = rel.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : rel.left(slash);
}

// Joining onto the root ("") gives the bare name.
QString joinPath(const QString& parent, const QString& name) {
    return parent.isEmpty() ? name : parent + QLatin1Char('/') + name;
}

// Strictly below: "a/b" is below "a", but "ab" and "a" itself are not.
bool isBelow(const QString& rel, const QString& folder) {
    return rel.size() > folder.size() + 1 && rel.startsWith(folder) &&
           rel.at(folder.size()) == QLatin1Char('/');
}

namespace {

// The name of `rel` with `mark` between its base and its extension. A name may hold 255
// bytes: a long one gives up the end of its base, never the mark or the extension (nor
// half a character).
QString markedPath(const QString& rel, const QString& mark) {
    // The extension starts at the last dot, but a dot in first place does not count: ".bashrc"
    // with mark " (1)" becomes ".bashrc (1)".
    const QString name = lastSegment(rel);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    constexpr qsizetype maxNameBytes = 255;
    QString shortBase = base;
    const qsizetype fixed = (mark + extension).toUtf8().size();
    // The length is measured in UTF-8 bytes. A 250-byte ASCII base with " (1)" and ".txt" (8
    // bytes) is 258 > 255, so three characters are chopped to reach 255. If the chop leaves a high
    // surrogate at the end, that is chopped too, so no half character remains.
    while (!shortBase.isEmpty() && shortBase.toUtf8().size() + fixed > maxNameBytes) {
        shortBase.chop(1);
        if (!shortBase.isEmpty() && shortBase.back().isHighSurrogate())
            shortBase.chop(1);
    }
    return joinPath(parentPath(rel), shortBase + mark + extension);
}

} // namespace

// n of 1 or less gives no number: "x.pdf" becomes "x (conflicted copy).pdf", and with n = 2 "x
// (conflicted copy 2).pdf".
QString conflictCopyPath(const QString& rel, int n) {
    return markedPath(rel, n > 1 ? QStringLiteral(" (conflicted copy %1)").arg(n)
                                 : QStringLiteral(" (conflicted copy)"));
}

// "a/x.txt" with n = 3 gives "a/x (3).txt".
QString numberedPath(const QString& rel, int n) {
    return markedPath(rel, QStringLiteral(" (%1)").arg(n));
}

// Two names with the same key are one file on this volume. For example, if the volume ignores
// case, "Informe.PDF" and "informe.pdf" share a key; the composed form makes composed and
// decomposed accents equal.
QString NameFolding::key(const QString& name) const {
    const QString composed =
        normalizationInsensitive ? name.normalized(QString::NormalizationForm_C) : name;
    return caseInsensitive ? composed.toCaseFolded() : composed;
}

// Creates a file with O_EXCL, so an existing file is never reused, then looks for it under other
// spellings of its name. If the file cannot be created, the NameFolding is returned as
// default-constructed.
NameFolding probeNameFolding(const QString& dir) {
    NameFolding out;
    // Small letters and a composed "é"; the push ignores the name and a start after a crash
    // removes it.
    const QString name =
        QStringLiteral(".ondrel-probe-") + randomSuffix() + QStringLiteral("-\u00e9.tmp");
    const QString path = dir + QLatin1Char('/') + name;
    const int fd = ::open(encoded(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return out;
    ::close(fd);
    // The upper-case spelling is found only if the volume ignores case.
    out.caseInsensitive = statPath(dir + QLatin1Char('/') + name.toUpper()).exists;
    // Decomposed form D splits "é" into "e" and a combining accent; the file is found under it
    // only if the volume treats the two forms as one name.
    out.normalizationInsensitive =
        statPath(dir + QLatin1Char('/') + name.normalized(QString::NormalizationForm_D)).exists;
    ::unlink(encoded(path).constData());
    return out;
}

// ---------------------------------------------------------------- staged files

class StagedFile::Sink : public QIODevice {
public:
    // The Sink owns the descriptor; closeFd and the destructor close it once and then mark it -1.
    explicit Sink(int fd) : _fd(fd) {}
    ~Sink() override { closeFd(); }
    bool isSequential() const override { return false; }
    void closeFd() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    int fd() const { return _fd; }
    // Bytes accepted so far; they are hashed at the same pace, so the hash never needs the file
    // read again.
    qint64 written = 0;
    Sha256 sha;
    std::shared_ptr<std::atomic<bool>> cancel;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // A set cancel flag makes each later write fail with an error string, so QIODevice::write
    // returns -1 to the writer. Bytes are hashed and counted only after every one of them has
    // reached the file, so hash and count match its content.
    qint64 writeData(const char* data, qint64 size) override {
        int err = 0;
        if (cancel && cancel->load()) {
            setErrorString(QStringLiteral("cancelado"));
            return -1;
        }
        if (_fd < 0 || !writeAll(_fd, data, size, &err)) {
            setErrorString(systemError(err ? err : EBADF));
            return -1;
        }
        sha.add(data, qsizetype(size));
        written += size;
        return size;
    }

private:
    int _fd;
};

StagedFile::StagedFile() = default;

// An uncommitted temporary file is removed when the object goes.
StagedFile::~StagedFile() {
    discard();
}

// The temporary file is made in the target's own folder so the final rename stays on one file
// system. O_EXCL never takes over an existing file: on EEXIST another random name is tried, up to
// 20 times, and any other error ends the attempt at once. Mode 0666 is reduced by the umask, and
// Unbuffered passes each write straight to writeData.
bool StagedFile::open(const QString& target, QString* error) {
    _target = target;
    const QString dir = QFileInfo(target).absolutePath();
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString temp =
            dir + QStringLiteral("/.ondrel-") + randomSuffix() + QStringLiteral(".tmp");
        const int fd = ::open(encoded(temp).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            _temp = temp;
            _sink = std::make_unique<Sink>(fd);
            _sink->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
            return true;
        }
        if (errno != EEXIST) {
            if (error)
                *error = QStringLiteral("No se pudo escribir en \"%1\": %2")
                             .arg(dir, systemError(errno));
            return false;
        }
    }
    if (error)
        *error = QStringLiteral("No se pudo crear un archivo temporal en \"%1\"").arg(dir);
    return false;
}

// Null before open and after commit or discard.
QIODevice* StagedFile::device() {
    return _sink.get();
}

// Has effect only after open, since the flag lives on the Sink.
void StagedFile::setCancel(std::shared_ptr<std::atomic<bool>> cancel) {
    if (_sink)
        _sink->cancel = std::move(cancel);
}

// After commit the Sink is gone, and the count saved by hash() answers instead.
qint64 StagedFile::written() const {
    return _sink ? _sink->written : _written;
}

// Taken once and then remembered, because digest() restarts the hasher. Bytes written after the
// first call are not in it, so call it only after the last write.
ContentHash StagedFile::hash() {
    if (_hash.isEmpty() && _sink) {
        _hash = _sink->sha.digest();
        _written = _sink->written;
    }
    return _hash;
}

// `expected`: the target must still have that stat, or nothing is written (TargetChanged).
// `noClobber`: the target must not exist. Every outcome other than Done removes the temporary
// file.
StagedFile::Commit StagedFile::commit(const std::optional<FileStat>& expected, bool noClobber,
                                      QString* error) {
    auto fail = [&](int err) {
        if (error)
            *error =
                QStringLiteral("No se pudo escribir \"%1\": %2").arg(_target, systemError(err));
        discard();
        return Commit::Failed;
    };
    // Never opened, or already committed or discarded.
    if (!_sink || _sink->fd() < 0)
        return fail(EBADF);
    const FileStat current = statPath(_target);
    if (expected && !expected->sameVersion(current)) {
        discard();
        return Commit::TargetChanged;
    }
    if (noClobber && current.exists) {
        discard();
        return Commit::TargetChanged;
    }
    // An existing target's permission bits (07777) carry over to the new content; a new file keeps
    // 0666 less the umask.
    if (current.exists && current.isFile)
        ::fchmod(_sink->fd(), mode_t(current.mode & 07777));
    // The content is flushed to disk before any name points at it, so a crash cannot leave the
    // target half written.
    if (::fsync(_sink->fd()) != 0)
        return fail(errno);
    _sink->closeFd();
    const QByteArray from = encoded(_temp);
    const QByteArray to = encoded(_target);
    if (noClobber) {
        // link() refuses an existing target, so a file that appeared meanwhile is kept.
        if (::link(from.constData(), to.constData()) == 0) {
            ::unlink(from.constData());
        } else if (errno == EEXIST) {
            discard();
            return Commit::TargetChanged;
        } else if (statPath(_target).exists) {
            discard();
            return Commit::TargetChanged;
        } else if (::rename(from.constData(), to.constData()) != 0) {
            return fail(errno);
        }
    } else if (::rename(from.constData(), to.constData()) != 0) {
        return fail(errno);
    }
    // Marks the temporary file as moved, so a later discard does not unlink it.
    _committed = true;
    // Saves the hash and size before the Sink is released.
    hash();
    _sink.reset();
    return Commit::Done;
}

// Can be called repeatedly: a second call finds no Sink and no temporary name.
void StagedFile::discard() {
    if (_sink)
        _sink->closeFd();
    _sink.reset();
    if (!_committed && !_temp.isEmpty())
        ::unlink(encoded(_temp).constData());
    _temp.clear();
}

// Copies `source` into a new file at `target` and never replaces an existing one: commit runs with
// noClobber. The hash is computed while copying, with no second read. On an early error the
// StagedFile's destructor removes the temporary file.
CopyResult copyFileNew(const QString& source, const QString& target) {
    CopyResult out;
    const int in =
        ::open(encoded(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) {
        out.error = QStringLiteral("No se pudo leer \"%1\": %2").arg(source, systemError(errno));
        return out;
    }
    StagedFile staged;
    if (!staged.open(target, &out.error)) {
        ::close(in);
        return out;
    }
    char* buffer = blockBuffer();
    for (;;) {
        const ssize_t n = ::read(in, buffer, size_t(blockSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error =
                QStringLiteral("No se pudo leer \"%1\": %2").arg(source, systemError(errno));
            ::close(in);
            return out;
        }
        if (n == 0)
            break;
        // The Sink takes the whole block or fails, so a short count means an error, with the text
        // in errorString.
        if (staged.device()->write(buffer, n) != n) {
            out.error = QStringLiteral("No se pudo escribir \"%1\": %2")
                            .arg(target, staged.device()->errorString());
            ::close(in);
            return out;
        }
    }
    ::close(in);
    out.size = staged.written();
    out.hash = staged.hash();
    out.outcome = staged.commit(std::nullopt, true, &out.error);
    return out;
}

// Moves only if `from` still has the stat the caller saw. link then unlink refuses an existing
// `to` with EEXIST instead of replacing it. rename is the fallback where linking fails while `to`
// is absent. False means nothing was moved.
bool moveNoClobber(const QString& from, const QString& to, const FileStat& expected) {
    if (!expected.sameVersion(statPath(from)))
        return false;
    const QByteArray a = encoded(from);
    const QByteArray b = encoded(to);
    if (::link(a.constData(), b.constData()) == 0) {
        ::unlink(a.constData());
        return true;
    }
    if (errno == EEXIST || statPath(to).exists)
        return false;
    return ::rename(a.constData(), b.constData()) == 0;
}

// Removes nothing unless `expected` exists and still matches the file's current lstat.
bool removeIfUnchanged(const QString& path, const FileStat& expected) {
    if (!expected.exists || !expected.sameVersion(statPath(path)))
        return false;
    return ::unlink(encoded(path).constData()) == 0;
}

// Some systems report a non-empty folder as EEXIST rather than ENOTEMPTY. A folder holding only
// .DS_Store is removed. With .DS_Store and "a.txt", the .DS_Store is deleted but the rmdir fails,
// so false.
bool removeDirIfEmpty(const QString& path) {
    const QByteArray dir = encoded(path);
    if (::rmdir(dir.constData()) == 0)
        return true;
    if (errno != ENOTEMPTY && errno != EEXIST)
        return false;
    const QByteArray finder = encoded(path + QStringLiteral("/.DS_Store"));
    if (::unlink(finder.constData()) != 0)
        return false;
    return ::rmdir(dir.constData()) == 0;
}

// Creates each missing folder of `rel` below `root`, which must already exist. Empty pieces such
// as in "a//b" are skipped. lstat means a symbolic link to a folder counts as "not a folder".
// EEXIST from mkdir, as when another process made the folder meanwhile, is accepted once the
// result is checked to be a folder.
bool makeDirBelow(const QString& root, const QString& rel, QString* error) {
    QString path = root;
    qsizetype start = 0;
    while (start < rel.size()) {
        qsizetype end = rel.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = rel.size();
        const QString segment = rel.mid(start, end - start);
        start = end + 1;
        if (segment.isEmpty())
            continue;
        path += QLatin1Char('/') + segment;
        const FileStat st = statPath(path);
        if (st.exists) {
            if (st.isDir)
                continue;
            if (error)
                *error = QStringLiteral("\"%1\" existe y no es una carpeta").arg(path);
            return false;
        }
        if (::mkdir(encoded(path).constData(), 0777) != 0 && errno != EEXIST) {
            if (error)
                *error = QStringLiteral("No se pudo crear la carpeta \"%1\": %2")
                             .arg(path, systemError(errno));
            return false;
        }
        if (!statPath(path).isDir) {
            if (error)
                *error = QStringLiteral("\"%1\" existe y no es una carpeta").arg(path);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- the walk

void ScanEntries::push_back(ScanEntry entry) {
    // Entries live in pieces of at most pieceSize. When no piece is open, after mark() or
    // append(), a new one is started, so later entries never join a piece that sits before a mark.
    if (!_open || _pieces.back().size() == pieceSize) {
        _pieces.emplace_back();
        _pieces.back().reserve(16);
        _open = true;
    }
    _pieces.back().push_back(std::move(entry));
    ++_size;
}

// Empties the pieces wholly before the iterator's piece but keeps them in the list, so the piece
// numbers of later pieces, and the iterators that hold them, stay valid.
void ScanEntries::releaseBefore(const iterator& at) {
    for (size_t i = 0; i < std::min(at.piece(), _pieces.size()); ++i) {
        _size -= _pieces[i].size();
        std::vector<ScanEntry>().swap(_pieces[i]);
    }
}

// A piece with more than a quarter of its size spare is trimmed: size 100 with capacity 200 has
// 100 > 25 spare and shrinks. Empty pieces are dropped, and the last piece is closed so later
// entries start a new one. `other` is left empty.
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

// Closes the current piece and returns the piece count. Entries added later land at that index or
// after it, so the mark is a boundary where a job's entries can be slotped in.
size_t ScanEntries::mark() {
    _open = false;
    return _pieces.size();
}

// Own pieces P0, P1, P2 with parts A at mark 1 and B at mark 2 become P0 A P1 B P2. With keepUpTo
// = 2 (the walk stopped at the second part) they become P0 A P1 B: own pieces from the stopping
// point on are dropped.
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

// A linear search over the pieces. Emptied pieces count for nothing, so after releaseBefore the
// index counts only the entries that remain. An index past the end is fatal.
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

// One walker per directory job. cache, cancel, recorded and found are shared by every job; each
// job writes to its own ScanResult.
struct Walker {
    const HashCache& cache;
    const std::atomic<bool>* cancel;
    const RecordedFiles& recorded;
    std::atomic<Found>* found; // by place of the recorded paths, shared by every job
    ScanResult& out;
    QThreadPool* pool = nullptr; // none: the whole walk here
    // 0 at the root. Walkers at depth 0 and 1 hand their sub-folders to the pool; deeper folders
    // are walked in place.
    int depth = 0;

    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }

    // Notes what was found at `place` (a recorded path, or -1 for another).
    void note(qsizetype place, Found what) {
        // `found` is written by several threads, hence the atomics. knownWalked counts recorded
        // paths met in this job's share.
        if (place < 0)
            return;
        found[place].store(what, std::memory_order_relaxed);
        ++out.knownWalked;
        if (what == Found::Unchanged)
            ++out.unchanged;
    }
    // Whether the cache's hash of a recorded file is the digest recorded for it.
    bool isRecorded(qsizetype place, const ContentHash& hash) const {
        // False for a place out of range or when either side has no digest.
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
        // A future whose result was taken is no longer valid and is skipped; those never taken are
        // waited for here.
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
        // Results are taken in mark order and their counters added. At the first job that failed
        // or was cancelled the loop stops, and jobs after it are left to the Splits destructor.
        // keep stays SIZE_MAX when every job finished, so fill keeps all own pieces.
        if (splits.list.empty())
            return true;
        std::vector<ScanEntries::Part> parts;
        parts.reserve(splits.list.size());
        size_t keep = SIZE_MAX;
        for (Split& split : splits.list) {
            ScanResult sub = split.walking.takeResult();
            out.knownWalked += sub.knownWalked;
            out.unchanged += sub.unchanged;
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

    // Lists the directory open at `dirFd` (taken over), whose relative path is `rel`.
    bool walk(int dirFd, const QString& rel, const QString& absolute) {
        Splits splits;
        // fdopendir takes over the descriptor, and closedir later closes it; if fdopendir fails,
        // it is closed here.
        DIR* dir = ::fdopendir(dirFd);
        if (!dir) {
            out.error = QStringLiteral("No se pudo leer la carpeta \"%1\": %2")
                            .arg(absolute, systemError(errno));
            ::close(dirFd);
            return false;
        }
        // The whole listing first: entries created while we go are not visited.
        std::vector<QByteArray> names;
        // readdir returns null both at the end and on an error, and only errno tells the two
        // apart.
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
            ::closedir(dir);
            return false;
        }
        // Children are reached through the open directory (fstatat, openat), not through the path
        // string.
        const int fd = ::dirfd(dir);
        for (const QByteArray& raw : names) {
            if (cancelled()) {
                out.cancelled = true;
                ::closedir(dir);
                return false;
            }
            struct stat st {};
            const QString name = QFile::decodeName(raw);
            // The root marker is skipped only in the root itself.
            if (rel.isEmpty() && name == rootMarkerName())
                continue;
            const QString childRel = joinPath(rel, name);
            // A name whose bytes do not survive decoding and encoding again is listed with an
            // error and no stat.
            if (QFile::encodeName(name) != raw) {
                // A name the server cannot carry (not UTF-8): listed, never skipped in silence.
                ScanEntry entry;
                entry.rel = childRel;
                entry.error = QStringLiteral("el nombre no es UTF-8 válido");
                note(recorded.placeOf(childRel), Found::Entry);
                out.entries.push_back(std::move(entry));
                continue;
            }
            // AT_SYMLINK_NOFOLLOW describes links themselves. Links, FIFOs, sockets and devices
            // match neither branch below and produce no entry.
            if (::fstatat(fd, raw.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // A vanished file with an ignored name is dropped like any other ignored file.
                if (errno == ENOENT) {
                    // Gone between the listing and now (an editor replacing a file, say):
                    // it counts as present, and the next pass looks again.
                    ScanEntry entry;
                    entry.rel = childRel;
                    entry.vanished = true;
                    if (!isIgnoredName(name)) {
                        note(recorded.placeOf(childRel), Found::Entry);
                        out.entries.push_back(std::move(entry));
                    }
                    continue;
                }
                out.error = QStringLiteral("No se pudo leer \"%1/%2\": %3")
                                .arg(absolute, name, systemError(errno));
                ::closedir(dir);
                return false;
            }
            // A folder's entry comes before its content, and a job's entries are spliced in right
            // after it.
            if (S_ISDIR(st.st_mode)) {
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
                    ::closedir(dir);
                    return false;
                }
                const QString childAbsolute = absolute + QLatin1Char('/') + name;
                // The child descriptor passes to the job's walk, which closes it. cache and
                // recorded are held by reference; the Splits destructor keeps them in use no
                // longer than this call.
                if (pool && depth < splitDepth) {
                    // Nothing of this walker is held: the job may outlive it.
                    auto job = [&cache = cache, cancel = cancel, &recorded = recorded,
                                found = found, pool = pool, depth = depth, child, childRel,
                                childAbsolute] {
                        ScanResult sub;
                        Walker walker{cache, cancel, recorded, found, sub, pool, depth + 1};
                        walker.walk(child, childRel, childAbsolute);
                        return sub;
                    };
                    splits.list.push_back(
                        {out.entries.mark(), QtConcurrent::run(pool, std::move(job))});
                } else if (!walk(child, childRel, childAbsolute)) {
                    ::closedir(dir);
                    return false;
                }
            } else if (S_ISREG(st.st_mode)) {
                if (isIgnoredName(name))
                    continue;
                ScanEntry entry;
                // Reuses the recorded key, or else the cache's, as the entry's string instead of
                // the newly built one.
                const auto knownAt = recorded.paths.constFind(childRel);
                const bool isKnown = knownAt != recorded.paths.cend();
                const qsizetype place = isKnown ? *knownAt : -1;
                entry.rel = isKnown ? knownAt.key() : childRel;
                entry.stat = fromStat(st);
                QString cachedKey;
                const auto cached = cache.lookup(childRel, entry.stat, &cachedKey);
                if (!cachedKey.isNull() && !isKnown)
                    entry.rel = cachedKey; // not recorded: the cache's copy then
                // A recorded file whose cached hash equals its recorded digest gets no entry at
                // all; only `found` tells it was there. So the entries hold only what needs
                // attention.
                if (cached && isRecorded(place, *cached)) {
                    note(place, Found::Unchanged);
                    continue;
                }
                note(place, Found::Entry);
                if (cached) {
                    entry.hash = *cached;
                } else {
                    // A file that disappears before it can be opened counts as vanished, not as an
                    // error.
                    const int file = ::openat(fd, raw.constData(),
                                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
                    if (file < 0) {
                        if (errno == ENOENT)
                            entry.vanished = true;
                        else
                            entry.error = systemError(errno);
                    } else {
                        // When hashing succeeds, the stat from after the read replaces the one
                        // from the listing, so a later HashCache::store gets the stat that matches
                        // the hash.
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
                    // hashOpenFile reports cancellation only as an error text, so the flag is
                    // checked again here.
                    if (cancelled()) {
                        out.cancelled = true;
                        ::closedir(dir);
                        return false;
                    }
                }
                out.entries.push_back(std::move(entry));
            }
        }
        ::closedir(dir);
        return join(splits);
    }
};

} // namespace

// A pool of its own, with at least two threads; its destructor waits for its threads before
// returning.
ScanResult scanTree(const QString& root, const HashCache& cache, const std::atomic<bool>* cancel,
                    const RecordedFiles& recorded) {
    ScanResult out;
    const int fd = ::open(encoded(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        out.error =
            QStringLiteral("No se pudo leer la carpeta \"%1\": %2").arg(root, systemError(errno));
        return out;
    }
    QThreadPool pool;
    pool.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    // One slot per place: the highest recorded index plus one, or the digest count if larger.
    // Indexes {0, 3, 7} with 5 digests give 8 slots. Slots never noted keep their initial value.
    const size_t places = size_t(std::max<qsizetype>(
        recorded.paths.isEmpty()
            ? 0
            : *std::max_element(recorded.paths.cbegin(), recorded.paths.cend()) + 1,
        qsizetype(recorded.digests.size())));
    const auto found = std::make_unique<std::atomic<Found>[]>(places);
    Walker walker{cache, cancel, recorded, found.get(), out, &pool};
    walker.walk(fd, QString(), root);
    // The atomics are copied into the plain vector the caller receives.
    out.found.resize(places);
    for (size_t i = 0; i < places; ++i)
        out.found[i] = found[i].load(std::memory_order_relaxed);
    return out;
}

} // namespace ondrel::sync
