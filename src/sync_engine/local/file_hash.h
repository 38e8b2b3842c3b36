#pragma once

#include "sync_engine/local/file_stat.h"
#include "sync_engine/manifest/content_hash.h"

#include <QString>

#include <atomic>

namespace ondrel::sync {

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

// The same for a file already open (read from where it stands to its end).
HashResult hashOpenFile(int fd, const std::atomic<bool>* cancel);

} // namespace ondrel::sync
