/*
 * Writes a new file under a random temporary name in the target's folder, hashing the bytes as
 * they pass, then moves it over the target. open() creates the temporary file and a Sink device
 * that owns its descriptor. Callers write through device(), may set a cancel flag, then call
 * hash() and commit(). commit() checks the target, syncs to disk, closes, then renames, or
 * hard-links when nothing may be replaced. discard(), also run by the destructor, removes the
 * temporary file unless the commit succeeded. copyFileNew runs the whole sequence for a plain
 * copy.
 */
#include "sync_engine/local/staged_file.h"

#include "sync_engine/local/posix_io.h"
#include "sync_engine/local/sha256.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ondrel::sync {

// An unbuffered, write-only device over the raw descriptor. Each write that writeAll accepts is
// also fed to the hash and counted, so the hash and the size describe the same bytes.
class StagedFile::Sink : public QIODevice {
public:
    explicit Sink(int fd) : _fd(fd) {}
    ~Sink() override { closeFd(); }
    bool isSequential() const override { return false; }
    void closeFd() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }
    int fd() const { return _fd; }
    qint64 written = 0;
    Sha256 sha;
    std::shared_ptr<std::atomic<bool>> cancel;

protected:
    // Reading is refused; the device is only ever opened write-only.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        int err = 0;
        // The flag is checked before each write, so a cancelled download fails on its next chunk
        // and the caller gets -1.
        if (cancel && cancel->load()) {
            setErrorString(QStringLiteral("cancelado"));
            return -1;
        }
        // err stays 0 when the descriptor is already closed and writeAll is skipped; EBADF then
        // supplies the reason text.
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

StagedFile::~StagedFile() {
    discard();
}

bool StagedFile::open(const QString& target, QString* error) {
    _target = target;
    const QString dir = QFileInfo(target).absolutePath();
    // Up to 20 names are tried. Only a name clash (EEXIST) moves on to the next one; any other
    // error stops at once. O_EXCL makes creation fail instead of reusing an existing file, and
    // O_NOFOLLOW refuses a symbolic link at that name.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const QString temp =
            dir + QStringLiteral("/.ondrel-") + randomSuffix() + QStringLiteral(".tmp");
        const int fd = ::open(encoded(temp).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) {
            _temp = temp;
            _sink = std::make_unique<Sink>(fd);
            // Unbuffered, each write() reaches writeData directly, so cancellation and write
            // errors show up on the call that caused them.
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

QIODevice* StagedFile::device() {
    return _sink.get();
}

void StagedFile::setCancel(std::shared_ptr<std::atomic<bool>> cancel) {
    if (_sink)
        _sink->cancel = std::move(cancel);
}

qint64 StagedFile::written() const {
    // hash() copies the count into _written, so the size is still available after commit has freed
    // the sink.
    return _sink ? _sink->written : _written;
}

ContentHash StagedFile::hash() {
    // The digest is taken only once. Finalising resets the Sha256, so later calls must return the
    // cached value rather than hash again.
    if (_hash.isEmpty() && _sink) {
        _hash = _sink->sha.digest();
        _written = _sink->written;
    }
    return _hash;
}

StagedFile::Commit StagedFile::commit(const std::optional<FileStat>& expected, bool noClobber,
                                      QString* error) {
    auto fail = [&](int err) {
        if (error)
            *error =
                QStringLiteral("No se pudo escribir \"%1\": %2").arg(_target, systemError(err));
        discard();
        return Commit::Failed;
    };
    if (!_sink || _sink->fd() < 0)
        return fail(EBADF);
    // The target is examined before anything is flushed. A target that differs from the version
    // the caller expected, or that exists under noClobber, is left alone, and the temporary file
    // is removed.
    const FileStat current = statPath(_target);
    if (expected && !expected->sameVersion(current)) {
        discard();
        return Commit::TargetChanged;
    }
    if (noClobber && current.exists) {
        discard();
        return Commit::TargetChanged;
    }
    // An existing regular target passes its permission bits (the low 12 bits of its mode, e.g.
    // 0644) to the replacement. A new file keeps the mode open() gave it.
    if (current.exists && current.isFile)
        ::fchmod(_sink->fd(), mode_t(current.mode & 07777));
    // The data is flushed before the rename, so the target name never points at contents that have
    // not reached the disk.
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
    // Setting _committed first stops discard() from unlinking, since the temporary name has either
    // become the target or was already unlinked. hash() caches the digest and size before the sink
    // is freed.
    _committed = true;
    hash();
    _sink.reset();
    return Commit::Done;
}

void StagedFile::discard() {
    if (_sink)
        _sink->closeFd();
    _sink.reset();
    // After a commit this is skipped, because the temporary name no longer refers to a leftover
    // file.
    if (!_committed && !_temp.isEmpty())
        ::unlink(encoded(_temp).constData());
    _temp.clear();
}

CopyResult copyFileNew(const QString& source, const QString& target) {
    CopyResult out;
    // O_NONBLOCK keeps open() from waiting on a special file such as a FIFO at the source path;
    // O_NOFOLLOW refuses a symbolic link.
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
        // Interrupted reads are retried; a return of 0 is end of file.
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
        // A short or failed write, cancellation included, ends the copy. The destructor of staged
        // then removes the temporary file.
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
    // No expected version, and noClobber is set, so a file that already exists or appears at the
    // target is reported as TargetChanged and never replaced.
    out.outcome = staged.commit(std::nullopt, true, &out.error);
    return out;
}

} // namespace ondrel::sync
