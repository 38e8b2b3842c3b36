#pragma once

#include "sync_engine/local/file_stat.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace ondrel::sync {

// One upload of several chunks under way, as kept between runs: the server's session and
// how far it got, and what the file and its destination were when it began.
struct JournalEntry {
    QString path;       // the local file (absolute)
    QString uploadUuid; // the server's session
    qint64 chunkSize = 0;
    qint64 chunksDone = 0; // chunks 0 … chunksDone - 1 acknowledged by the server
    // The file when the upload began.
    qint64 size = 0;
    qint64 mtimeNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    QString hash; // SHA-256 of the whole file, lowercase hexadecimal
    // Where it goes.
    QString name;
    std::optional<qint64> folderId;
    std::optional<QString> fileUuid;
    qint64 startedMs = 0; // wall clock (ms since the epoch)

    qint64 chunks() const { return chunkSize > 0 ? (size + chunkSize - 1) / chunkSize : 0; }
    // Whether the session can carry on with the file as it is now (`now`, hashed to `hash`)
    // to the same destination.
    bool continues(const FileStat& now, const QString& nowHash, const QString& nowName,
                   std::optional<qint64> nowFolderId, const std::optional<QString>& nowFileUuid,
                   qint64 nowChunkSize) const;

    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// The journal of big uploads kept beside the manifest ("manifest-….uploads"), so that an
// upload cut short (the program stopped, killed, the machine off) carries on from its next
// chunk at the next run instead of starting over. Written whole through a temporary file
// and a rename at every change. Read like outside input: a file that is not a journal, or
// holds an entry with any member out of form, is set aside ("….damaged-{time}") and the
// journal starts empty, so that the worst a damaged one costs is an upload from the start.
// Entries older than a week are dropped as they are read. Used from one thread only.
class UploadJournal {
public:
    explicit UploadJournal(QString file) : _file(std::move(file)) {}

    const QString& file() const { return _file; }
    std::optional<JournalEntry> find(const QString& path);
    // Adds or replaces the entry of its path, and writes the journal.
    void put(const JournalEntry& entry);
    // Forgets the entry of `path` (if any), and writes the journal.
    void remove(const QString& path);

    static constexpr int maxEntries = 256;
    static constexpr qint64 keptMs = qint64(7) * 24 * 3600 * 1000;

    static QByteArray encode(const std::vector<JournalEntry>& entries);
    // Absent when `bytes` are no journal; `why` says what is wrong.
    static std::optional<std::vector<JournalEntry>> decode(const QByteArray& bytes,
                                                           QString* why = nullptr);

private:
    void _load();
    void _save();

    QString _file;
    bool _loaded = false;
    std::vector<JournalEntry> _entries;
};

} // namespace ondrel::sync
