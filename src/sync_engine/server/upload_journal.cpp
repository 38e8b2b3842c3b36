/*
 * Persists one JSON entry per local path for uploads under way, so an interrupted upload can pick
 * up where it stopped. Entries are read lazily on the first find, put or remove. A journal failing
 * any check in decode is set aside and the journal starts empty. Entries older than keptMs are
 * dropped when loading. Every change is written back at once, and the file is deleted once nothing
 * is left.
 */
#include "sync_engine/server/upload_journal.h"

#include "api/json.h"
#include "logger.h"
#include "platform/private_files.h"
#include "sync_engine/manifest/manifest.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <limits>

namespace ondrel::sync {

namespace bj = json::bj;

namespace {

// decode accepts only this version; a journal carrying any other version is treated as damaged.
constexpr int formatVersion = 1;
// A journal larger than this is none of ours.
constexpr qint64 maxFileBytes = 4 << 20;
constexpr qsizetype maxTextLength = 4096;

// Carries the reason a journal was refused. It is thrown by the readers below and turned into
// decode's `why` text.
struct Damaged {
    QString why;
};

// Throws rather than returning a null value, so a missing key is told apart from an explicit null.
// folder_id and file_uuid must be present even when null.
const bj::value& member(const bj::object& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end())
        throw Damaged{QStringLiteral("falta \"%1\"").arg(QLatin1String(key))};
    return it->value();
}

// Accepts a signed JSON integer, or an unsigned one no larger than max, and then checks the range.
// An unsigned 2^63 against the int64 maximum fails the first test.
qint64 integer(const bj::object& o, const char* key, qint64 min, qint64 max) {
    const bj::value& v = member(o, key);
    qint64 n = 0;
    if (v.is_int64())
        n = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= quint64(max))
        n = qint64(v.get_uint64());
    else
        throw Damaged{QStringLiteral("\"%1\" no es un número entero").arg(QLatin1String(key))};
    if (n < min || n > max)
        throw Damaged{QStringLiteral("\"%1\" está fuera de rango").arg(QLatin1String(key))};
    return n;
}

// A non-negative signed value is taken as unsigned. A negative value, or anything that is not an
// integer, is damage.
quint64 unsignedInteger(const bj::object& o, const char* key) {
    const bj::value& v = member(o, key);
    if (v.is_uint64())
        return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0)
        return quint64(v.get_int64());
    throw Damaged{QStringLiteral("\"%1\" no es un número entero").arg(QLatin1String(key))};
}

// Empty text is refused too. Every text field read here therefore holds at least one character, at
// most maxTextLength of them, and no NUL.
QString text(const bj::object& o, const char* key) {
    const bj::value& v = member(o, key);
    if (!v.is_string())
        throw Damaged{QStringLiteral("\"%1\" no es texto").arg(QLatin1String(key))};
    const QString out = json::toQString(v.get_string());
    if (out.isEmpty() || out.size() > maxTextLength || out.contains(QChar(0)))
        throw Damaged{QStringLiteral("\"%1\" no es válido").arg(QLatin1String(key))};
    return out;
}

// Only lowercase hex digits pass, so an uppercase digest of the right length is damage.
bool isLowerHex(const QString& s, qsizetype length) {
    return s.size() == length && std::all_of(s.cbegin(), s.cend(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
           });
}

// An upload's id as servers give them: letters, digits, '-' and '_'.
bool isSessionId(const QString& s) {
    // The empty string passes this test, but text() has already refused it. Ids are limited to 200
    // characters.
    return s.size() <= 200 && std::all_of(s.cbegin(), s.cend(), [](QChar c) {
               return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                      (c >= u'A' && c <= u'Z') || c == u'-' || c == u'_';
           });
}

JournalEntry entryOf(const bj::value& value) {
    if (!value.is_object())
        throw Damaged{QStringLiteral("una entrada no es un objeto")};
    const bj::object& o = value.get_object();
    // 2^53 bounds chunk size and size; every integer up to it is exact as a double.
    constexpr qint64 maxSize = qint64(1) << 53;
    JournalEntry e;
    e.path = text(o, "path");
    // The path must be absolute and already clean. "/a//b", "/a/./b" or a trailing slash differ
    // from cleanPath's result and are refused, as is any "." or ".." segment.
    const QStringList segments = e.path.split(u'/');
    if (!QDir::isAbsolutePath(e.path) || QDir::cleanPath(e.path) != e.path ||
        segments.contains(QStringLiteral("..")) || segments.contains(QStringLiteral(".")))
        throw Damaged{QStringLiteral("\"path\" no es una ruta absoluta")};
    e.uploadUuid = text(o, "upload_uuid");
    if (!isSessionId(e.uploadUuid))
        throw Damaged{QStringLiteral("\"upload_uuid\" no es válido")};
    e.chunkSize = integer(o, "chunk_size", 1, maxSize);
    e.size = integer(o, "size", 1, maxSize);
    // Bounded by e.chunks() computed on the fields set so far, so a value equal to it passes.
    e.chunksDone = integer(o, "chunks_done", 0, e.chunks());
    // Any signed 64-bit value passes, times before the epoch included.
    e.mtimeNs = integer(o, "mtime_ns", std::numeric_limits<qint64>::min(),
                        std::numeric_limits<qint64>::max());
    e.inode = unsignedInteger(o, "inode");
    e.device = unsignedInteger(o, "device");
    e.hash = text(o, "hash");
    if (!isLowerHex(e.hash, 64))
        throw Damaged{QStringLiteral("\"hash\" no es un SHA-256")};
    e.name = text(o, "name");
    // The name must be a single path component.
    if (e.name.contains(u'/'))
        throw Damaged{QStringLiteral("\"name\" no es un nombre")};
    // A null here leaves the field unset; any other value is checked like the required fields.
    if (!member(o, "folder_id").is_null())
        e.folderId = integer(o, "folder_id", 0, std::numeric_limits<qint64>::max());
    if (!member(o, "file_uuid").is_null())
        e.fileUuid = text(o, "file_uuid");
    e.startedMs = integer(o, "started_ms", 0, std::numeric_limits<qint64>::max());
    return e;
}

} // namespace

// An upload may continue only when the file and the upload's target match the entry exactly. That
// means the same size, mtime, inode, device, hash, name, folder, file uuid and chunk size, with
// the recorded progress within the chunk count.
bool JournalEntry::continues(const FileStat& now, const QString& nowHash, const QString& nowName,
                             std::optional<qint64> nowFolderId,
                             const std::optional<QString>& nowFileUuid, qint64 nowChunkSize) const {
    return now.isFile && now.size == size && now.mtimeNs == mtimeNs && now.inode == inode &&
           now.device == device && nowHash == hash && nowName == name && nowFolderId == folderId &&
           nowFileUuid == fileUuid && nowChunkSize == chunkSize && chunksDone <= chunks();
}

// Writes every key that decode requires, folder_id and file_uuid included even when unset.
QByteArray UploadJournal::encode(const std::vector<JournalEntry>& entries) {
    bj::array list;
    for (const JournalEntry& e : entries) {
        bj::object o;
        o["path"] = json::toJson(e.path);
        o["upload_uuid"] = json::toJson(e.uploadUuid);
        o["chunk_size"] = e.chunkSize;
        o["chunks_done"] = e.chunksDone;
        o["size"] = e.size;
        o["mtime_ns"] = e.mtimeNs;
        o["inode"] = e.inode;
        o["device"] = e.device;
        o["hash"] = json::toJson(e.hash);
        o["name"] = json::toJson(e.name);
        o["folder_id"] = json::toJson(e.folderId);
        o["file_uuid"] = json::toJson(e.fileUuid);
        o["started_ms"] = e.startedMs;
        list.push_back(std::move(o));
    }
    bj::object top;
    top["version"] = formatVersion;
    top["uploads"] = std::move(list);
    return json::serialize(top);
}

// One bad entry makes the whole journal refused, never just part of it. The reason goes into `why`
// when that pointer is given.
std::optional<std::vector<JournalEntry>> UploadJournal::decode(const QByteArray& bytes,
                                                               QString* why) {
    try {
        // Checked before parsing, so an oversized file costs no parse.
        if (bytes.size() > maxFileBytes)
            throw Damaged{QStringLiteral("demasiado grande")};
        const bj::value parsed = json::parse(bytes);
        if (!parsed.is_object())
            throw Damaged{QStringLiteral("no es un objeto JSON")};
        const bj::object& top = parsed.get_object();
        if (integer(top, "version", formatVersion, formatVersion) != formatVersion)
            throw Damaged{QStringLiteral("versión desconocida")};
        const bj::value& uploads = member(top, "uploads");
        // A list longer than maxEntries is damage, the same cap that put keeps.
        if (!uploads.is_array() || uploads.get_array().size() > size_t(maxEntries))
            throw Damaged{QStringLiteral("\"uploads\" no es una lista válida")};
        std::vector<JournalEntry> out;
        for (const bj::value& item : uploads.get_array()) {
            JournalEntry e = entryOf(item);
            // Two entries for one path make the journal damaged rather than letting one of them
            // win. The scan is quadratic, bounded by maxEntries.
            if (std::any_of(out.cbegin(), out.cend(),
                            [&](const JournalEntry& seen) { return seen.path == e.path; }))
                throw Damaged{QStringLiteral("dos entradas del mismo archivo")};
            out.push_back(std::move(e));
        }
        return out;
    } catch (const Damaged& d) {
        if (why)
            *why = d.why;
    } catch (const std::exception& e) {
        if (why)
            *why = QString::fromUtf8(e.what());
    }
    return std::nullopt;
}

// Runs once per object: the flag is set before reading, so a missing or damaged file is not read
// again on later calls.
void UploadJournal::_load() {
    if (_loaded)
        return;
    _loaded = true;
    QFile file(_file);
    if (!file.open(QIODevice::ReadOnly))
        return; // none yet
    // Reads one byte past the limit, so an oversized file reaches decode still too large and is
    // refused, not cut to a prefix.
    const QByteArray bytes = file.read(maxFileBytes + 1);
    file.close();
    QString why;
    std::optional<std::vector<JournalEntry>> read = decode(bytes, &why);
    if (!read) {
        QString aside;
        // An empty result means the file was set aside. Otherwise it stays where it is until the
        // next _save replaces or deletes it.
        const QString failed = setAside(_file, &aside);
        AppLog::log(
            failed.isEmpty()
                ? QStringLiteral("subidas: el diario \"%1\" no es válido (%2); apartado como "
                                 "\"%3\", las subidas empiezan de cero")
                      .arg(_file, why, aside)
                : QStringLiteral("subidas: el diario \"%1\" no es válido (%2) y no se pudo "
                                 "apartar (%3); se sobrescribe")
                      .arg(_file, why, failed));
        return;
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qsizetype before = qsizetype(read->size());
    // Entries started more than keptMs ago are dropped. One whose startedMs lies in the future has
    // a negative age and is kept.
    std::erase_if(*read, [now](const JournalEntry& e) { return now - e.startedMs > keptMs; });
    _entries = std::move(*read);
    // The file is rewritten only when expiry removed something, so a plain read never writes.
    if (qsizetype(_entries.size()) != before)
        _save();
}

// With no file name nothing is written, and the entries live only in memory.
void UploadJournal::_save() {
    if (_file.isEmpty())
        return;
    // With no entries left, the file is deleted rather than written as an empty list.
    if (_entries.empty()) {
        if (QFileInfo::exists(_file) && !QFile::remove(_file))
            AppLog::log(QStringLiteral("subidas: no se pudo borrar el diario \"%1\"").arg(_file));
        return;
    }
    platform::makePrivateDir(QFileInfo(_file).absolutePath());
    // QSaveFile writes a temporary file and replaces the journal only on commit, so a failed write
    // leaves the previous journal in place.
    QSaveFile file(_file);
    const QByteArray bytes = encode(_entries);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
        !platform::commitOwnerOnly(file))
        AppLog::log(QStringLiteral("subidas: no se pudo guardar el diario \"%1\": %2")
                        .arg(_file, file.errorString()));
}

// Returns a copy, so later put or remove calls leave what the caller holds unchanged.
std::optional<JournalEntry> UploadJournal::find(const QString& path) {
    _load();
    for (const JournalEntry& e : _entries)
        if (e.path == path)
            return e;
    return std::nullopt;
}

// One entry per path: an existing one is replaced, and an identical one costs no write.
void UploadJournal::put(const JournalEntry& entry) {
    _load();
    const auto it = std::find_if(_entries.begin(), _entries.end(),
                                 [&](const JournalEntry& e) { return e.path == entry.path; });
    if (it != _entries.end()) {
        if (*it == entry)
            return;
        *it = entry;
    } else {
        _entries.push_back(entry);
        // The cap is applied after the new entry is added, so the new entry itself goes if its
        // startedMs is strictly the earliest.
        if (_entries.size() > size_t(maxEntries)) // the oldest goes
            _entries.erase(std::min_element(
                _entries.begin(), _entries.end(),
                [](const auto& a, const auto& b) { return a.startedMs < b.startedMs; }));
    }
    _save();
}

// Writes only when something was removed. Removing the last entry deletes the file through _save.
void UploadJournal::remove(const QString& path) {
    _load();
    const auto before = _entries.size();
    std::erase_if(_entries, [&](const JournalEntry& e) { return e.path == path; });
    if (_entries.size() != before)
        _save();
}

} // namespace ondrel::sync
