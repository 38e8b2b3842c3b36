/*
 * Hashes a regular file's content with SHA-256 and tells whether the file changed while it was
 * read. hashFile opens the path and hands the descriptor to hashOpenFile, which stats the file,
 * streams it block by block into Sha256 through the buffer from blockBuffer, then stats it again.
 * Comparing the two stats sets `stable`. A process-wide counter adds up every byte hashed.
 */
#include "sync_engine/local/file_hash.h"

#include "sync_engine/local/posix_io.h"
#include "sync_engine/local/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::sync {

namespace {

// Relaxed atomic: it is only a running total, so no other memory is ordered by it.
std::atomic<qint64> g_bytesHashed{0};

} // namespace

HashResult hashOpenFile(int fd, const std::atomic<bool>* cancel) {
    HashResult out;
    out.startedNs = wallClockNs();
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        out.error = systemError(errno);
        return out;
    }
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
        // Checked before each block, so a cancel takes effect after at most one more read; `hash`
        // stays empty.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            out.error = QStringLiteral("cancelado");
            return out;
        }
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
    out.hash = sha.digest();
    out.stat = fromStat(after);
    // `stat` is the record taken after reading. A write during the read changes size, mtime or
    // ctime, so `stable` is false while the hash is still returned.
    out.stable = fromStat(before).sameVersion(out.stat);
    return out;
}

HashResult hashFile(const QString& path, const std::atomic<bool>* cancel) {
    // O_NOFOLLOW makes a symbolic link at `path` fail to open instead of hashing its target.
    // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG check then rejects.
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

} // namespace ondrel::sync
