/*
 * Owns the engine's upload thread and download clients, each built on first use, and tracks the
 * pass's transfers for progress. begin() files a transfer under a new token and starts a timer
 * whose ticks call _emit(). end() folds the finished transfer's bytes into _doneBefore.
 * passEnded() stops the timer and resets everything.
 */
#include "sync_engine/transfers.h"

#include <QTimer>

#include <algorithm>

namespace ondrel::sync {

Transfers::Transfers(QString baseUrl, std::optional<QString> token)
    : _baseUrl(std::move(baseUrl)), _token(std::move(token)) {}

Transfers::~Transfers() = default;

UploadThread& Transfers::uploads() {
    // Built on the first call, so setJournalFile must come before it to take effect.
    if (!_uploads)
        _uploads = std::make_unique<UploadThread>(_baseUrl, _token, _uploadLimit, _journalFile);
    return *_uploads;
}

std::shared_ptr<ApiClient> Transfers::downloadClient() {
    if (!_downloads)
        _downloads.emplace(_baseUrl, _token, nullptr, _downloadLimit);
    return _downloads->next();
}

void Transfers::setLimits(qint64 uploadBytesPerSecond, qint64 downloadBytesPerSecond) {
    // Sets the limit on the existing Bandwidth objects rather than replacing them.
    _uploadLimit->setLimit(uploadBytesPerSecond);
    _downloadLimit->setLimit(downloadBytesPerSecond);
}

quint64 Transfers::begin(bool upload, const QString& relPath, qint64 size,
                         std::function<qint64()> bytesNow) {
    _progress.active = true;
    _progress.upload = upload;
    _progress.file = relPath;
    // Totals add up across the pass. A negative size counts as 0, so sizes 100 and -1 give 100.
    _progress.bytesTotal += std::max<qint64>(size, 0);
    // Tokens rise from 1, so the map's order is the order of starting.
    const quint64 token = ++_count;
    _now.insert({token, Active{upload, relPath, std::move(bytesNow)}});
    if (!_timer) {
        _timer = new QTimer(this);
        connect(_timer, &QTimer::timeout, this, [this] { _emit(); });
    }
    if (!_timer->isActive())
        _timer->start(_every);
    return token;
}

void Transfers::end(quint64 token) {
    const auto it = _now.find(token);
    if (it == _now.end())
        return;
    // Its last count moves into _doneBefore, so bytesDone does not drop when it leaves _now.
    _doneBefore += it->second.bytesNow();
    _now.erase(it);
    // The display shows the latest transfer still running. With none left, it keeps the ended one.
    if (!_now.empty()) {
        const Active& last = _now.rbegin()->second;
        _progress.upload = last.upload;
        _progress.file = last.file;
    }
    _progress.bytesDone = _doneBefore + _bytesInFlight();
}

qint64 Transfers::_bytesInFlight() const {
    qint64 sum = 0;
    for (const auto& [token, transfer] : _now)
        sum += transfer.bytesNow();
    return sum;
}

void Transfers::_emit() {
    if (!_progress.active)
        return;
    _progress.bytesDone = _doneBefore + _bytesInFlight();
    // The total never shows below done, for example when a file grew while moving.
    _progress.bytesTotal = std::max(_progress.bytesTotal, _progress.bytesDone);
    const auto figures = std::make_tuple(_progress.upload, _progress.file, _progress.bytesDone,
                                         _progress.bytesTotal);
    // After the first report, unchanged figures are skipped, so a stalled transfer emits nothing
    // on each tick.
    if (_shown && figures == _last)
        return; // nothing moved since the last report
    _last = figures;
    _shown = true;
    Q_EMIT progress(_progress);
}

QStringList Transfers::movingFiles() const {
    QStringList files;
    for (const auto& [token, active] : _now)
        files.append(active.file);
    return files;
}

void Transfers::passEnded() {
    if (_timer)
        _timer->stop();
    const bool shown = _shown;
    _progress = SyncProgress{};
    _doneBefore = 0;
    _now.clear();
    _shown = false;
    // The reset, inactive progress is emitted only if something was shown.
    if (shown)
        Q_EMIT progress(_progress);
}

} // namespace ondrel::sync
