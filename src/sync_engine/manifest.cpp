/*
 * Reads and writes the sync manifest, a JSON object with a numeric cursor, a files object mapping
 * keys to entries (uuid, hash, size, optional server_name) and a folders object mapping keys to
 * numbers. decodeInto parses it once and passes each member to callbacks; readFile uses it on a
 * worker thread and decode uses it directly, while encode writes the same shape by hand. load
 * fills the in-memory maps and records whether the disk state is known or unreadable. save lets
 * only one write run at a time and skips writes whose state the file already holds. requestSave
 * batches requests behind a single-shot timer, and the destructor writes any unsaved change
 * synchronously.
 */
#include "sync_engine/manifest.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/next_emission.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace ondrel {

namespace bj = json::bj;

namespace {

// Every shape violation ends here, so parsing stops at the first bad member instead of returning a
// partial result.
[[noreturn]] void invalid(const QString& why) {
    throw TypeError(QStringLiteral("El manifiesto no es válido: %1").arg(why));
}

// A missing member and a null one read the same (nullopt). Any other non-string type aborts the
// parse.
std::optional<QString> optionalText(const bj::object& o, std::string_view key) {
    const auto it = o.find(bj::string_view(key.data(), key.size()));
    if (it == o.end() || it->value().is_null())
        return std::nullopt;
    if (!it->value().is_string())
        invalid(QStringLiteral("\"%1\" debía ser texto").arg(QLatin1String(key)));
    return json::toQString(it->value().get_string());
}

// A member that must be an object, or null / missing (an empty object).
const bj::object* objectMember(const bj::object& o, std::string_view key) {
    const auto it = o.find(bj::string_view(key.data(), key.size()));
    if (it == o.end() || it->value().is_null())
        return nullptr;
    if (!it->value().is_object())
        invalid(QStringLiteral("\"%1\" debía ser un objeto").arg(QLatin1String(key)));
    return &it->value().get_object();
}

// What readFile produces, handed from the worker thread through a shared_ptr. failed separates an
// unreadable file from a missing one; a missing file yields empty maps and cursor 0 with failed
// false.
struct Loaded {
    qint64 cursor = 0;
    OrderedMap<QString, ManifestEntry> files;
    OrderedMap<QString, qint64> folders;
    QString error; // set when the file could not be read
    bool failed = false;
};

// The callbacks let readFile fill OrderedMaps and decode fill vectors from the same parser, with
// no intermediate container.
template <typename Sink>
void decodeInto(const QByteArray& bytes, qint64& cursor, Sink&& onFile, auto&& onFolder) {
    // One arena for the whole document: a manifest of 100,000 entries parses several times
    // faster than with an allocation per value.
    bj::monotonic_resource arena;
    boost::system::error_code ec;
    const bj::value root =
        bj::parse(bj::string_view(bytes.constData(), size_t(bytes.size())), ec, &arena);
    // Malformed JSON is a FormatError, kept apart from well-formed JSON of the wrong shape.
    if (ec)
        throw FormatError(QStringLiteral("El manifiesto no es JSON válido"));
    if (!root.is_object())
        invalid(QStringLiteral("no es un objeto JSON"));
    const bj::object& top = root.get_object();
    // cursor is 0 when the member is missing or null.
    cursor = 0;
    if (const auto it = top.find("cursor"); it != top.end() && !it->value().is_null()) {
        if (!json::isNumber(it->value()))
            invalid(QStringLiteral("\"cursor\" debía ser un número"));
        cursor = json::truncate(it->value());
    }
    if (const bj::object* files = objectMember(top, "files")) {
        for (const auto& member : *files) {
            // Entries are delivered in document order. A non-object entry aborts the whole parse,
            // so no caller keeps part of a bad manifest.
            if (!member.value().is_object())
                invalid(QStringLiteral("la entrada \"%1\" debía ser un objeto")
                            .arg(json::toQString(member.key())));
            onFile(json::toQString(member.key()),
                   ManifestEntry::fromJson(member.value().get_object()));
        }
    }
    if (const bj::object* folders = objectMember(top, "folders")) {
        for (const auto& member : *folders) {
            if (!json::isNumber(member.value()))
                invalid(QStringLiteral("la carpeta \"%1\" debía tener un número")
                            .arg(json::toQString(member.key())));
            onFolder(json::toQString(member.key()), json::truncate(member.value()));
        }
    }
}

Loaded readFile(const QString& path) {
    Loaded out;
    QFile file(path);
    // A missing manifest is not an error. It loads empty, so a first run starts from cursor 0.
    if (!file.exists())
        return out;
    if (!file.open(QIODevice::ReadOnly)) {
        out.failed = true;
        out.error = QStringLiteral("No se pudo leer el manifiesto \"%1\": %2")
                        .arg(path, file.errorString());
        return out;
    }
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it managed to read; checking error() catches a read that failed
    // partway through.
    if (file.error() != QFileDevice::NoError) {
        out.failed = true;
        out.error = QStringLiteral("No se pudo leer el manifiesto \"%1\": %2")
                        .arg(path, file.errorString());
        return out;
    }
    try {
        decodeInto(
            bytes, out.cursor,
            [&](QString key, ManifestEntry entry) { out.files.insert(key, std::move(entry)); },
            [&](QString key, qint64 id) { out.folders.insert(key, id); });
    } catch (const Error& e) {
        out.failed = true;
        out.error = e.text();
        out.files.clear();
        out.folders.clear();
        out.cursor = 0;
    }
    return out;
}

// Empty on success, else the reason. The old file stays whole until the new one has
// been written completely and flushed; then one rename replaces it.
QString writeFile(const QString& path, const Manifest::Content& content) {
    const QString dir = QFileInfo(path).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(dir))
        return QStringLiteral("No se pudo crear la carpeta \"%1\"").arg(dir);
    const QByteArray bytes = Manifest::encode(content);
    // QSaveFile writes to a temporary file and renames it over the path only on commit(). After a
    // short write commit() is never reached, the temporary file is dropped, and the old manifest
    // survives.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("No se pudo guardar el manifiesto \"%1\": %2")
            .arg(path, file.errorString());
    if (file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("No se pudo guardar el manifiesto \"%1\": %2")
            .arg(path, file.errorString());
    return {};
}

} // namespace

ManifestEntry ManifestEntry::fromJson(const bj::object& object) {
    ManifestEntry entry;
    // An absent or null uuid or hash stays unset. Text that is not a UUID or a hex digest is kept
    // as it came by FileId and ContentHash.
    if (auto uuid = optionalText(object, "uuid"))
        entry.uuid = sync::FileId(*uuid);
    if (auto hash = optionalText(object, "hash"))
        entry.hash = sync::ContentHash(*hash);
    if (const auto it = object.find("size"); it != object.end() && !it->value().is_null()) {
        if (!json::isNumber(it->value()))
            invalid(QStringLiteral("\"size\" debía ser un número"));
        entry.size = json::truncate(it->value());
    }
    entry.serverName = optionalText(object, "server_name");
    return entry;
}

bj::object ManifestEntry::toJson() const {
    bj::object o;
    o.reserve(4);
    // uuid and hash are always written, as null when unset; server_name only when present. This is
    // the same shape encode() produces.
    o.emplace("uuid", json::toJson(uuid ? std::optional<QString>(uuid->text()) : std::nullopt));
    o.emplace("hash", json::toJson(hash ? std::optional<QString>(hash->text()) : std::nullopt));
    o.emplace("size", size);
    if (serverName)
        o.emplace("server_name", json::toJson(serverName));
    return o;
}

Manifest::Manifest(QString file, QObject* parent) : QObject(parent), _file(std::move(file)) {}

// Copies the maps into vectors in iteration order, so a write can run on another thread while the
// maps keep changing.
Manifest::Content Manifest::snapshot() const {
    Content c;
    c.cursor = cursor;
    c.files.reserve(size_t(files.size()));
    for (const auto& item : files)
        c.files.emplace_back(item.key, item.value);
    c.folders.reserve(size_t(folders.size()));
    for (const auto& item : folders)
        c.folders.emplace_back(item.key, item.value);
    return c;
}

namespace {

// A JSON string exactly as Boost.JSON's serializer writes it (the rest of the program's JSON
// goes through it): text that needs no escape is copied as it is, anything else is handed
// to the serializer.
void appendString(QByteArray& out, const QString& text) {
    // Scanning UTF-8 bytes is enough here: every byte of a multibyte sequence is 0x80 or above.
    // Only bytes below 0x20, a quote or a backslash send the text to the serializer. For example,
    // a/b.txt is copied between quotes as it is, while a key containing a tab goes through
    // bj::serialize.
    const QByteArray utf8 = text.toUtf8();
    bool plain = true;
    for (const char c : utf8) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out.append('"');
        out.append(utf8);
        out.append('"');
        return;
    }
    const std::string escaped =
        bj::serialize(bj::string_view(utf8.constData(), size_t(utf8.size())));
    out.append(escaped.data(), qsizetype(escaped.size()));
}

// A UUID is written as its text straight away; other text as any string.
void appendOptional(QByteArray& out, const std::optional<sync::FileId>& id) {
    // A UUID is printed straight from its bytes. Any other id text goes through appendString
    // because it may need escaping.
    if (id && id->isUuid()) {
        out.append('"');
        id->appendUtf8(out);
        out.append('"');
    } else if (id) {
        appendString(out, id->text());
    } else {
        out.append("null");
    }
}

// A digest is written as its hexadecimal text straight away; other text as any string.
void appendHash(QByteArray& out, const std::optional<sync::ContentHash>& hash) {
    // Lowercase hex never needs escaping, so a digest is written between quotes directly.
    if (hash && hash->isDigest()) {
        out.append('"');
        hash->appendLatin1(out);
        out.append('"');
    } else if (hash) {
        appendString(out, hash->text());
    } else {
        out.append("null");
    }
}

} // namespace

QByteArray Manifest::encode(const Content& content) {
    QByteArray out;
    // The reserve is only an estimate: about 200 bytes per file entry, 60 per folder, plus 64 for
    // the frame. A larger manifest just grows the buffer.
    out.reserve(qsizetype(content.files.size()) * 200 + qsizetype(content.folders.size()) * 60 +
                64);
    out.append("{\"cursor\":");
    out.append(QByteArray::number(content.cursor));
    out.append(",\"files\":{");
    // first keeps the comma off the first member; it is reset again for the folders object.
    bool first = true;
    for (const auto& [key, entry] : content.files) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, key);
        out.append(":{\"uuid\":");
        appendOptional(out, entry.uuid);
        out.append(",\"hash\":");
        appendHash(out, entry.hash);
        out.append(",\"size\":");
        out.append(QByteArray::number(entry.size));
        // server_name is written only when set, so a manifest without it reads back through decode
        // unchanged.
        if (entry.serverName) {
            out.append(",\"server_name\":");
            appendString(out, *entry.serverName);
        }
        out.append('}');
    }
    out.append("},\"folders\":{");
    first = true;
    for (const auto& [key, id] : content.folders) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, key);
        out.append(':');
        out.append(QByteArray::number(id));
    }
    out.append("}}");
    return out;
}

// Unlike readFile, decode lets every parse error reach its caller.
Manifest::Content Manifest::decode(const QByteArray& bytes) {
    Content c;
    decodeInto(
        bytes, c.cursor,
        [&](QString key, ManifestEntry entry) { c.files.emplace_back(key, std::move(entry)); },
        [&](QString key, qint64 id) { c.folders.emplace_back(key, id); });
    return c;
}

Manifest::~Manifest() {
    // A write under way finishes first; then whatever changed since is written here, so
    // that an engine that goes away mid-pass loses no record.
    if (_inFlight.isRunning())
        _inFlight.waitForFinished();
    // The file is written back only when _disk is Known, that is after a successful load or save.
    // An unreadable manifest is therefore never overwritten. Comparing against _written skips the
    // write when nothing changed.
    if (_disk == Disk::Known && !(_state() == _written)) {
        const QString error = writeFile(_file, snapshot());
        if (!error.isEmpty())
            AppLog::log(QStringLiteral("manifest: %1").arg(error));
    }
}

QCoro::Task<> Manifest::load() {
    QPointer<Manifest> self(this);
    // The maps are cleared before the read starts, so the manifest is empty until it finishes and
    // stays empty after a failure.
    files.clear();
    folders.clear();
    cursor = 0;
    // By pointer: a future hands out copies of its result.
    auto reading =
        QtConcurrent::run([path = _file] { return std::make_shared<Loaded>(readFile(path)); });
    const std::shared_ptr<Loaded> read = co_await reading;
    // Resetting the future drops its reference to the shared Loaded, so the maps below are moved
    // out of an object only this coroutine holds.
    reading = {};
    // The manifest may have been destroyed while the worker read the file; QPointer detects that,
    // and nothing is touched.
    if (!self)
        co_return;
    Loaded& loaded = *read;
    if (loaded.failed) {
        // Unreadable blocks every later save, so a manifest that exists but could not be parsed is
        // never replaced by an empty one.
        _disk = Disk::Unreadable;
        throw Error(loaded.error);
    }
    cursor = loaded.cursor;
    files = std::move(loaded.files);
    folders = std::move(loaded.folders);
    _disk = Disk::Known;
    // Recording the loaded state lets a save with no change in between skip the write.
    _written = _state();
}

QCoro::Task<> Manifest::save() {
    QPointer<Manifest> self(this);
    if (_disk == Disk::Unreadable)
        throw Error(
            QStringLiteral("El manifiesto \"%1\" no se pudo leer; no se sobrescribe").arg(_file));
    // Each call takes a sequence number and returns once a completed write covers it. A write
    // covers every request numbered up to _requestSeq at its start. Example: write A runs for
    // request 1 while requests 2 and 3 wait. Request 2 wakes first and writes with covers 3.
    // Request 3 waits again, then finds _writtenSeq at 3 and returns.
    const quint64 wanted = ++_requestSeq;
    while (_writtenSeq < wanted) {
        if (_saving) {
            // Wait for the running write; the first waiter to wake writes what is current.
            _followUpQueued = true;
            co_await nextEmission(this, &Manifest::saveEnded);
            if (!self)
                co_return;
            continue;
        }
        const quint64 covers = _requestSeq;
        // The state is captured together with the snapshot, and _written later gets this value.
        // Changes made while the write runs therefore still count as unsaved.
        const State state = _state();
        // Nothing changed since the last successful write, so the request is met without touching
        // the disk.
        if (_disk == Disk::Known && state == _written) {
            _writtenSeq = std::max(_writtenSeq, covers); // the file already holds this
            continue;
        }
        _saving = true;
        _followUpQueued = false;
        _inFlight = QtConcurrent::run(
            [path = _file, content = snapshot()] { return writeFile(path, content); });
        const QString error = co_await _inFlight;
        if (!self)
            co_return;
        // saveEnded is emitted after success and failure alike, so waiters always wake. After a
        // failure the next waiter retries with the current state, and this caller gets the error.
        _saving = false;
        if (error.isEmpty()) {
            _writtenSeq = std::max(_writtenSeq, covers);
            _disk = Disk::Known;
            _written = state;
            Q_EMIT saved();
        }
        Q_EMIT saveEnded();
        if (!error.isEmpty())
            throw Error(error);
    }
}

void Manifest::requestSave() {
    if (!_requestTimer) {
        _requestTimer = new QTimer(this);
        _requestTimer->setSingleShot(true);
        connect(_requestTimer, &QTimer::timeout, this, [this] {
            // A timed save has no caller waiting for it, so its errors are only logged.
            [](QPointer<Manifest> self) -> QCoro::Task<> {
                try {
                    co_await self->save();
                } catch (const std::exception& e) {
                    AppLog::log(QStringLiteral("manifest: %1").arg(errorText(e)));
                }
            }(this);
        });
    }
    // A request made while the timer runs does not restart it, so the save begins
    // requestedSaveDelayMs after the first request of a burst, not the last.
    if (!_requestTimer->isActive())
        _requestTimer->start(requestedSaveDelayMs);
}

} // namespace ondrel
