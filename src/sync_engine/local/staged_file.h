#pragma once

#include "sync_engine/local/file_stat.h"
#include "sync_engine/manifest/content_hash.h"

#include <QIODevice>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

namespace ondrel::sync {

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

} // namespace ondrel::sync
