#include "sync_engine/manifest/manifest.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/private_files.h"
#include "sync_engine/local/path_rules.h"

#include <boost/json/basic_parser_impl.hpp>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDateTime>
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

[[noreturn]] void invalid(const QString& why) {
    throw TypeError(QStringLiteral("El manifiesto no es válido: %1").arg(why));
}

// A member that may be missing or null; one of another form than `is` accepts refuses the
// file ("… debía ser `form`").
template <typename Is, typename Get>
auto optionalMember(const bj::object& o, std::string_view key, const char* form, Is is, Get get)
    -> std::optional<decltype(get(std::declval<const bj::value&>()))> {
    const auto it = o.find(bj::string_view(key.data(), key.size()));
    if (it == o.end() || it->value().is_null())
        return std::nullopt;
    if (!is(it->value()))
        invalid(
            QStringLiteral("\"%1\" debía ser %2").arg(QLatin1String(key), QString::fromUtf8(form)));
    return get(it->value());
}

std::optional<QString> optionalText(const bj::object& o, std::string_view key) {
    return optionalMember(
        o, key, "texto", [](const bj::value& v) { return v.is_string(); },
        [](const bj::value& v) { return json::toQString(v.get_string()); });
}

std::optional<qint64> optionalInt(const bj::object& o, std::string_view key) {
    return optionalMember(
        o, key, "un número", [](const bj::value& v) { return v.is_int64(); },
        [](const bj::value& v) { return qint64(v.get_int64()); });
}

std::optional<bool> optionalBool(const bj::object& o, std::string_view key) {
    return optionalMember(
        o, key, "verdadero o falso", [](const bj::value& v) { return v.is_bool(); },
        [](const bj::value& v) { return v.get_bool(); });
}

struct Loaded {
    qint64 cursor = 0;
    QMap<QString, PendingFile> pending;
    QMap<QString, SentVersion> sent;
    QMap<QString, qint64> detached;
    OrderedMap<QString, ManifestEntry> files;
    OrderedMap<QString, qint64> folders;
    QString error; // set when the file could not be read
    bool failed = false;
    bool damaged = false; // read, but not a manifest (not JSON, wrong types)
    QStringList dropped;  // records refused, in words for the person
};

// Reads a manifest as the parser goes through it, without building the document: a
// manifest of 300,000 records as a tree of values would take several times the memory of
// the records themselves. Members are read as they come, in the file's order; unknown
// members, of any form, are passed over. A type error is kept and reported once the whole
// text has proved to be JSON, so a file that is not JSON is always reported as such.
template <typename OnFile, typename OnFolder> class ManifestReader {
public:
    ManifestReader(OnFile onFile, OnFolder onFolder)
        : _parser(bj::parse_options(), std::move(onFile), std::move(onFolder)) {}

    // Feeds the next bytes; `last` for the final ones. Throws FormatError / TypeError.
    void feed(const char* data, size_t size, bool last) {
        if (_complete) {
            trailing(data, size);
        } else {
            boost::system::error_code ec;
            const size_t used = _parser.write_some(!last, data, size, ec);
            if (ec)
                notJson();
            if (_parser.done()) {
                _complete = true;
                trailing(data + used, size - used);
            }
        }
        if (!last)
            return;
        if (!_complete)
            notJson();
        if (const auto& why = _parser.handler().typeError)
            invalid(*why);
    }
    qint64 cursor() const { return _parser.handler().cursor; }
    // The "pending", "sent" and "detached" members, read once the whole text has been fed.
    QMap<QString, PendingFile> pending() const {
        return capturedMap<PendingFile>(_parser.handler().pending, "pending");
    }
    QMap<QString, SentVersion> sent() const {
        return capturedMap<SentVersion>(_parser.handler().sent, "sent");
    }
    // The "detached" member, read once the whole text has been fed.
    QMap<QString, qint64> detached() const {
        QMap<QString, qint64> out;
        const auto& captured = _parser.handler().detached;
        if (!captured)
            return out;
        for (const auto& item : captured->get_object()) {
            if (!item.value().is_int64())
                invalid(QStringLiteral("\"detached\" debía tener números"));
            out.insert(json::toQString(item.key()), item.value().get_int64());
        }
        return out;
    }

private:
    // A member captured whole: an object of objects, each read by T::fromJson.
    template <typename T>
    static QMap<QString, T> capturedMap(const std::optional<bj::value>& captured,
                                        const char* name) {
        QMap<QString, T> out;
        if (!captured)
            return out;
        for (const auto& item : captured->get_object()) {
            if (!item.value().is_object())
                invalid(QStringLiteral("\"%1\" debía tener objetos").arg(QLatin1String(name)));
            out.insert(json::toQString(item.key()), T::fromJson(item.value().get_object()));
        }
        return out;
    }

    [[noreturn]] static void notJson() {
        throw FormatError(QStringLiteral("El manifiesto no es JSON válido"));
    }
    static void trailing(const char* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            if (data[i] != ' ' && data[i] != '\t' && data[i] != '\n' && data[i] != '\r')
                notJson();
        }
    }

    // What the next value stands for.
    enum class Slot {
        Root,
        Cursor,
        Files,
        Folders,
        Entry,
        Uuid,
        Hash,
        Size,
        ServerName,
        FolderId,
        Pending,
        Sent,
        Detached,
        Other
    };
    enum class Level { Top, Files, Entry, Folders };

    struct Handler {
        static constexpr size_t max_object_size = size_t(-1);
        static constexpr size_t max_array_size = size_t(-1);
        static constexpr size_t max_key_size = size_t(-1);
        static constexpr size_t max_string_size = size_t(-1);
        using ec_t = boost::system::error_code;

        OnFile onFile;
        OnFolder onFolder;
        qint64 cursor = 0;
        std::optional<QString> typeError;
        std::vector<Level> levels;
        Slot slot = Slot::Root;
        int skipping = 0; // depth inside a value passed over
        std::string key;  // the member name being read, in parts
        std::string text; // the string value being read, in parts
        QString entryKey;
        QString folderKey;
        ManifestEntry entry;
        // The "pending", "sent" and "detached" members are small: kept whole as values, built
        // as they are read.
        int capturing = 0; // depth inside one
        Slot captureOf = Slot::Other;
        std::vector<size_t> counts; // members or elements so far, at each depth
        bj::value_stack stack;
        std::optional<bj::value> pending;
        std::optional<bj::value> sent;
        std::optional<bj::value> detached;

        // A value of the captured member is complete.
        void captured() {
            if (capturing == 0) {
                (captureOf == Slot::Pending ? pending
                 : captureOf == Slot::Sent  ? sent
                                            : detached) = stack.release();
                valueDone();
            } else {
                ++counts.back();
            }
        }

        Handler(OnFile file, OnFolder folder)
            : onFile(std::move(file)), onFolder(std::move(folder)) {}

        // Notes the first type error; the rest of the text is only checked to be JSON.
        bool wrong(QString why) {
            if (!typeError)
                typeError = std::move(why);
            return true;
        }
        bool done() const { return typeError.has_value(); }

        // A value of the wrong type for its place (or of the right one, handled by the caller).
        bool mismatch() {
            switch (slot) {
            case Slot::Root:
                return wrong(QStringLiteral("no es un objeto JSON"));
            case Slot::Cursor:
                return wrong(QStringLiteral("\"cursor\" debía ser un número"));
            case Slot::Files:
                return wrong(QStringLiteral("\"files\" debía ser un objeto"));
            case Slot::Folders:
                return wrong(QStringLiteral("\"folders\" debía ser un objeto"));
            case Slot::Entry:
                return wrong(QStringLiteral("la entrada \"%1\" debía ser un objeto").arg(entryKey));
            case Slot::Uuid:
                return wrong(QStringLiteral("\"uuid\" debía ser texto"));
            case Slot::Hash:
                return wrong(QStringLiteral("\"hash\" debía ser texto"));
            case Slot::ServerName:
                return wrong(QStringLiteral("\"server_name\" debía ser texto"));
            case Slot::Size:
                return wrong(QStringLiteral("\"size\" debía ser un número"));
            case Slot::FolderId:
                return wrong(
                    QStringLiteral("la carpeta \"%1\" debía tener un número").arg(folderKey));
            case Slot::Pending:
                return wrong(QStringLiteral("\"pending\" debía ser un objeto"));
            case Slot::Sent:
                return wrong(QStringLiteral("\"sent\" debía ser un objeto"));
            case Slot::Detached:
                return wrong(QStringLiteral("\"detached\" debía ser un objeto"));
            case Slot::Other:
                return true;
            }
            return true;
        }
        // After a value: the next one is a member of the enclosing object.
        void valueDone() { slot = Slot::Other; }

        bool on_document_begin(ec_t&) { return true; }
        bool on_document_end(ec_t&) { return true; }

        bool on_object_begin(ec_t&) {
            if (done())
                return true;
            if (skipping) {
                ++skipping;
                return true;
            }
            if (capturing || slot == Slot::Pending || slot == Slot::Sent ||
                slot == Slot::Detached) {
                if (!capturing) {
                    stack.reset();
                    captureOf = slot;
                }
                ++capturing;
                counts.push_back(0);
                return true;
            }
            switch (slot) {
            case Slot::Root:
                levels.push_back(Level::Top);
                return true;
            case Slot::Files:
                levels.push_back(Level::Files);
                return true;
            case Slot::Folders:
                levels.push_back(Level::Folders);
                return true;
            case Slot::Entry:
                levels.push_back(Level::Entry);
                entry = ManifestEntry();
                return true;
            case Slot::Other:
                skipping = 1;
                return true;
            default:
                return mismatch();
            }
        }
        bool on_object_end(size_t, ec_t&) {
            if (done())
                return true;
            if (skipping) {
                --skipping;
                return true;
            }
            if (capturing) {
                stack.push_object(counts.back());
                counts.pop_back();
                --capturing;
                captured();
                return true;
            }
            const Level level = levels.back();
            levels.pop_back();
            if (level == Level::Entry)
                onFile(std::move(entryKey), std::move(entry));
            valueDone();
            return true;
        }
        bool on_array_begin(ec_t&) {
            if (done())
                return true;
            if (capturing) {
                ++capturing;
                counts.push_back(0);
                return true;
            }
            if (skipping || slot == Slot::Other) {
                ++skipping;
                return true;
            }
            return mismatch();
        }
        bool on_array_end(size_t, ec_t&) {
            if (done())
                return true;
            if (capturing) {
                stack.push_array(counts.back());
                counts.pop_back();
                --capturing;
                captured();
                return true;
            }
            if (skipping)
                --skipping;
            return true;
        }

        bool on_key_part(bj::string_view s, size_t, ec_t&) {
            if (!done() && !skipping)
                key.append(s.data(), s.size());
            return true;
        }
        bool on_key(bj::string_view s, size_t, ec_t&) {
            if (done() || skipping)
                return true;
            key.append(s.data(), s.size());
            if (capturing) {
                stack.push_key(key);
                key.clear();
                return true;
            }
            switch (levels.back()) {
            case Level::Top:
                slot = key == "cursor"     ? Slot::Cursor
                       : key == "files"    ? Slot::Files
                       : key == "folders"  ? Slot::Folders
                       : key == "pending"  ? Slot::Pending
                       : key == "sent"     ? Slot::Sent
                       : key == "detached" ? Slot::Detached
                                           : Slot::Other;
                break;
            case Level::Files:
                entryKey = json::toQString(key);
                slot = Slot::Entry;
                break;
            case Level::Entry:
                slot = key == "uuid"          ? Slot::Uuid
                       : key == "hash"        ? Slot::Hash
                       : key == "size"        ? Slot::Size
                       : key == "server_name" ? Slot::ServerName
                                              : Slot::Other;
                break;
            case Level::Folders:
                folderKey = json::toQString(key);
                slot = Slot::FolderId;
                break;
            }
            key.clear();
            return true;
        }

        bool on_string_part(bj::string_view s, size_t, ec_t&) {
            if (!done() && !skipping)
                text.append(s.data(), s.size());
            return true;
        }
        bool on_string(bj::string_view s, size_t, ec_t&) {
            if (done() || skipping)
                return true;
            text.append(s.data(), s.size());
            if (capturing) {
                stack.push_string(text);
                text.clear();
                captured();
                return true;
            }
            bool taken = true;
            switch (slot) {
            case Slot::Uuid:
                entry.uuid = json::toQString(text);
                break;
            case Slot::Hash: {
                // A digest straight from its bytes; other text as it came.
                auto hash = sync::ContentHash::fromLatin1(
                    QByteArrayView(text.data(), qsizetype(text.size())));
                entry.hash =
                    hash.isDigest() ? std::move(hash) : sync::ContentHash(json::toQString(text));
                break;
            }
            case Slot::ServerName:
                entry.serverName = json::toQString(text);
                break;
            default:
                taken = false;
            }
            text.clear();
            if (!taken)
                mismatch();
            valueDone();
            return true;
        }

        bool number(qint64 value) {
            if (done() || skipping)
                return true;
            if (capturing) {
                stack.push_int64(value);
                captured();
                return true;
            }
            switch (slot) {
            case Slot::Cursor:
                cursor = value;
                break;
            case Slot::Size:
                entry.size = value;
                break;
            case Slot::FolderId:
                onFolder(std::move(folderKey), value);
                break;
            default:
                mismatch();
            }
            valueDone();
            return true;
        }
        bool on_number_part(bj::string_view, ec_t&) { return true; }
        bool on_int64(std::int64_t i, bj::string_view, ec_t&) { return number(i); }
        bool on_uint64(std::uint64_t u, bj::string_view, ec_t&) {
            return number(json::truncate(bj::value(u)));
        }
        bool on_double(double d, bj::string_view, ec_t&) {
            return number(json::truncate(bj::value(d)));
        }
        bool on_bool(bool b, ec_t&) {
            if (!done() && capturing) {
                stack.push_bool(b);
                captured();
                return true;
            }
            if (!done() && !skipping)
                mismatch();
            valueDone();
            return true;
        }
        bool on_null(ec_t&) {
            if (done() || skipping)
                return true;
            if (capturing) {
                stack.push_null();
                captured();
                return true;
            }
            // A null member is a missing one; a null file entry or folder id is not.
            if (slot == Slot::Root || slot == Slot::Entry || slot == Slot::FolderId)
                mismatch();
            valueDone();
            return true;
        }
        bool on_comment_part(bj::string_view, ec_t&) { return true; }
        bool on_comment(bj::string_view, ec_t&) { return true; }
    };

    bj::basic_parser<Handler> _parser;
    bool _complete = false;
};

Loaded readFile(const QString& path) {
    Loaded out;
    QFile file(path);
    if (!file.exists())
        return out;
    const auto unreadable = [&] {
        out.failed = true;
        out.error = QStringLiteral("No se pudo leer el manifiesto \"%1\": %2")
                        .arg(path, file.errorString());
        out.files.clear();
        out.folders.clear();
        out.cursor = 0;
    };
    if (!file.open(QIODevice::ReadOnly)) {
        unreadable();
        return out;
    }
    try {
        // Read in blocks and parsed as it comes: the file is never in memory whole.
        const auto onFile = [&](QString key, ManifestEntry entry) {
            out.files.insert(key, std::move(entry));
        };
        const auto onFolder = [&](QString key, qint64 id) { out.folders.insert(key, id); };
        ManifestReader<decltype(onFile), decltype(onFolder)> reader(onFile, onFolder);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (;;) {
            const qint64 n = file.read(block.data(), block.size());
            if (n < 0) {
                unreadable();
                return out;
            }
            reader.feed(block.constData(), size_t(n), n == 0);
            if (n == 0)
                break;
        }
        out.cursor = reader.cursor();
        out.pending = reader.pending();
        out.sent = reader.sent();
        out.detached = reader.detached();
    } catch (const Error& e) {
        out.failed = true;
        out.damaged = true;
        out.error = e.text();
        out.files.clear();
        out.folders.clear();
        out.pending.clear();
        out.sent.clear();
        out.detached.clear();
        out.cursor = 0;
    }
    return out;
}

QString droppedLine(const QString& key, const QString& why) {
    return QStringLiteral("Se descartó el registro \"%1\" del manifiesto: %2").arg(key, why);
}

// Why a recorded path cannot be acted on: what the server's names may not do either (leave
// the root, stand for the engine's own files). A name this volume holds but today's server
// would refuse (a "\\" from an older server) stays: its file is here, and synced.
std::optional<QString> refusedKey(const QString& key) {
    if (key.isEmpty())
        return QStringLiteral("la ruta está vacía");
    if (sync::leavesRoot(key))
        return QStringLiteral("queda fuera de la carpeta de sincronización");
    if (sync::isReservedTopName(key.section(QLatin1Char('/'), 0, 0)))
        return sync::reservedNameText();
    return std::nullopt;
}

// Records a careless hand, a bad copy or an older fault may have left: paths that are not
// paths below the root go, and a server file recorded at several places keeps one of them
// (the first whose file is here, else the first). Two records of one file would make the
// engine take the missing one for a deletion.
void dropUnusable(Loaded& loaded, const std::function<bool(const QString&)>& present) {
    QHash<QString, QStringList> placesOf; // uuid -> keys, in the file's order
    std::vector<QString> refused;
    for (const auto& item : loaded.files) {
        if (const auto why = refusedKey(item.key)) {
            refused.push_back(item.key);
            loaded.dropped.append(droppedLine(item.key, *why));
        } else if (item.value.uuid) {
            placesOf[item.value.uuid->text()].append(item.key);
        }
    }
    for (const QString& key : refused)
        loaded.files.remove(key);
    for (auto it = placesOf.cbegin(); it != placesOf.cend(); ++it) {
        const QStringList& keys = *it;
        if (keys.size() < 2)
            continue;
        QString kept = keys.first();
        if (present) {
            for (const QString& key : keys) {
                if (present(key)) {
                    kept = key;
                    break;
                }
            }
        }
        for (const QString& key : keys) {
            if (key == kept)
                continue;
            loaded.files.remove(key);
            loaded.dropped.append(droppedLine(
                key, QStringLiteral("el mismo archivo del servidor ya está registrado en \"%1\"")
                         .arg(kept)));
        }
    }
    std::vector<QString> refusedFolders;
    for (const auto& item : loaded.folders) {
        if (const auto why = refusedKey(item.key)) {
            refusedFolders.push_back(item.key);
            loaded.dropped.append(droppedLine(item.key, *why));
        }
    }
    for (const QString& key : refusedFolders)
        loaded.folders.remove(key);
    for (auto it = loaded.detached.begin(); it != loaded.detached.end();) {
        if (refusedKey(it.key()))
            it = loaded.detached.erase(it);
        else
            ++it;
    }
}

// Empty on success, else the reason. The old file stays whole until the new one has
// been written completely and flushed; then one rename replaces it.
QString writeFile(const QString& path, const Manifest::Snapshot& content) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!platform::makePrivateDir(dir))
        return QStringLiteral("No se pudo crear la carpeta \"%1\"").arg(dir);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("No se pudo guardar el manifiesto \"%1\": %2")
            .arg(path, file.errorString());
    // Written as it is encoded: the text of a large manifest is never in memory whole.
    bool written = true;
    Manifest::encodeTo(content, [&](const QByteArray& block) {
        written = written && file.write(block) == block.size();
    });
    if (!written || !platform::commitOwnerOnly(file))
        return QStringLiteral("No se pudo guardar el manifiesto \"%1\": %2")
            .arg(path, file.errorString());
    return {};
}

} // namespace

// A manifest that is not one is moved aside, kept for diagnosis, and a new one begins: the
// next pass then finds the files as a first sync does, which deletes nothing on either side.
// Empty on success, else why it could not be moved.
QString setAside(const QString& path, QString* aside) {
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 1; n < 100; ++n) {
        const QString target = n == 1 ? QStringLiteral("%1.damaged-%2").arg(path, stamp)
                                      : QStringLiteral("%1.damaged-%2-%3").arg(path, stamp).arg(n);
        if (QFileInfo::exists(target))
            continue;
        QFile file(path);
        if (!file.rename(target))
            return file.errorString();
        *aside = target;
        return {};
    }
    return QStringLiteral("ya hay demasiadas copias apartadas");
}

ManifestEntry ManifestEntry::fromJson(const bj::object& object) {
    ManifestEntry entry;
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
    o.emplace("uuid", json::toJson(uuid ? std::optional<QString>(uuid->text()) : std::nullopt));
    o.emplace("hash", json::toJson(hash ? std::optional<QString>(hash->text()) : std::nullopt));
    o.emplace("size", size);
    if (serverName)
        o.emplace("server_name", json::toJson(serverName));
    return o;
}

Manifest::Manifest(QString file, QObject* parent) : QObject(parent), _file(std::move(file)) {}

Manifest::Snapshot Manifest::snapshot() const {
    return Snapshot{cursor, files.items(), folders.items(), pending, sent, detached};
}

PendingFile PendingFile::fromJson(const bj::object& o) {
    PendingFile p;
    p.name = optionalText(o, "name").value_or(QString());
    p.hash = optionalText(o, "hash");
    p.reason = optionalText(o, "reason").value_or(QString());
    p.folderId = optionalInt(o, "folder_id");
    p.size = optionalInt(o, "size").value_or(0);
    p.attempts = int(optionalInt(o, "attempts").value_or(0));
    p.nextTryMs = optionalInt(o, "next_try").value_or(0);
    return p;
}

SentVersion SentVersion::fromJson(const bj::object& o) {
    SentVersion v;
    v.hash = optionalText(o, "hash").value_or(QString());
    v.since = optionalInt(o, "since").value_or(0);
    v.ownEvent = optionalInt(o, "own_event").value_or(0);
    v.storedAtMs = optionalInt(o, "stored_at");
    v.overtaken = optionalBool(o, "overtaken").value_or(false);
    return v;
}

bj::object SentVersion::toJson() const {
    bj::object o;
    o.emplace("hash", json::toJson(hash));
    o.emplace("since", since);
    o.emplace("own_event", ownEvent);
    o.emplace("stored_at", json::toJson(storedAtMs));
    o.emplace("overtaken", overtaken);
    return o;
}

bj::object PendingFile::toJson() const {
    bj::object o;
    o.emplace("name", json::toJson(name));
    o.emplace("folder_id", json::toJson(folderId));
    o.emplace("hash", json::toJson(hash));
    o.emplace("size", size);
    o.emplace("attempts", attempts);
    o.emplace("next_try", nextTryMs);
    o.emplace("reason", json::toJson(reason));
    return o;
}

namespace {

// A JSON string exactly as Boost.JSON's serializer writes it (the rest of the program's JSON
// goes through it): text that needs no escape is copied as it is, anything else is handed
// to the serializer.
void appendString(QByteArray& out, const QString& text) {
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
void appendId(QByteArray& out, const std::optional<sync::FileId>& id) {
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

// `,"name":{…}` for a member of few records, only when it holds any.
template <typename T>
void appendSmallMap(QByteArray& out, const char* name, const QMap<QString, T>& map) {
    if (map.isEmpty())
        return;
    bj::object members;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        members.emplace(it.key().toStdString(), it->toJson());
    out.append(",\"");
    out.append(name);
    out.append("\":");
    out.append(json::serialize(bj::value(std::move(members))));
}

// The manifest's text, from the records as `eachFile` and `eachFolder` hand them over (each
// calls its argument with every key and value in order).
template <typename Files, typename Folders>
void encodeRecords(qint64 cursor, const Files& eachFile, const Folders& eachFolder,
                   const QMap<QString, PendingFile>& pending,
                   const QMap<QString, SentVersion>& sent, const QMap<QString, qint64>& detached,
                   const std::function<void(const QByteArray&)>& write) {
    constexpr qsizetype blockSize = 1 << 20;
    QByteArray out;
    out.reserve(blockSize + 4096);
    const auto flushFull = [&] {
        if (out.size() >= blockSize) {
            write(out);
            out.resize(0); // keeps its capacity
        }
    };
    out.append("{\"cursor\":");
    out.append(QByteArray::number(cursor));
    out.append(",\"files\":{");
    bool first = true;
    eachFile([&](const QString& key, const ManifestEntry& entry) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, key);
        out.append(":{\"uuid\":");
        appendId(out, entry.uuid);
        out.append(",\"hash\":");
        appendHash(out, entry.hash);
        out.append(",\"size\":");
        out.append(QByteArray::number(entry.size));
        if (entry.serverName) {
            out.append(",\"server_name\":");
            appendString(out, *entry.serverName);
        }
        out.append('}');
        flushFull();
    });
    out.append("},\"folders\":{");
    first = true;
    eachFolder([&](const QString& key, qint64 id) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, key);
        out.append(':');
        out.append(QByteArray::number(id));
        flushFull();
    });
    out.append('}');
    appendSmallMap(out, "pending", pending);
    appendSmallMap(out, "sent", sent);
    if (!detached.isEmpty()) {
        out.append(",\"detached\":{");
        bool firstDetached = true;
        for (auto it = detached.cbegin(); it != detached.cend(); ++it) {
            if (!firstDetached)
                out.append(',');
            firstDetached = false;
            appendString(out, it.key());
            out.append(':');
            out.append(QByteArray::number(*it));
        }
        out.append('}');
    }
    out.append('}');
    write(out);
}

// Calls `f` with the key and value of every live entry of `items`, in order.
template <typename Items, typename F> void eachLive(const Items& items, F&& f) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].live)
            f(items[i].key, items[i].value);
    }
}

template <typename C> QByteArray encodedWhole(const C& content) {
    QByteArray bytes;
    Manifest::encodeTo(content, [&bytes](const QByteArray& block) { bytes.append(block); });
    return bytes;
}

} // namespace

void Manifest::encodeTo(const Content& content,
                        const std::function<void(const QByteArray&)>& write) {
    encodeRecords(
        content.cursor,
        [&](const auto& f) {
            for (const auto& [key, entry] : content.files)
                f(key, entry);
        },
        [&](const auto& f) {
            for (const auto& [key, id] : content.folders)
                f(key, id);
        },
        content.pending, content.sent, content.detached, write);
}

void Manifest::encodeTo(const Snapshot& content,
                        const std::function<void(const QByteArray&)>& write) {
    encodeRecords(
        content.cursor, [&](const auto& f) { eachLive(content.files, f); },
        [&](const auto& f) { eachLive(content.folders, f); }, content.pending, content.sent,
        content.detached, write);
}

QByteArray Manifest::encode(const Content& content) {
    return encodedWhole(content);
}

QByteArray Manifest::encode(const Snapshot& content) {
    return encodedWhole(content);
}

Manifest::Content Manifest::decode(const QByteArray& bytes) {
    Content c;
    const auto onFile = [&](QString key, ManifestEntry entry) {
        c.files.emplace_back(key, std::move(entry));
    };
    const auto onFolder = [&](QString key, qint64 id) { c.folders.emplace_back(key, id); };
    ManifestReader<decltype(onFile), decltype(onFolder)> reader(onFile, onFolder);
    reader.feed(bytes.constData(), size_t(bytes.size()), true);
    c.cursor = reader.cursor();
    c.pending = reader.pending();
    c.sent = reader.sent();
    c.detached = reader.detached();
    return c;
}

Manifest::~Manifest() {
    // A write under way finishes first; then whatever changed since is written here, so
    // that an engine that goes away mid-pass loses no record.
    if (_inFlight.isRunning())
        _inFlight.waitForFinished();
    if (!_readOnly && _disk == Disk::Known && !(_state() == _written)) {
        const QString error = writeFile(_file, snapshot());
        if (!error.isEmpty())
            AppLog::log(QStringLiteral("manifest: %1").arg(error));
    }
}

QCoro::Task<> Manifest::load(std::function<bool(const QString&)> present) {
    QPointer<Manifest> self(this);
    files.clear();
    folders.clear();
    pending.clear();
    sent.clear();
    detached.clear();
    cursor = 0;
    dropped.clear();
    setAsideAs.clear();
    // By pointer: a future hands out copies of its result.
    auto reading = QtConcurrent::run([path = _file, present = std::move(present),
                                      readOnly = _readOnly] {
        auto loaded = std::make_shared<Loaded>(readFile(path));
        if (loaded->damaged && readOnly) {
            loaded->error =
                QStringLiteral("El manifiesto \"%1\" está dañado (%2)").arg(path, loaded->error);
        } else if (loaded->damaged) {
            QString aside;
            const QString why = setAside(path, &aside);
            if (why.isEmpty()) {
                loaded->failed = false;
                loaded->dropped.append(
                    QStringLiteral("El manifiesto \"%1\" estaba dañado (%2); se ha apartado como "
                                   "\"%3\" y la carpeta se sincroniza de nuevo sin borrar nada")
                        .arg(path, loaded->error, aside));
                loaded->error = aside;
            } else {
                loaded->error = QStringLiteral("El manifiesto \"%1\" está dañado (%2) y no se "
                                               "pudo apartar: %3. Muévelo a otra carpeta y "
                                               "vuelve a intentarlo.")
                                    .arg(path, loaded->error, why);
            }
        } else if (!loaded->failed) {
            dropUnusable(*loaded, present);
        }
        return loaded;
    });
    const std::shared_ptr<Loaded> read = co_await reading;
    reading = {};
    if (!self)
        co_return;
    Loaded& loaded = *read;
    if (loaded.failed) {
        _disk = Disk::Unreadable;
        throw Error(loaded.error);
    }
    dropped = loaded.dropped;
    if (loaded.damaged)
        setAsideAs = loaded.error;
    for (const QString& line : std::as_const(dropped))
        AppLog::log(QStringLiteral("manifest: %1").arg(line));
    cursor = loaded.cursor;
    files = std::move(loaded.files);
    folders = std::move(loaded.folders);
    pending = std::move(loaded.pending);
    sent = std::move(loaded.sent);
    detached = std::move(loaded.detached);
    _disk = Disk::Known;
    _written = _state();
    // The file still holds the records left out: the next save writes it without them.
    if (!dropped.isEmpty() && !loaded.damaged)
        _written.files = ~quint64(0);
}

QCoro::Task<> Manifest::save() {
    QPointer<Manifest> self(this);
    if (_readOnly)
        co_return;
    if (_disk == Disk::Unreadable)
        throw Error(
            QStringLiteral("El manifiesto \"%1\" no se pudo leer; no se sobrescribe").arg(_file));
    const quint64 wanted = ++_requestSeq;
    while (_writtenSeq < wanted) {
        if (_saving) {
            // Wait for the running write; the first waiter to wake writes what is current.
            _followUpQueued = true;
            SignalWait ended(this, &Manifest::saveEnded);
            co_await ended;
            if (!self)
                co_return;
            continue;
        }
        const quint64 covers = _requestSeq;
        const State state = _state();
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
    if (_readOnly)
        return;
    if (!_requestTimer) {
        _requestTimer = new QTimer(this);
        _requestTimer->setSingleShot(true);
        connect(_requestTimer, &QTimer::timeout, this, [this] {
            [](QPointer<Manifest> self) -> QCoro::Task<> {
                try {
                    co_await self->save();
                } catch (const std::exception& e) {
                    AppLog::log(QStringLiteral("manifest: %1").arg(errorText(e)));
                }
            }(this);
        });
    }
    if (!_requestTimer->isActive())
        _requestTimer->start(requestedSaveDelayMs);
}

} // namespace ondrel
