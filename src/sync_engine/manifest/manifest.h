#pragma once

#include "api/json.h"
#include "sync_engine/manifest/content_hash.h"
#include "sync_engine/manifest/file_id.h"
#include "sync_engine/manifest/ordered_map.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QTimer;

namespace ondrel {

// The record of one synchronised file: the server file it belongs to and the content
// both sides agreed on at its last sync.
struct ManifestEntry {
    std::optional<sync::FileId> uuid;      // text in the file, 16 bytes here
    std::optional<sync::ContentHash> hash; // text in the file, 32 bytes here
    qint64 size = 0;
    // The server file's name when the file is kept here under another one (its name would
    // stand for another file of the folder on this volume). Written only when present.
    std::optional<QString> serverName = std::nullopt;

    // "uuid", "hash" and "server_name": text, null or missing; "size": number, null or
    // missing. Throws TypeError for another type.
    static ManifestEntry fromJson(const json::bj::object& object);
    json::bj::object toJson() const;

    bool operator==(const ManifestEntry&) const = default;
};

// A file of the server's change feed that could not be fetched (the server declined it, or
// gave other bytes than it announced): the feed goes on past it, and the file is tried again
// later, waiting longer after each failure. What the event said of the file is kept.
struct PendingFile {
    QString name;
    std::optional<qint64> folderId;
    std::optional<QString> hash;
    qint64 size = 0;
    int attempts = 0;
    qint64 nextTryMs = 0; // milliseconds since the epoch
    QString reason;       // the last failure, in words for the person

    // Throws TypeError for members of the wrong type.
    static PendingFile fromJson(const json::bj::object& object);
    json::bj::object toJson() const;
    bool operator==(const PendingFile&) const = default;
};

// A version of a file this client sent to the server (the server keeps no condition on an
// upload: a version of another device stored just after ours replaces it unseen). Kept until
// the feed has shown what came after it. `since`: the feed's cursor when it was sent (ours
// lies after it); `ownEvent` and `storedAtMs`: our version's place and time in the feed,
// once seen (0 and absent before); `overtaken`: another version followed too soon after ours
// to have been made on top of it.
struct SentVersion {
    QString hash;
    qint64 since = 0;
    qint64 ownEvent = 0;
    std::optional<qint64> storedAtMs = std::nullopt;
    bool overtaken = false;

    // Throws TypeError for members of the wrong type.
    static SentVersion fromJson(const json::bj::object& object);
    json::bj::object toJson() const;
    bool operator==(const SentVersion&) const = default;
};

// The sync engine's memory between runs: every synchronised file and sub-folder by
// relative path, and how far the server's change feed has been applied. Kept in a JSON
// file ("cursor", "files", "folders", compact UTF-8, map order kept; "pending" only when a
// file waits to be fetched again, "sent" only while a version sent from here waits for the
// feed to show what followed it, "detached" only when a folder is no longer synced; older
// versions pass them over).
//
// The file is replaced in one step (written beside it, then renamed over it), and saves
// never overlap: a save asked for while one is being written waits for it and then writes
// the content of that moment, once for all who asked meanwhile. Reading and writing the
// file, and encoding and decoding it, run on the thread pool. A save of content the file
// already holds writes nothing.
//
// After a load that failed, saves refuse: the file may hold records worth more than
// whatever is in memory. Changes not yet written when the object goes are written then.
class Manifest : public QObject {
    Q_OBJECT
public:
    explicit Manifest(QString file, QObject* parent = nullptr);
    ~Manifest() override;

    const QString& file() const { return _file; }

    qint64 cursor = 0;
    OrderedMap<QString, ManifestEntry> files;
    OrderedMap<QString, qint64> folders;
    QMap<QString, PendingFile> pending; // by the server file's uuid
    QMap<QString, SentVersion> sent;    // likewise
    // Folders the server no longer shows this user (access taken away): their copy here is
    // kept as it is and no longer synced. Path -> server folder id.
    QMap<QString, qint64> detached;

    // Replaces the content with the file's; a missing file gives an empty manifest. A file
    // that is not a manifest (not JSON, wrong types) is moved aside ("….damaged-<time>") and
    // an empty manifest begins; records that cannot be acted on (an empty path, a path
    // leaving the root, a second record of one server file) are left out. `dropped` says
    // what was set aside or left out. Errors (an unreadable file, a damaged one that could
    // not be moved) are thrown; the content is then empty. `present` tells, on the thread
    // pool, whether a recorded path holds a file: of several records of one server file, the
    // first present one is kept.
    QCoro::Task<> load(std::function<bool(const QString&)> present = {});
    // What the last load left out, one line each, in words for the person.
    QStringList dropped;
    // Where the last load moved a damaged file (empty: it did not).
    QString setAsideAs;
    // Returns once the content of the moment of the call is on disk. Errors are thrown.
    QCoro::Task<> save();
    // Asks for a save without waiting: written within a second (several requests, one
    // write); a failure is written to the log.
    void requestSave();
    static constexpr int requestedSaveDelayMs = 1000;
    // The file is never written, whatever changes in memory (a dry run): saves return at once.
    void setReadOnly(bool on) { _readOnly = on; }

    bool hasRecords() const { return !files.isEmpty() || !folders.isEmpty(); }

    // The file's bytes for this content, and back.
    struct Content {
        qint64 cursor = 0;
        std::vector<std::pair<QString, ManifestEntry>> files;
        std::vector<std::pair<QString, qint64>> folders;
        QMap<QString, PendingFile> pending = {};
        QMap<QString, SentVersion> sent = {};
        QMap<QString, qint64> detached = {};
    };
    static QByteArray encode(const Content& content);
    // The same bytes, handed to `write` in blocks of about a mebibyte.
    static void encodeTo(const Content& content,
                         const std::function<void(const QByteArray&)>& write);
    // The content as it stands, for a save on another thread: taking it copies next to
    // nothing, and it stays as it is while the records change.
    struct Snapshot {
        qint64 cursor = 0;
        OrderedMap<QString, ManifestEntry>::Items files;
        OrderedMap<QString, qint64>::Items folders;
        QMap<QString, PendingFile> pending;
        QMap<QString, SentVersion> sent;
        QMap<QString, qint64> detached;
    };
    Snapshot snapshot() const;
    static QByteArray encode(const Snapshot& content);
    static void encodeTo(const Snapshot& content,
                         const std::function<void(const QByteArray&)>& write);
    static Content decode(const QByteArray& bytes); // throws FormatError / TypeError

Q_SIGNALS:
    // Each time a save has put content on disk.
    void saved();
    // Each time a save ends, written or failed (internal: wakes waiting saves).
    void saveEnded();

private:
    struct State {
        qint64 cursor = 0;
        quint64 files = 0;
        quint64 folders = 0;
        QMap<QString, PendingFile> pending;
        QMap<QString, SentVersion> sent;
        QMap<QString, qint64> detached;
        bool operator==(const State&) const = default;
    };
    State _state() const {
        return State{cursor, files.version(), folders.version(), pending, sent, detached};
    }
    enum class Disk { Unknown, Known, Unreadable };

    QString _file;
    bool _readOnly = false;
    Disk _disk = Disk::Unknown; // whether _written is what the file holds
    State _written;
    bool _saving = false;
    bool _followUpQueued = false;
    quint64 _requestSeq = 0; // save requests made
    quint64 _writtenSeq = 0; // requests whose content is on disk
    QFuture<QString> _inFlight;
    QTimer* _requestTimer = nullptr;
};

// Moves a file of ours that is not what it should be (damaged) aside, to
// "{path}.damaged-{time}", kept for diagnosis. Empty on success, else why it could not be
// moved; `aside` names where it went.
QString setAside(const QString& path, QString* aside);

} // namespace ondrel
