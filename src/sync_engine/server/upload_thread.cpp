#include "sync_engine/server/upload_thread.h"

#include "api/chunk_sender.h"
#include "api/errors.h"
#include "logger.h"
#include "sync_engine/item_outcome.h"
#include "sync_engine/local/file_hash.h"
#include "sync_engine/local/sha256.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QFile>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ondrel::sync {

namespace {

using Result = UploadOutcome::Result;

// The one open file an upload reads all its chunks from, and the hash of what was read.
struct OpenFile {
    int fd = -1;
    std::unique_ptr<Sha256> sha; // null when the caller's hash is reused
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct ReadChunk {
    ApiClient::ChunkForm form;
    QString error;
    bool shortRead = false; // the file ended early: it shrank while being sent
};

// Reads chunk `index` straight into the body of its request (in `storage` when it can be
// reused). Runs on the thread pool; reads of one upload never overlap, so the hash sees
// the chunks in order.
ReadChunk readChunk(std::shared_ptr<OpenFile> file, qint64 index, qint64 size, QByteArray storage) {
    const qint64 offset = index * ApiClient::chunkSize;
    const qint64 length = std::min(ApiClient::chunkSize, size - offset);
    ReadChunk out{ApiClient::chunkForm(index, qsizetype(length), std::move(storage)), {}, false};
    char* data = out.form.data();
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(file->fd, data + done, size_t(length - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.error = QString::fromLocal8Bit(std::strerror(errno));
            return out;
        }
        if (n == 0) {
            out.shortRead = true;
            return out;
        }
        done += n;
    }
    if (file->sha)
        file->sha->add(data, qsizetype(length));
    return out;
}

QFuture<ReadChunk> startRead(std::shared_ptr<OpenFile> file, qint64 index, qint64 size,
                             QByteArray storage) {
    return QtConcurrent::run(readChunk, std::move(file), index, size, std::move(storage));
}

// Same content as far as the file system tells: size, modification time and inode.
bool sameContent(const FileStat& a, const FileStat& b) {
    return a.isFile && b.isFile && a.size == b.size && a.mtimeNs == b.mtimeNs &&
           a.inode == b.inode && a.device == b.device;
}

// The hash of the latest version of file `uuid` that the change feed shows after `since`;
// absent when the feed shows none (or shows it deleted last).
QCoro::Task<std::optional<QString>> latestVersionInFeed(std::shared_ptr<ApiClient> api,
                                                        qint64 since, QString uuid) {
    std::optional<QString> latest;
    for (;;) {
        const std::vector<ChangeEvent> page = co_await api->changes(since);
        for (const ChangeEvent& event : page) {
            since = event.id;
            if (event.error || event.fileUuid() != uuid)
                continue;
            if (event.isDeletion())
                latest.reset();
            else
                latest = event.hash;
        }
        if (page.size() < size_t(ApiClient::changesLimit))
            break;
    }
    co_return latest;
}

struct Job {
    QString path;
    qint64 size = 0;
    QString name;
    std::optional<qint64> folderId;
    std::optional<QString> fileUuid;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<qint64>> sent;
    UploadBasis basis;
};

// The server no longer knows an upload session it was asked to carry on: gone, expired,
// or not in the state that was kept of it.
bool sessionGone(const std::exception& e) {
    const auto* refused = dynamic_cast<const ApiException*>(&e);
    return refused &&
           (refused->status() == 404 || refused->status() == 410 || refused->status() == 422);
}

// What one upload session sends: the chunks from `first` on, then the complete step.
struct Session {
    QString uploadUuid;
    qint64 first = 0;
    bool resumed = false;             // carried on from an earlier run
    bool answered = false;            // the server took a request of it in this run
    std::optional<JournalEntry> kept; // its entry in the journal, when it has one
};

// `sender`, when given, carries the chunks instead of the client's HTTP layer.
QCoro::Task<UploadOutcome> sendSession(std::shared_ptr<ApiClient> api,
                                       std::shared_ptr<ChunkSender> sender,
                                       std::shared_ptr<UploadJournal> journal,
                                       std::shared_ptr<OpenFile> file, Job job, FileStat opened,
                                       bool hashKnown, Session* session) {
    UploadOutcome out;
    const qint64 size = opened.size;
    const QString uploadUuid = session->uploadUuid;
    const qint64 chunks = (size + ApiClient::chunkSize - 1) / ApiClient::chunkSize;
    // Each chunk the server acknowledged is kept, so that a run cut short carries on after it.
    const auto acknowledged = [&](qint64 index) {
        session->answered = true;
        if (journal && session->kept) {
            session->kept->chunksDone = index + 1;
            journal->put(*session->kept);
        }
    };
    // With the hash known and a sender of our own, the chunks go from the file to the
    // socket without being read here; otherwise each is read (and hashed) into a buffer,
    // the next one while the current one is on its way.
    const bool fromFile = sender && hashKnown;
    if (job.sent) // what the server has already counts as moved
        job.sent->store(std::min(size, session->first * ApiClient::chunkSize));
    QFuture<ReadChunk> reading;
    if (session->first < chunks && !fromFile)
        reading = startRead(file, session->first, size, {});
    QByteArray spare; // the body of the chunk before, reused for the one after next
    for (qint64 index = session->first; index < chunks; ++index) {
        if (job.cancel && job.cancel->load())
            throw Interrupted{};
        const qint64 offset = index * ApiClient::chunkSize;
        const qint64 length = std::min(ApiClient::chunkSize, size - offset);
        if (fromFile) {
#ifdef POSIX_FADV_WILLNEED
            if (index + 1 < chunks)
                ::posix_fadvise(file->fd, offset + length, ApiClient::chunkSize,
                                POSIX_FADV_WILLNEED);
#endif
            if (job.sent)
                job.sent->fetch_add(length);
            bool shrank = false;
            try {
                QCoro::Task<> sending = sender->uploadChunk(
                    uploadUuid, index, ChunkBytes::ofFile(file->fd, offset, length));
                co_await std::move(sending);
            } catch (const ChunkSender::SourceShrank&) {
                shrank = true;
            }
            if (shrank) {
                out.result = Result::changed;
                co_return out;
            }
            acknowledged(index);
            continue;
        }
        ReadChunk chunk = co_await reading;
        if (!chunk.error.isEmpty())
            throw Error(QStringLiteral("No se pudo leer \"%1\": %2").arg(job.path, chunk.error));
        if (chunk.shortRead) {
            out.result = Result::changed;
            co_return out;
        }
        if (index + 1 < chunks)
            reading = startRead(file, index + 1, size, std::move(spare));
        if (job.sent)
            job.sent->fetch_add(length);
        // The request shares the body; once answered, the body is ours again to reuse.
        if (sender) {
            QCoro::Task<> sending = sender->uploadChunk(
                uploadUuid, index,
                ChunkBytes::inMemory(chunk.form.body, chunk.form.dataOffset, length));
            co_await std::move(sending);
        } else {
            QCoro::Task<> sending = api->uploadChunk(uploadUuid, chunk.form);
            co_await std::move(sending);
        }
        acknowledged(index);
        spare = std::move(chunk.form.body);
    }

    if (job.fileUuid && job.basis.cursor && job.basis.baseHash) {
        const std::optional<QString> latest =
            co_await latestVersionInFeed(api, *job.basis.cursor, *job.fileUuid);
        if (latest && *latest != *job.basis.baseHash) {
            out.result = Result::superseded;
            out.serverHash = *latest;
            co_return out;
        }
    }
    if (!sameContent(opened, statOpenFile(file->fd)) || !sameContent(opened, statPath(job.path))) {
        out.result = Result::changed;
        co_return out;
    }
    out.hash = hashKnown ? job.basis.knownHash : file->sha->hex();
    out.uuid = co_await api->completeUpload(uploadUuid, size);
    co_return out;
}

// Whether an upload error leaves its session worth carrying on at the next run: the
// program stopping or the server out of reach, yes; a refusal, no.
bool worthResuming(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Interrupted&) {
        return true;
    } catch (const std::exception& e) {
        return isNetworkError(e);
    } catch (...) {
        return false;
    }
}

QCoro::Task<UploadOutcome> send(std::shared_ptr<ApiClient> api, std::shared_ptr<ChunkSender> sender,
                                std::shared_ptr<UploadJournal> journal, Job job) {
    UploadOutcome out;
    auto file = std::make_shared<OpenFile>();
    file->fd = ::open(QFile::encodeName(job.path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (file->fd < 0)
        throw Error(QStringLiteral("No se pudo leer \"%1\": %2")
                        .arg(job.path, QString::fromLocal8Bit(std::strerror(errno))));
    const FileStat opened = statOpenFile(file->fd);
    if (!opened.isFile || opened.size != job.size) {
        out.result = Result::changed;
        co_return out;
    }
    if (wallClockNs() - opened.mtimeNs < job.basis.settleNs) {
        out.result = Result::unsettled;
        co_return out;
    }
    bool hashKnown = job.basis.knownStat && !job.basis.knownHash.isEmpty() &&
                     job.basis.knownStat->sameVersion(opened);
    const qint64 size = opened.size;
    // An upload of several chunks is kept in the journal: it needs the whole file's hash
    // from the start, to tell at the next run whether the file is still the one it began.
    if (!journal || size <= ApiClient::chunkSize)
        journal.reset();
    if (journal && !hashKnown) {
        QFuture<HashResult> hashing = QtConcurrent::run(
            [file, cancel = job.cancel] { return hashOpenFile(file->fd, cancel.get()); });
        const HashResult hashed = co_await hashing;
        if (job.cancel && job.cancel->load())
            throw Interrupted{};
        if (hashed.hash.isEmpty())
            throw Error(QStringLiteral("No se pudo leer \"%1\": %2").arg(job.path, hashed.error));
        if (!sameContent(opened, statOpenFile(file->fd))) {
            out.result = Result::changed;
            co_return out;
        }
        job.basis.knownHash = hashed.hash.text();
        hashKnown = true;
    }
    if (!hashKnown)
        file->sha = std::make_unique<Sha256>();
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(file->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    Session session;
    if (journal) {
        if (std::optional<JournalEntry> earlier = journal->find(job.path)) {
            if (earlier->continues(opened, job.basis.knownHash, job.name, job.folderId,
                                   job.fileUuid, ApiClient::chunkSize)) {
                session.uploadUuid = earlier->uploadUuid;
                session.first = earlier->chunksDone;
                session.resumed = true;
                session.kept = earlier;
                AppLog::log(QStringLiteral("upload: %1 sigue desde el fragmento %2 de %3")
                                .arg(job.path)
                                .arg(session.first)
                                .arg(earlier->chunks()));
            } else {
                // The server offers no call to drop a session: it lets it expire.
                journal->remove(job.path);
                AppLog::log(QStringLiteral("upload: %1 cambió desde la subida interrumpida; "
                                           "empieza de cero")
                                .arg(job.path));
            }
        }
    }
    for (;;) {
        if (session.uploadUuid.isEmpty()) {
            session = Session{};
            session.uploadUuid =
                co_await api->initiateUpload(job.folderId, job.name, size, job.fileUuid);
            if (journal) {
                JournalEntry entry;
                entry.path = job.path;
                entry.uploadUuid = session.uploadUuid;
                entry.chunkSize = ApiClient::chunkSize;
                entry.size = size;
                entry.mtimeNs = opened.mtimeNs;
                entry.inode = opened.inode;
                entry.device = opened.device;
                entry.hash = job.basis.knownHash;
                entry.name = job.name;
                entry.folderId = job.folderId;
                entry.fileUuid = job.fileUuid;
                entry.startedMs = QDateTime::currentMSecsSinceEpoch();
                session.kept = entry;
                journal->put(entry);
            }
        }
        std::exception_ptr failure;
        bool startOver = false;
        try {
            QCoro::Task<UploadOutcome> sending =
                sendSession(api, sender, journal, file, job, opened, hashKnown, &session);
            out = co_await std::move(sending);
        } catch (const std::exception& e) {
            // A session kept from an earlier run that the server refuses at once is gone.
            startOver = session.resumed && !session.answered && sessionGone(e);
            if (startOver)
                AppLog::log(QStringLiteral("upload: el servidor ya no tiene la subida de %1 (%2); "
                                           "empieza de cero")
                                .arg(job.path, errorText(e)));
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (startOver) {
            journal->remove(job.path);
            session = Session{};
            continue;
        }
        if (journal && (!failure || !worthResuming(failure)))
            journal->remove(job.path);
        if (failure)
            std::rethrow_exception(failure);
        co_return out;
    }
}

QCoro::Task<> run(std::shared_ptr<ApiClient> api, std::shared_ptr<ChunkSender> sender,
                  std::shared_ptr<UploadJournal> journal,
                  std::shared_ptr<QPromise<UploadOutcome>> promise, Job job) {
    try {
        QCoro::Task<UploadOutcome> sending =
            send(std::move(api), std::move(sender), std::move(journal), std::move(job));
        promise->addResult(co_await std::move(sending));
    } catch (...) {
        promise->setException(std::current_exception());
    }
    promise->finish();
}

} // namespace

UploadThread::UploadThread(QString baseUrl, std::optional<QString> token,
                           std::shared_ptr<Bandwidth> bandwidth, QString journalFile)
    : _baseUrl(std::move(baseUrl)), _token(std::move(token)), _bandwidth(std::move(bandwidth)),
      _journalFile(std::move(journalFile)) {
    _thread.setObjectName(QStringLiteral("ondrel-upload"));
    _context = new QObject;
    _context->moveToThread(&_thread);
    QObject::connect(&_thread, &QThread::finished, _context, &QObject::deleteLater);
    _thread.start();
}

UploadThread::~UploadThread() {
    // The client goes in its own thread (an upload still suspended keeps its own reference
    // and is abandoned with the thread).
    QMetaObject::invokeMethod(
        _context,
        [this] {
            _sender.reset();
            _clients.reset();
            _journal.reset();
        },
        Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
    for (const auto& weak : _promises) {
        if (const auto promise = weak.lock(); promise && !promise->future().isFinished()) {
            promise->setException(std::make_exception_ptr(Interrupted{}));
            promise->finish();
        }
    }
}

QFuture<UploadOutcome>
UploadThread::upload(QString path, qint64 size, QString name, std::optional<qint64> folderId,
                     std::optional<QString> fileUuid, std::shared_ptr<std::atomic<bool>> cancel,
                     std::shared_ptr<std::atomic<qint64>> sent, UploadBasis basis) {
    auto promise = std::make_shared<QPromise<UploadOutcome>>();
    QFuture<UploadOutcome> future = promise->future();
    promise->start();
    std::erase_if(_promises, [](const auto& weak) { return weak.expired(); });
    _promises.push_back(promise);
    Job job{std::move(path),     size,
            std::move(name),     folderId,
            std::move(fileUuid), std::move(cancel),
            std::move(sent),     std::move(basis)};
    QMetaObject::invokeMethod(
        _context,
        [this, promise, job = std::move(job)] {
            if (!_clients) {
                _clients.emplace(_baseUrl, _token, _bandwidth);
                if (ChunkSender::serves(_baseUrl)) {
                    auto client = std::make_shared<ApiClient>(_baseUrl, _token);
                    client->setBandwidth(_bandwidth, nullptr);
                    _sender = std::make_shared<ChunkSender>(std::move(client));
                }
            }
            if (!_journalFile.isEmpty() && !_journal)
                _journal = std::make_shared<UploadJournal>(_journalFile);
            run(_clients->next(), _sender, _journal, promise, job);
        },
        Qt::QueuedConnection);
    return future;
}

} // namespace ondrel::sync
