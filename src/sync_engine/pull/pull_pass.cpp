#include "sync_engine/pull/pull_pass.h"

#include "logger.h"
#include "sync_engine/conflicts.h"
#include "sync_engine/folded_names.h"
#include "sync_engine/local/file_ops.h"
#include "sync_engine/local/local_walk.h"
#include "sync_engine/local/path_rules.h"
#include "sync_engine/pull/folder_tree.h"
#include "sync_engine/server/transfer_slots.h"

#include <QCoro/QCoroFuture>
#include <QDateTime>
#include <QDir>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace ondrel::sync {

// Downloads of the running pull that land beside it: each holds the place in the feed that
// the cursor may not pass until the download has landed.
struct PullPass::Queue {
    struct Unfinished {
        qint64 before = 0; // the cursor just before its event
        qint64 eventId = 0;
        QString uuid;
        std::optional<DownloadFailed> failure; // absent: stopped
        std::optional<ChangeEvent> event;      // the file's event, to try it again later
    };
    std::shared_ptr<TransferSlots> slots;
    qint64 before = 0;                  // the cursor before the event being applied
    qint64 eventId = 0;                 // the event being applied
    std::optional<ChangeEvent> current; // and itself
    bool expired = false;               // a download met an expired sign-in
    std::multiset<qint64> inFlight;     // the cursor before each download under way
    QSet<QString> paths;                // where those downloads land
    std::vector<Unfinished> unfinished;
    // Landed files are recorded in the feed's order: one that lands before an earlier one
    // waits for it, so that the records come out the same however many run at once.
    quint64 launched = 0;
    std::set<quint64> running;
    std::map<quint64, std::function<void()>> landed;

    void recordInOrder() {
        while (!landed.empty() && (running.empty() || landed.begin()->first < *running.begin())) {
            const std::function<void()> record = std::move(landed.begin()->second);
            landed.erase(landed.begin());
            record();
        }
    }

    // How far the cursor may go when the feed has been applied up to `c`.
    qint64 safe(qint64 c) const {
        if (!inFlight.empty())
            c = std::min(c, *inFlight.begin());
        for (const Unfinished& u : unfinished)
            c = std::min(c, u.before);
        return c;
    }
};

PullPass::PullPass(std::shared_ptr<SyncContext> context) : _context(std::move(context)) {
    _queue = std::make_shared<Queue>();
    _queue->slots = std::make_shared<TransferSlots>(_context->parallelTransfers);
    // On a volume that takes two names for one, where a file lands depends on the files
    // already there: those downloads go one after the other.
    _parallel = _context->parallelTransfers > 1 && !_context->folding.folds();
}

PullPass::~PullPass() = default;

QCoro::Task<PassReport> PullPass::run() {
    SyncContext& context = *_context;
    Manifest& manifest = *context.manifest;
    context.update(SyncStatus::syncing);
    context.requireRoot();
    context.forgetLookups(); // built again when an event first needs them
    qint64 c = manifest.cursor;
    auto client = context.api;
    int sinceSave = 0;
    std::exception_ptr ended;
    bool interrupted = false;
    try {
        for (;;) {
            // Discover: the next page of the feed.
            const std::vector<ChangeEvent> events = co_await client->changes(c);
            context.checkpoint();
            // Only the latest event of a file in this page is applied: a file edited ten
            // times is fetched once, and one deleted later is not fetched at all.
            QHash<QString, size_t> latest;
            for (size_t i = 0; i < events.size(); ++i) {
                if (const auto uuid = events[i].fileUuid())
                    latest.insert(*uuid, i);
            }
            for (size_t index = 0; index < events.size(); ++index) {
                const ChangeEvent& event = events[index];
                const qint64 eventId = event.id;
                const auto uuid = event.fileUuid();
                const bool superseded = uuid && latest.value(*uuid) != index;
                _judgeSent(event);
                if (!uuid && !superseded && _queue->slots->running() > 0) {
                    // A folder event may move or remove the place where files are landing.
                    co_await _queue->slots->drained();
                    context.checkpoint();
                }
                _queue->before = c;
                _queue->eventId = eventId;
                _queue->current = event;
                std::optional<DownloadFailed> failed;
                const QString item = uuid.value_or(QString::number(eventId));
                try {
                    if (!superseded) {
                        auto applying = _apply(event);
                        co_await std::move(applying);
                        _report.add(ItemOutcome::done(item));
                        if (uuid)
                            _settled(*uuid);
                    }
                } catch (const SessionExpired&) {
                    throw;
                } catch (const DownloadFailed& e) {
                    if (context.closed)
                        throw Interrupted{};
                    failed = e;
                    _report.add(ItemOutcome::failed(item, e));
                } catch (const std::exception& e) {
                    if (context.closed)
                        throw Interrupted{};
                    AppLog::log(QStringLiteral("pull: evento %1 no aplicado: %2")
                                    .arg(eventId)
                                    .arg(errorText(e)));
                    _report.add(ItemOutcome::failed(item, e));
                    _noteFailed(event, errorText(e));
                }
                context.checkpoint();
                if (failed)
                    _queue->unfinished.push_back(
                        Queue::Unfinished{c, eventId, uuid.value_or(QString()), failed, event});
                c = eventId;
                if (!_queue->unfinished.empty()) {
                    co_await _settle(c);
                    context.checkpoint();
                }
                if (++sinceSave == eventsPerSave) {
                    // A crash later in a long feed does not replay what was applied; the
                    // files under way land first, so that the place saved is this event.
                    sinceSave = 0;
                    co_await _settle(c);
                    context.checkpoint();
                    manifest.cursor = _queue->safe(c);
                    co_await manifest.save();
                    context.checkpoint();
                }
            }
            // The next page may delete or move what this one is still fetching.
            co_await _settle(c);
            context.checkpoint();
            if (events.size() < size_t(ApiClient::changesLimit))
                break;
        }
        // The files that wait for another try, once the feed has had its say about them.
        auto retrying = _retryPending();
        co_await std::move(retrying);
        auto fetching = _fetchSelected();
        co_await std::move(fetching);
        _forgetSent();
    } catch (const Interrupted&) {
        interrupted = true;
        ended = std::current_exception();
    } catch (...) {
        ended = std::current_exception();
    }
    // Stopped or failed: the downloads under way end first (a stop ends them between two
    // blocks, before anything is put in place).
    co_await _queue->slots->drained();
    if (ended) {
        if (interrupted && !context.closed) {
            // What was applied is kept, and so is the place reached.
            manifest.cursor = _queue->safe(c);
            manifest.requestSave();
        }
        std::rethrow_exception(ended);
    }
    context.checkpoint();
    manifest.cursor = c;
    co_await manifest.save();
    context.checkpoint();
    co_return _report;
}

// Waits for the downloads under way. A download that did not land keeps the cursor before
// its event, and the pull ends there, unless a later event of the same file (on the next
// page) takes its place.
QCoro::Task<> PullPass::_settle(qint64 c) {
    SyncContext& context = *_context;
    co_await _queue->slots->drained();
    context.checkpoint();
    if (_queue->unfinished.empty())
        co_return;
    auto client = context.api;
    std::vector<Queue::Unfinished> stay;
    for (const Queue::Unfinished& u : _queue->unfinished) {
        bool replaced = false;
        if (u.failure && !u.uuid.isEmpty()) {
            const std::vector<ChangeEvent> after = co_await client->changes(u.eventId);
            context.checkpoint();
            for (const ChangeEvent& later : after) {
                if (later.fileUuid() == u.uuid)
                    replaced = true;
            }
        }
        if (!replaced)
            stay.push_back(u);
    }
    if (_queue->expired)
        throw SessionExpired();
    // A file the server declined (or gave wrong) waits in the manifest for another try; the
    // feed goes on past it. Only a server out of reach holds the feed at its event.
    std::vector<Queue::Unfinished> held;
    for (const Queue::Unfinished& u : stay) {
        if (u.failure && u.failure->lasting() && u.event && u.event->uuid)
            _postpone(*u.event, *u.failure);
        else
            held.push_back(u);
    }
    stay = held;
    _queue->unfinished = stay;
    if (stay.empty())
        co_return;
    const auto first =
        std::min_element(stay.cbegin(), stay.cend(),
                         [](const auto& a, const auto& b) { return a.before < b.before; });
    const DownloadFailed failure =
        first->failure
            ? *first->failure
            : DownloadFailed(QStringLiteral("descarga interrumpida"), ErrorClass::network);
    // The place stays before this event: the next pull fetches it again.
    AppLog::log(
        QStringLiteral("pull: evento %1 pendiente: %2").arg(first->eventId).arg(failure.text()));
    context.manifest->cursor = _queue->safe(c);
    co_await context.manifest->save();
    context.checkpoint();
    throw failure;
}

// A new file of the feed fetched in a transfer place of its own, then recorded.
QCoro::Task<> PullPass::_downloadQueued(QString relPath, QString uuid, qint64 size,
                                        std::optional<QString> hash, qint64 before, qint64 eventId,
                                        std::optional<ChangeEvent> event) {
    const auto context = _context;
    const auto queue = _queue;
    const quint64 sequence = queue->launched++;
    queue->running.insert(sequence);
    bool landed = false;
    std::optional<DownloadFailed> failed;
    try {
        ManifestEntry entry;
        auto downloading =
            context->download(uuid, relPath, FileStat{}, false, &entry, true, size, hash);
        const StagedFile::Commit outcome = co_await std::move(downloading);
        landed = true;
        if (!context->closed && outcome == StagedFile::Commit::TargetChanged) {
            AppLog::log(QStringLiteral("pull: evento %1 no aplicado: \"%2\" cambió durante la "
                                       "descarga; se conserva")
                            .arg(eventId)
                            .arg(context->path(relPath)));
            _report.add(ItemOutcome::failed(relPath, ErrorClass::conflict,
                                            QStringLiteral("cambió durante la descarga")));
        } else if (!context->closed) {
            queue->landed.insert({sequence, [context, relPath, entry] {
                                      context->record(relPath, entry);
                                      context->report(SyncActivity::Kind::downloaded, relPath);
                                  }});
            _settled(uuid);
        }
    } catch (const DownloadFailed& e) {
        failed = e;
    } catch (const SessionExpired&) {
        queue->expired = true; // the event stays unfinished; the pull ends at _settle
    } catch (const Interrupted&) {
        // Stopped: the event stays unfinished, and the cursor before it.
    } catch (const std::exception& e) {
        landed = true; // as an event that cannot be applied: passed over
        AppLog::log(
            QStringLiteral("pull: evento %1 no aplicado: %2").arg(eventId).arg(errorText(e)));
        _report.add(ItemOutcome::failed(relPath, e));
        if (!context->closed)
            context->noteProblem(QStringLiteral("file:") + uuid,
                                 SyncContext::cannotDownload(relPath, errorText(e)));
    }
    if (const auto it = queue->inFlight.find(before); it != queue->inFlight.end())
        queue->inFlight.erase(it);
    queue->paths.remove(relPath);
    queue->running.erase(sequence);
    if (!landed)
        queue->unfinished.push_back(Queue::Unfinished{before, eventId, uuid, failed, event});
    if (!context->closed)
        queue->recordInOrder();
}

// The file's latest event has been applied: it no longer waits for another try.
void PullPass::_settled(const QString& uuid) {
    auto& pending = _context->manifest->pending;
    const auto it = pending.find(uuid);
    if (it == pending.end())
        return;
    // A download still under way may fail yet: it counts on from here.
    _attemptsBefore.insert(uuid, it->attempts);
    pending.erase(it);
}

// A file the server would not give (or gave wrong): kept with its event in the manifest and
// tried again at a later pull, waiting longer after each failure; named until it arrives.
void PullPass::_postpone(const ChangeEvent& event, const DownloadFailed& failure) {
    SyncContext& context = *_context;
    const QString uuid = *event.uuid;
    PendingFile p = context.manifest->pending.value(uuid);
    if (p.attempts == 0)
        p.attempts = _attemptsBefore.value(uuid);
    p.name = event.name.value_or(p.name);
    p.folderId = event.folderId;
    p.hash = event.hash;
    p.size = event.size;
    ++p.attempts;
    p.reason = failure.reason().isEmpty() ? failure.text() : failure.reason();
    // A second chance at the next pull, then waits that double.
    const auto first = context.timing.refusedFirst;
    const auto wait =
        p.attempts <= 1
            ? std::chrono::milliseconds(0)
            : std::min(context.timing.refusedMax,
                       std::chrono::milliseconds(first.count() << std::min(p.attempts - 2, 20)));
    p.nextTryMs = QDateTime::currentMSecsSinceEpoch() + wait.count();
    context.manifest->pending.insert(uuid, p);
    _postponedNow.insert(uuid);
    const QString where = failure.path().isEmpty() ? p.name : failure.path();
    const QString reason = p.attempts > 1
                               ? QStringLiteral("%1 (%2 intentos)").arg(p.reason).arg(p.attempts)
                               : p.reason;
    context.noteProblem(QStringLiteral("file:") + uuid, SyncContext::cannotDownload(where, reason));
    AppLog::log(
        QStringLiteral("pull: \"%1\" se intentará de nuevo más tarde: %2").arg(where, reason));
}

// The files waiting for another try whose wait is over, one after the other.
QCoro::Task<> PullPass::_retryPending() {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QStringList due;
    for (auto it = manifest.pending.cbegin(); it != manifest.pending.cend(); ++it) {
        if (it->nextTryMs <= now && !_postponedNow.contains(it.key()))
            due.append(it.key());
    }
    const bool parallel = _parallel;
    _parallel = false;
    const auto restore = qScopeGuard([this, parallel] { _parallel = parallel; });
    for (const QString& uuid : due) {
        const auto found = manifest.pending.constFind(uuid);
        if (found == manifest.pending.cend())
            continue;
        const PendingFile p = *found;
        auto applying = _applyOutOfFeed(fileEvent(uuid, p.name, p.folderId, p.hash, p.size));
        const OutOfFeed outcome = co_await std::move(applying);
        context->checkpoint();
        if (outcome == OutOfFeed::OutOfReach)
            co_return; // the rest waits for the next pull
        if (outcome != OutOfFeed::Postponed)
            manifest.pending.remove(uuid); // fetched, or named and not retried
    }
}

// The server's files of folders brought into the selection: the feed went past them while
// they were left out. One after the other, as retries are; the list is kept until every file
// is here or waits on the retry list.
QCoro::Task<> PullPass::_fetchSelected() {
    const auto context = _context;
    SyncSelection& selection = context->selection;
    if (selection.toFetch.isEmpty())
        co_return;
    const QStringList wanted = selection.toFetch;
    auto client = context->api;
    auto listing = client->allFiles();
    const std::vector<RemoteFile> files = co_await std::move(listing);
    context->checkpoint();
    const bool parallel = _parallel;
    _parallel = false;
    const auto restore = qScopeGuard([this, parallel] { _parallel = parallel; });
    for (const RemoteFile& file : files) {
        if (!file.folderKnown)
            continue;
        QString folder;
        if (file.folderId) {
            const auto it = context->folders.pathById.constFind(*file.folderId);
            if (it == context->folders.pathById.cend())
                continue; // no place here (refused, left out): the feed says the rest
            folder = *it;
        }
        const bool brought = std::any_of(wanted.cbegin(), wanted.cend(), [&](const QString& w) {
            return w.isEmpty() || folder == w || isBelow(folder, w);
        });
        if (!brought || !selection.coversFile(joinPath(folder, file.name)) ||
            context->pathOfUuid(file.uuid, QString()) ||
            context->manifest->pending.contains(file.uuid))
            continue;
        auto applying =
            _applyOutOfFeed(fileEvent(file.uuid, file.name, file.folderId, file.hash, file.size));
        const OutOfFeed outcome = co_await std::move(applying);
        context->checkpoint();
        if (outcome == OutOfFeed::OutOfReach)
            co_return; // tried again at the next pull
    }
    for (const QString& w : wanted)
        selection.toFetch.removeAll(w);
    auto saving = context->saveSelection();
    co_await std::move(saving);
}

ChangeEvent PullPass::fileEvent(const QString& uuid, const QString& name,
                                std::optional<qint64> folderId, std::optional<QString> hash,
                                qint64 size) {
    ChangeEvent event;
    event.kind = ChangeEvent::Kind::FileChanged;
    event.uuid = uuid;
    event.name = name;
    event.folderId = folderId;
    event.hash = std::move(hash);
    event.size = size;
    return event;
}

QCoro::Task<PullPass::OutOfFeed> PullPass::_applyOutOfFeed(ChangeEvent event) {
    const auto context = _context;
    _queue->current = event;
    try {
        auto applying = _apply(event);
        co_await std::move(applying);
        co_return OutOfFeed::Applied;
    } catch (const DownloadFailed& e) {
        if (context->closed)
            throw Interrupted{};
        if (!e.lasting())
            co_return OutOfFeed::OutOfReach;
        _postpone(event, e);
        co_return OutOfFeed::Postponed;
    } catch (const SessionExpired&) {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (const std::exception& e) {
        if (context->closed)
            throw Interrupted{};
        // Cannot be had here for another reason (a name, a folder): named, not retried.
        _noteFailed(event, errorText(e));
        co_return OutOfFeed::Failed;
    }
}

// An event of a file that could not be applied and is passed over: it stays named (state,
// activity, the command line's exit status) until a later event of the file is applied.
void PullPass::_noteFailed(const ChangeEvent& event, const QString& why) {
    if (event.isFolderEvent() || !event.uuid || event.isDeletion())
        return;
    QString where = event.name.value_or(*event.uuid);
    if (event.folderId) {
        if (const auto it = _context->folders.pathById.constFind(*event.folderId);
            it != _context->folders.pathById.cend())
            where = joinPath(*it, where);
    }
    _context->noteProblem(QStringLiteral("file:") + *event.uuid,
                          SyncContext::cannotDownload(where, why));
}

QCoro::Task<> PullPass::_apply(ChangeEvent event) {
    if (event.error)
        throw TypeError(*event.error);
    if (event.isFolderEvent()) {
        auto applying = _applyFolderEvent(std::move(event));
        co_await std::move(applying);
    } else {
        auto applying = _applyFileEvent(std::move(event));
        co_await std::move(applying);
    }
}

// What the event tells of a version of its file sent from here: our own version seen in the
// feed, or another one stored too soon after ours to have been made on top of it. The pull
// then keeps ours as a conflict copy before the server's takes its place.
void PullPass::_judgeSent(const ChangeEvent& event) {
    Manifest& manifest = *_context->manifest;
    if (manifest.sent.isEmpty())
        return;
    if (event.atMs)
        _latestAtMs = std::max(_latestAtMs.value_or(*event.atMs), *event.atMs);
    const auto uuid = event.fileUuid();
    if (!uuid || event.error)
        return;
    const auto it = manifest.sent.find(*uuid);
    if (it == manifest.sent.end())
        return;
    switch (judgeSent(*it, event, _context->timing.overtakenWithin)) {
    case SentVerdict::Unrelated:
        return;
    case SentVerdict::Ours:
        it->ownEvent = event.id;
        it->storedAtMs = event.atMs;
        return;
    case SentVerdict::Overtaken:
        if (!it->overtaken)
            AppLog::log(QStringLiteral("pull: otra versión de %1 (evento %2) llegó justo después "
                                       "de la nuestra (evento %3); se conservan las dos")
                            .arg(*uuid)
                            .arg(event.id)
                            .arg(it->ownEvent));
        it->overtaken = true;
        return;
    case SentVerdict::Outlived:
        if (!it->overtaken)
            manifest.sent.erase(it); // made on top of ours: the pull takes it as usual
        return;
    }
}

// The bytes of our version of file `uuid` when another replaced it unseen and the record at
// `relPath` still holds them.
std::optional<ContentHash> PullPass::_overtaken(const QString& uuid, const QString& relPath) const {
    const Manifest& manifest = *_context->manifest;
    const auto it = manifest.sent.constFind(uuid);
    if (it == manifest.sent.cend() || !it->overtaken)
        return std::nullopt;
    const ManifestEntry* e = manifest.files.find(relPath);
    if (!e || e->uuid != uuid || !e->hash || e->hash->text() != it->hash)
        return std::nullopt;
    return *e->hash;
}

// Versions sent from here that need no more watching: the record moved on (fetched, sent
// again, gone), or the feed has gone past the time in which another could overtake them.
void PullPass::_forgetSent() {
    SyncContext& context = *_context;
    Manifest& manifest = *context.manifest;
    const qint64 within = context.timing.overtakenWithin.count();
    for (auto it = manifest.sent.begin(); it != manifest.sent.end();) {
        const auto path = context.pathOfUuid(it.key(), QString());
        const ManifestEntry* e = path ? manifest.files.find(*path) : nullptr;
        const bool recorded = e && e->hash && e->hash->text() == it->hash;
        const bool past = !it->overtaken && it->storedAtMs && _latestAtMs &&
                          *_latestAtMs - *it->storedAtMs >= within;
        if (!recorded || past)
            it = manifest.sent.erase(it);
        else
            ++it;
    }
}

QCoro::Task<PullPass::Seen> PullPass::_look(QString relPath) {
    Seen seen;
    seen.stat = statPath(_context->path(relPath));
    seen.file.exists = seen.stat.exists;
    seen.file.isFile = seen.stat.isFile;
    if (seen.stat.isFile) {
        auto hashing = _context->hashLocal(relPath);
        const HashResult local = co_await std::move(hashing);
        seen.file.hash = local.hash;
        seen.stat = local.stat;
    }
    co_return seen;
}

QCoro::Task<> PullPass::_applyFileEvent(ChangeEvent event) {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    const QString problemKey = event.uuid ? QStringLiteral("file:") + *event.uuid : QString();
    if (event.name && event.uuid)
        context->problems.remove(problemKey);
    switch (gateFileEvent(event)) {
    case EventGate::Ignore:
        co_return;
    case EventGate::Refuse:
        if (!event.isDeletion()) {
            // Not written here, but said: the state and the activity list name it.
            context->noteProblem(
                problemKey,
                SyncContext::cannotDownload(
                    *event.name, unusableNameReason(*event.name).value_or(refusedNameText())));
        }
        co_return;
    case EventGate::Apply:
        break;
    }
    const QString name = *event.name;
    const QString uuid = *event.uuid;
    QString rel = name;
    bool leftOut = event.folderId && context->folders.unselected.contains(*event.folderId);
    if (event.folderId && !leftOut) {
        if (const auto it = context->folders.pathById.constFind(*event.folderId);
            it != context->folders.pathById.cend()) {
            rel = joinPath(*it, name);
        } else if (!event.isDeletion()) {
            // A folder with no place here (refused, or not in the tree this pass knows): the
            // file is not fetched, and never lands at the top instead. It waits with the
            // others for a later pull, when its folder may have a place.
            const auto refused = context->folders.refused.constFind(*event.folderId);
            const bool known = refused != context->folders.refused.cend();
            const QString where = known ? joinPath(*refused, name) : name;
            const QString why = known ? insideRefusedText()
                                      : QStringLiteral("su carpeta no se conoce en este equipo");
            throw DownloadFailed(SyncContext::cannotDownload(where, why).line, ErrorClass::refused,
                                 where, why, true);
        }
    }
    if (leftOut || !context->selection.coversFile(rel)) {
        // Where the selection syncs nothing: not fetched. A copy synced elsewhere (the file
        // moved there on the server) leaves as a deleted one would: removed when unchanged.
        if (const auto other = context->pathOfUuid(uuid, QString())) {
            auto deleting = _deleteFile(*other, uuid);
            co_await std::move(deleting);
        }
        co_return;
    }
    if (rel == rootMarkerName()) {
        if (!event.isDeletion())
            context->noteProblem(problemKey,
                                 SyncContext::cannotDownload(rel, *unusablePathReason(rel)));
        co_return;
    }
    if (_parallel && _queue->paths.contains(rel)) {
        // A file is still landing at this place: it lands first.
        co_await _queue->slots->drained();
        context->checkpoint();
    }
    if (event.isDeletion()) {
        auto deleting = _deleteFile(rel, uuid);
        co_await std::move(deleting);
        co_return;
    }
    // On a volume that takes two names for one, the file may be kept under another name.
    const QString serverRel = rel;
    auto placing = placeFor(context, serverRel, uuid);
    rel = co_await std::move(placing);
    context->checkpoint();
    // The record keeps the server's name when the file is kept here under another.
    auto named = [&] {
        const ManifestEntry* e = manifest.files.find(rel);
        const std::optional<QString> serverName =
            rel == serverRel ? std::nullopt : std::optional<QString>(name);
        if (e && e->uuid == uuid && e->serverName != serverName) {
            ManifestEntry entry = *e;
            entry.serverName = serverName;
            manifest.files.insert(rel, std::move(entry));
        }
    };
    const auto recordHere = [&]() -> std::optional<ManifestEntry> {
        const ManifestEntry* e = manifest.files.find(rel);
        return e ? std::optional<ManifestEntry>(*e) : std::nullopt;
    };
    std::optional<QString> movedFrom;
    const auto here = recordHere();
    if (!(here && here->uuid == uuid))
        movedFrom = context->pathOfUuid(uuid, rel);
    switch (decideChange(here, uuid, event.hash, movedFrom.has_value())) {
    case ChangeAction::UpToDate:
        named();
        co_return;
    case ChangeAction::FollowMove: {
        auto following = _followMove(*movedFrom, rel, uuid);
        const bool onlyPlanned = co_await std::move(following);
        context->checkpoint();
        // A planned move leaves the record where it was.
        const ManifestEntry* left = onlyPlanned ? manifest.files.find(*movedFrom) : nullptr;
        const auto moved = left ? std::optional<ManifestEntry>(*left) : recordHere();
        if (decideChange(moved, uuid, event.hash, false) == ChangeAction::UpToDate) {
            named();
            co_return;
        }
        break;
    }
    case ChangeAction::Fetch:
        break;
    }
    auto fetching = _fetchInto(rel, uuid, event.hash, event.size);
    co_await std::move(fetching);
    context->checkpoint();
    named();
}

QCoro::Task<bool> PullPass::_followMove(QString from, QString to, QString uuid) {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    context->requireDirectPath(from);
    context->requireDirectPath(to);
    auto looking = _look(from);
    const Seen old = co_await std::move(looking);
    context->checkpoint();
    const ManifestEntry* e = manifest.files.find(from);
    if (old.file.isFile && (!e || e->uuid != uuid))
        co_return false; // the record changed meanwhile
    switch (decideMove(old.file, e ? e->hash : std::nullopt)) {
    case MoveAction::ForgetRecord:
        manifest.files.remove(from);
        co_return false;
    case MoveAction::KeepLocalAsOwn:
        // Edited here since the last sync: it stays as a file of its own, which the next
        // push uploads as a new server file.
        manifest.files.remove(from);
        AppLog::log(QStringLiteral("pull: \"%1\" se movió en el servidor a \"%2\"; se conserva "
                                   "la copia local con cambios")
                        .arg(from, to));
        co_return false;
    case MoveAction::Move:
        break;
    }
    const QString target = context->path(to);
    if (context->dryRun()) {
        // The record stays where the file is. A file whose folder moves is moved with it.
        const bool free = !statPath(target).exists;
        if (free && !makeDirOrPlan(*context, parentPath(to), nullptr))
            throw LocalIoError(
                QStringLiteral("no se pudo mover aquí desde \"%1\"; se conserva allí").arg(from));
        if (context->plan->movedWithFolder(from) != to)
            context->planned(free ? PlannedAction{PlannedAction::Kind::renameHere, from, to}
                                  : PlannedAction{PlannedAction::Kind::deleteHere, from});
        co_return true;
    }
    if (!statPath(target).exists && makeDirBelow(context->root, parentPath(to), nullptr) &&
        moveNoClobber(context->path(from), target, old.stat)) {
        manifest.files.rename(from, to);
        context->noteRecordedAt(uuid, to);
        context->hashCache.remove(from);
        context->report(SyncActivity::Kind::renamed, from, to);
        co_return false;
    }
    // Something already sits at the new place; the old copy holds nothing the server lacks.
    // When nothing does (the new place cannot be written here), the old copy stays, recorded.
    if (!statPath(target).exists && !statPath(context->path(parentPath(to))).isDir) {
        AppLog::log(QStringLiteral("pull: \"%1\" no se pudo mover a \"%2\"; se conserva donde "
                                   "está")
                        .arg(from, to));
        throw LocalIoError(
            QStringLiteral("no se pudo mover aquí desde \"%1\"; se conserva allí").arg(from));
    }
    if (removeIfUnchanged(context->path(from), old.stat))
        manifest.files.remove(from);
    co_return false;
}

QCoro::Task<> PullPass::_deleteFile(QString relPath, QString uuid) {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    QString rel = relPath;
    const ManifestEntry* e = manifest.files.find(rel);
    if (!e || e->uuid != uuid) {
        // Only a file recorded as this server file is ever deleted here.
        const auto other = context->pathOfUuid(uuid, QString());
        if (!other)
            co_return;
        rel = *other;
    }
    context->requireDirectPath(rel);
    auto looking = _look(rel);
    const Seen local = co_await std::move(looking);
    context->checkpoint();
    e = manifest.files.find(rel);
    if (local.file.isFile && (!e || e->uuid != uuid))
        co_return; // the record changed meanwhile
    switch (decideDeletion(local.file, e ? e->hash : std::nullopt, _overtaken(uuid, rel))) {
    case DeletionAction::ForgetRecord:
        manifest.files.remove(rel);
        co_return;
    case DeletionAction::DeleteLocal:
        if (context->dryRun()) {
            context->planned(PlannedAction{PlannedAction::Kind::deleteHere, rel});
            co_return;
        }
        if (removeIfUnchanged(context->path(rel), local.stat)) {
            manifest.files.remove(rel);
            context->hashCache.remove(rel);
            context->report(SyncActivity::Kind::deleted, rel);
            co_return;
        }
        break; // changed since it was hashed: kept, as below
    case DeletionAction::KeepLocal:
        break;
    }
    // Changed here since the last sync: kept, no longer tied to the deleted server file;
    // the next push uploads it as a new one.
    manifest.files.remove(rel);
    AppLog::log(QStringLiteral("pull: \"%1\" se borró en el servidor; se conserva la copia "
                               "local con cambios")
                    .arg(rel));
}

QCoro::Task<> PullPass::_fetchInto(QString relPath, QString uuid,
                                   std::optional<QString> incomingHash, qint64 size) {
    const auto context = _context;
    context->requireDirectPath(relPath);
    const QString path = context->path(relPath);
    auto looking = _look(relPath);
    const Seen local = co_await std::move(looking);
    context->checkpoint();
    const auto changedMeanwhile = [&] {
        return ChangedMeanwhile(
            QStringLiteral("\"%1\" cambió durante la descarga; se conserva").arg(path));
    };
    switch (decideFetch(local.file, incomingHash)) {
    case FetchStep::NotAFile:
        throw LocalIoError(QStringLiteral("\"%1\" existe y no es un archivo").arg(path));
    case FetchStep::RecordLocal:
        // Already the server's content: nothing to fetch.
        context->record(relPath, ManifestEntry{uuid, *local.file.hash, local.stat.size});
        co_return;
    case FetchStep::FetchAndCompare: {
        if (context->dryRun()) {
            // What the fetch would bring is what the server announced.
            const ManifestEntry* e = context->manifest->files.find(relPath);
            const ReplaceAction action = decideReplace(
                *local.file.hash, e ? e->hash : std::nullopt,
                ContentHash(incomingHash.value_or(QString())), _overtaken(uuid, relPath));
            if (action == ReplaceAction::RecordLocal) {
                context->record(relPath, ManifestEntry{uuid, *local.file.hash, local.stat.size});
                co_return;
            }
            if (action == ReplaceAction::KeepCopyThenReplace) {
                // The push of the same pass finds the copy and sends it as a new file.
                const QString copy = planConflictCopy(*context, relPath);
                context->planned(PlannedAction{PlannedAction::Kind::upload, copy, {}, true});
            }
            context->planned(PlannedAction{PlannedAction::Kind::download, relPath});
            co_return;
        }
        auto fetching = context->fetchStaged(uuid, relPath, true, size, incomingHash);
        const auto staged = co_await std::move(fetching);
        context->checkpoint();
        const ManifestEntry* e = context->manifest->files.find(relPath);
        const ReplaceAction action = decideReplace(*local.file.hash, e ? e->hash : std::nullopt,
                                                   staged->hash(), _overtaken(uuid, relPath));
        if (action == ReplaceAction::RecordLocal) {
            staged->discard();
            context->record(relPath, ManifestEntry{uuid, *local.file.hash, local.stat.size});
            co_return;
        }
        if (action == ReplaceAction::KeepCopyThenReplace) {
            // Content the server does not have (edited since the last sync, or never
            // synced): kept as a conflict copy before the server's version takes its place.
            auto copying = keepConflictCopy(context, relPath);
            const QString copy = co_await std::move(copying);
            context->checkpoint();
            announceConflict(*context, relPath, copy);
        }
        ManifestEntry entry;
        auto committing = context->commitStaged(staged, uuid, relPath, local.stat, false, &entry);
        const auto outcome = co_await std::move(committing);
        context->checkpoint();
        if (outcome == StagedFile::Commit::TargetChanged)
            throw changedMeanwhile();
        context->record(relPath, entry);
        context->report(SyncActivity::Kind::downloaded, relPath);
        co_return;
    }
    case FetchStep::FetchNew:
        break;
    }
    QString error;
    if (!makeDirOrPlan(*context, parentPath(relPath), &error))
        throw LocalIoError(error);
    if (context->dryRun()) {
        context->planned(PlannedAction{PlannedAction::Kind::download, relPath, {}, true});
        co_return;
    }
    if (_parallel) {
        const bool light = TransferSlots::isLight(size);
        co_await _queue->slots->vacancy(light);
        context->checkpoint();
        const qint64 before = _queue->before;
        const qint64 eventId = _queue->eventId;
        _queue->inFlight.insert(before);
        _queue->paths.insert(relPath);
        TransferSlots::start(
            _queue->slots,
            [=, this, event = _queue->current] {
                return _downloadQueued(relPath, uuid, size, incomingHash, before, eventId, event);
            },
            light);
        co_return;
    }
    ManifestEntry entry;
    auto downloading =
        context->download(uuid, relPath, FileStat{}, false, &entry, true, size, incomingHash);
    const auto outcome = co_await std::move(downloading);
    context->checkpoint();
    if (outcome == StagedFile::Commit::TargetChanged)
        throw changedMeanwhile();
    context->record(relPath, entry);
    context->report(SyncActivity::Kind::downloaded, relPath);
}

QCoro::Task<> PullPass::_applyFolderEvent(ChangeEvent event) {
    const auto context = _context;
    FolderMap& folders = context->folders;
    Manifest& manifest = *context->manifest;
    const auto& id = event.folder;
    const auto& name = event.name;
    if (!id || !name)
        co_return;
    const QString problemKey = QStringLiteral("folder:%1").arg(*id);
    if (event.isDeletion()) {
        folders.refused.remove(*id);
        context->problems.remove(problemKey);
        const auto it = folders.pathById.constFind(*id);
        if (it == folders.pathById.cend())
            co_return;
        const QString path = *it;
        auto removing = _removeFolder(path);
        const bool onlyPlanned = co_await std::move(removing);
        context->checkpoint();
        if (onlyPlanned)
            co_return; // the folder stays known and recorded, as it stays here
        folders.pathById.remove(*id);
        folders.idByPath.remove(path);
        manifest.folders.remove(path);
        co_return;
    }
    // Where the server puts it, and whether it can be there: the same rules as the tree's.
    const auto oldIt = folders.pathById.constFind(*id);
    const std::optional<QString> oldPath =
        oldIt == folders.pathById.cend() ? std::nullopt : std::optional<QString>(*oldIt);
    QString newPath = *name;
    std::optional<QString> refusal;
    bool top = true;
    if (event.parentId) {
        if (const auto it = folders.pathById.constFind(*event.parentId);
            it != folders.pathById.cend()) {
            newPath = joinPath(*it, *name);
            top = false;
        } else if (const auto r = folders.refused.constFind(*event.parentId);
                   r != folders.refused.cend()) {
            newPath = joinPath(*r, *name);
            refusal = insideRefusedText();
        }
        if (*event.parentId == *id || (oldPath && isBelow(newPath, *oldPath)))
            refusal = QStringLiteral("la carpeta está dentro de sí misma");
    }
    // In a folder the selection leaves out, or left out itself: not made here. One synced
    // until now (moved there on the server) leaves as a deleted one would: what holds the
    // server's version goes, what changed here stays.
    const auto parentLeftOut =
        event.parentId ? folders.unselected.constFind(*event.parentId) : folders.unselected.cend();
    if (parentLeftOut != folders.unselected.cend())
        newPath = joinPath(*parentLeftOut, *name);
    if (!refusal && (parentLeftOut != folders.unselected.cend() ||
                     context->selection.folder(newPath) == SyncSelection::Coverage::None)) {
        folders.unselected.insert(*id, newPath);
        if (oldPath) {
            auto removing = _removeFolder(*oldPath);
            co_await std::move(removing);
            context->checkpoint();
            for (const QString& key : manifest.files.keysWithPrefix(*oldPath + QLatin1Char('/'))) {
                manifest.files.remove(key);
                context->hashCache.remove(key);
            }
            context->forgetLookups();
            for (const QString& key : manifest.folders.keys()) {
                if (key == *oldPath || isBelow(key, *oldPath)) {
                    folders.pathById.remove(*manifest.folders.find(key));
                    folders.idByPath.remove(key);
                    manifest.folders.remove(key);
                }
            }
            manifest.requestSave();
        }
        co_return;
    }
    if (folders.unselected.remove(*id) > 0 && !oldPath) {
        // Brought into the selection by a move on the server: its files were never fetched.
        if (!context->selection.toFetch.contains(newPath))
            context->selection.toFetch.append(newPath);
    }
    if (!refusal)
        refusal = unusableNameReason(*name);
    if (!refusal && top)
        refusal = unusablePathReason(*name); // the engine's own names at the top
    QString error;
    if (!refusal && !oldPath && !makeDirOrPlan(*context, newPath, &error))
        refusal = error;
    if (refusal) {
        // Not made here, and said. A folder synced before stays where it is, recorded: the
        // push must neither delete it on the server nor create it again there.
        AppLog::log(
            QStringLiteral("pull: la carpeta \"%1\" no se crea aquí: %2").arg(newPath, *refusal));
        context->noteProblem(problemKey, SyncContext::cannotCreate(newPath, *refusal));
        if (!oldPath)
            folders.refused.insert(*id, newPath);
        co_return;
    }
    context->problems.remove(problemKey);
    folders.refused.remove(*id);
    const bool moved = oldPath && *oldPath != newPath;
    if (moved) {
        moveFolderLocally(*context, *oldPath, newPath);
        folders.idByPath.remove(*oldPath);
        manifest.folders.remove(*oldPath);
    }
    folders.set(*id, newPath);
    manifest.folders.insert(newPath, *id);
    // The records of a moved folder go to disk with it within a second (one write for a run
    // of renames); a run that ends before finds the folder moved and counts the move as done
    // (moveFolderLocally).
    if (moved)
        manifest.requestSave();
}

// The server deleted the folder: what was synced goes; files with content the server never
// had stay (their records dropped, so the push uploads them again as new files).
QCoro::Task<bool> PullPass::_removeFolder(QString relPath) {
    const auto context = _context;
    Manifest& manifest = *context->manifest;
    const QString dir = context->path(relPath);
    const bool dry = context->dryRun();
    if (!statPath(dir).isDir || context->linkOnTheWay(relPath))
        co_return false;
    if (!dry && QDir().rmdir(dir))
        co_return false;
    QHash<QString, ContentHash> recorded;
    for (const QString& key : manifest.files.keysWithPrefix(relPath + QLatin1Char('/'))) {
        if (const ManifestEntry* e = manifest.files.find(key); e && e->hash)
            recorded.insert(key.mid(relPath.size() + 1), *e->hash);
    }
    struct Outcome {
        QString error;
        QStringList kept;
        QStringList removed; // a dry run: what would go
    };
    auto removing = QtConcurrent::run([dir, recorded, dry, cancel = context->cancel]() -> Outcome {
        Outcome out;
        const HashCache none;
        const ScanResult scan = scanTree(dir, none, cancel.get());
        if (!scan.error.isEmpty() || scan.cancelled) {
            out.error = scan.cancelled ? QStringLiteral("cancelado") : scan.error;
            return out;
        }
        for (const auto& entry : scan.entries) {
            if (entry.isDir)
                continue;
            const QString path = dir + QLatin1Char('/') + entry.rel;
            const auto it = recorded.constFind(entry.rel);
            const bool synced = !entry.vanished && entry.error.isEmpty() && it != recorded.cend() &&
                                *it == entry.hash;
            if (synced && dry) {
                out.removed.append(entry.rel);
                continue;
            }
            if (synced && removeIfUnchanged(path, entry.stat))
                continue;
            if (!entry.vanished)
                out.kept.append(entry.rel);
        }
        if (dry)
            return out;
        for (auto it = scan.entries.rbegin(); it != scan.entries.rend(); ++it) {
            if (it->isDir)
                removeDirIfEmpty(dir + QLatin1Char('/') + it->rel);
        }
        removeDirIfEmpty(dir);
        return out;
    });
    const Outcome outcome = co_await removing;
    context->checkpoint();
    if (!outcome.error.isEmpty())
        throw LocalIoError(outcome.error);
    for (const QString& removed : outcome.removed) {
        const QString rel = joinPath(relPath, removed);
        if (!context->plan->plannedHere(rel)) // its own event came first
            context->planned(PlannedAction{PlannedAction::Kind::deleteHere, rel});
    }
    if (dry && outcome.kept.isEmpty()) // the folder goes too
        context->planned(PlannedAction{PlannedAction::Kind::deleteHere, relPath, {}, false, true});
    for (const QString& kept : outcome.kept) {
        const QString rel = joinPath(relPath, kept);
        if (manifest.files.remove(rel))
            context->hashCache.remove(rel);
    }
    if (!outcome.kept.isEmpty())
        AppLog::log(QStringLiteral("pull: la carpeta \"%1\" se borró en el servidor; se "
                                   "conservan %2 archivos con cambios locales")
                        .arg(relPath)
                        .arg(outcome.kept.size()));
    const bool onlyPlanned = dry && outcome.kept.isEmpty();
    co_return onlyPlanned;
}

} // namespace ondrel::sync
