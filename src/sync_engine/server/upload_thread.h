#pragma once

#include "api/api_client.h"
#include "sync_engine/local/file_stat.h"
#include "sync_engine/server/client_lanes.h"
#include "sync_engine/server/upload_journal.h"

#include <QFuture>
#include <QPromise>
#include <QString>
#include <QThread>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace ondrel {
class ChunkSender;
}

namespace ondrel::sync {

struct UploadOutcome {
    enum class Result {
        completed,  // the server stored the file
        changed,    // the file changed while it was read: not completed, for the next pass
        unsettled,  // modified moments ago (still being written?): not started
        superseded, // the server received a newer version meanwhile: not completed
    };
    Result result = Result::completed;
    std::optional<QString> uuid; // completed: the stored file's uuid, as the server gave it
    QString hash;                // SHA-256 of exactly the bytes sent
    QString serverHash;          // superseded: the newer version's hash, as the change feed says
};

// What the caller knows about the file it hands over.
struct UploadBasis {
    // A hash taken while the file had this stat (the scan's). Used instead of hashing the
    // file again when the opened file is still that version.
    std::optional<FileStat> knownStat;
    QString knownHash;
    // For a new version of a server file: the change-feed cursor the decision was made at
    // and the hash of the version being replaced. When the feed after the cursor shows
    // another version, the upload is not completed (superseded).
    std::optional<qint64> cursor;
    std::optional<QString> baseHash;
    // A file modified less than this long ago is left for a later pass (unsettled).
    qint64 settleNs = 2000000000;
};

// Uploads files from a thread of their own, with a client of its own for the same server
// and token: initiate, the chunks, complete. The chunks go through a ChunkSender
// (kept-alive connections, the file's bytes handed to the socket by the kernel, or over
// https read in large blocks and encrypted); other addresses through the client's HTTP
// layer. Sending and hashing a 10 MiB chunk still
// costs milliseconds of work; here that work never holds up the event loop of the window.
class UploadThread {
public:
    // `bandwidth`, when given, limits the chunks of every upload (shared by all at once).
    // `journalFile`, when given, keeps the sessions of uploads of several chunks between runs
    // (see UploadJournal): an upload cut short carries on from its next chunk when the same
    // file, unchanged, goes to the same place again, and the server still has its session.
    UploadThread(QString baseUrl, std::optional<QString> token,
                 std::shared_ptr<Bandwidth> bandwidth = {}, QString journalFile = {});
    // Stops the thread. An upload under way is abandoned; its future fails with
    // Interrupted.
    ~UploadThread();
    UploadThread(const UploadThread&) = delete;
    UploadThread& operator=(const UploadThread&) = delete;

    // The three steps for the file at `path` (`size` bytes, as the caller saw it). The
    // file is opened once and every chunk comes from that one open file: sent from it
    // directly when its hash is known already, otherwise read and hashed (once), the next
    // chunk while the current one is on its way. Nothing is sent for a file that is no longer
    // `size` bytes or was modified less than basis.settleNs ago; the complete step is left out
    // when the file's size, modification time or inode changed meanwhile, or when `basis`
    // shows that the server got a newer version (see UploadOutcome::Result).
    // Fails with the error of the step that failed; once `cancel` is set, fails before the
    // next chunk with Interrupted. `sent`, when given, counts the bytes handed
    // to the network so far (read from any thread, for progress displays).
    QFuture<UploadOutcome> upload(QString path, qint64 size, QString name,
                                  std::optional<qint64> folderId, std::optional<QString> fileUuid,
                                  std::shared_ptr<std::atomic<bool>> cancel,
                                  std::shared_ptr<std::atomic<qint64>> sent = {},
                                  UploadBasis basis = {});

private:
    QString _baseUrl;
    std::optional<QString> _token;
    std::shared_ptr<Bandwidth> _bandwidth; // its bytes are taken in _thread only
    QString _journalFile;
    std::shared_ptr<UploadJournal> _journal; // made and used in _thread only
    QThread _thread;
    QObject* _context = nullptr;          // lives in _thread
    std::optional<ClientLanes> _clients;  // made and used in _thread only
    std::shared_ptr<ChunkSender> _sender; // likewise; absent where it cannot go
    std::vector<std::weak_ptr<QPromise<UploadOutcome>>> _promises; // touched by the caller only
};

} // namespace ondrel::sync
