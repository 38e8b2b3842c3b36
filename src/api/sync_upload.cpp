// Change feed, device registration and the three upload steps.
#include "api/api_client.h"

#include "api/bandwidth.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>

#include <cstring>

namespace ondrel {

namespace bj = json::bj;

QCoro::Task<std::vector<ChangeEvent>> ApiClient::changes(qint64 since) {
    Query query;
    query.emplace_back(QStringLiteral("since"), since);
    query.emplace_back(QStringLiteral("limit"), qint64(changesLimit));
    const Value data = co_await _getJson(QStringLiteral("/sync/changes"), query);
    co_return parseList<ChangeEvent>(json::asArray(data, QStringLiteral("\"data\"")));
}

QCoro::Task<> ApiClient::registerDevice(QString deviceUuid, QString name) {
    bj::object body;
    body["device_uuid"] = json::toJson(deviceUuid);
    body["name"] = json::toJson(name);
    body["platform"] = platform;
    body["version"] = nullptr;
    const Value data = co_await _sendJson("POST", QStringLiteral("/sync/devices"), body);
    json::asObject(data, QStringLiteral("\"data\""));
}

QCoro::Task<QString> ApiClient::initiateUpload(std::optional<qint64> folderId, QString name,
                                               qint64 size, std::optional<QString> fileUuid) {
    bj::object body;
    body["name"] = json::toJson(name);
    body["size"] = size;
    body["mime_type"] = mimeType;
    body["chunk_size"] = chunkSize;
    if (fileUuid)
        body["file_uuid"] = json::toJson(*fileUuid);
    if (folderId)
        body["folder_id"] = *folderId;
    const Value data = co_await _sendJson("POST", QStringLiteral("/files/upload/initiate"), body);
    co_return requireServerId(json::asObject(data, QStringLiteral("\"data\"")), "upload_uuid");
}

void ApiClient::checkStepReply(const Value& data) {
    json::asObject(data, QStringLiteral("\"data\""));
}

std::optional<QString> ApiClient::storedFileUuid(const Value& data) {
    const Object& object = json::asObject(data, QStringLiteral("\"data\""));
    if (!json::optText(object, "uuid"))
        return std::nullopt;
    return requireServerId(object, "uuid");
}

// A fresh random boundary per request; 128 random bits never occur in a chunk by chance.
QByteArray ApiClient::chunkFormBoundary() {
    quint32 words[4];
    QRandomGenerator::global()->fillRange(words);
    return "OndrelFormBoundary" +
           QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

QByteArray ApiClient::chunkFormType(const QByteArray& boundary) {
    return "multipart/form-data; boundary=" + boundary;
}

QByteArray ApiClient::chunkFormHead(const QByteArray& boundary, qint64 index) {
    return "--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"index\"\r\n\r\n" +
           QByteArray::number(index) + "\r\n--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n"
           "Content-Type: " +
           mimeType + "\r\n\r\n";
}

QByteArray ApiClient::chunkFormTail(const QByteArray& boundary) {
    return "\r\n--" + boundary + "--\r\n";
}

// The form is written out here rather than by QHttpMultiPart, which would add a
// "MIME-Version" header and quote the boundary: what goes over the wire is exactly
// the common headers, the form's content type and these two parts.
ApiClient::ChunkForm ApiClient::chunkForm(qint64 index, qsizetype length, QByteArray storage) {
    ChunkForm form;
    form.boundary = chunkFormBoundary();
    const QByteArray head = chunkFormHead(form.boundary, index);
    const QByteArray tail = chunkFormTail(form.boundary);
    // A buffer still held elsewhere (by a request not yet let go) would be copied whole
    // on the first write; a fresh one costs less.
    if (!storage.isDetached())
        storage = QByteArray();
    form.body = std::move(storage);
    form.body.resize(head.size() + length + tail.size());
    std::memcpy(form.body.data(), head.constData(), size_t(head.size()));
    std::memcpy(form.body.data() + head.size() + length, tail.constData(), size_t(tail.size()));
    form.dataOffset = head.size();
    return form;
}

QCoro::Task<> ApiClient::uploadChunk(QString uploadUuid, qint64 index, QByteArray bytes) {
    ChunkForm form = chunkForm(index, bytes.size());
    std::memcpy(form.data(), bytes.constData(), size_t(bytes.size()));
    bytes = {}; // the chunk is held once, inside the form
    co_await uploadChunk(std::move(uploadUuid), std::move(form));
}

namespace {

// A request body handed to Qt no faster than a bandwidth limit allows: Qt reads what the
// limit gives and waits for readyRead() when it gives nothing yet.
class LimitedBody final : public QIODevice {
public:
    LimitedBody(QByteArray body, std::shared_ptr<Bandwidth> bandwidth)
        : _body(std::move(body)), _bandwidth(std::move(bandwidth)) {
        _later.setSingleShot(true);
        QObject::connect(&_later, &QTimer::timeout, this, [this] { Q_EMIT readyRead(); });
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override {
        return _body.size() - _position + QIODevice::bytesAvailable();
    }
    bool atEnd() const override { return _position >= _body.size(); }

protected:
    qint64 readData(char* data, qint64 max) override {
        if (_position >= _body.size())
            return -1;
        const qint64 allowed = _bandwidth->take(std::min(max, _body.size() - _position));
        if (allowed <= 0) {
            if (!_later.isActive())
                _later.start(std::max(_bandwidth->untilNext(), std::chrono::milliseconds(1)));
            return 0;
        }
        std::memcpy(data, _body.constData() + _position, size_t(allowed));
        _position += allowed;
        return allowed;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray _body;
    qint64 _position = 0;
    std::shared_ptr<Bandwidth> _bandwidth;
    QTimer _later;
};

} // namespace

QCoro::Task<> ApiClient::uploadChunk(QString uploadUuid, ChunkForm form) {
    QNetworkRequest request =
        _headers(_uri(QStringLiteral("/files/upload/%1/chunk").arg(pathSegment(uploadUuid))));
    request.setRawHeader("Content-Type", chunkFormType(form.boundary));
    if (!_uploadBandwidth || _uploadBandwidth->limit() <= 0) {
        const Reply reply = co_await _send("POST", std::move(request), std::move(form.body));
        checkStepReply(_decode(reply.status, reply.body));
        co_return;
    }
    // Under a limit, the body is read by Qt as the limit lets it (the length is told first,
    // so that Qt streams it instead of reading it all before sending).
    const qint64 bytes = form.body.size();
    request.setHeader(QNetworkRequest::ContentLengthHeader, bytes);
    auto* body = new LimitedBody(std::move(form.body), _uploadBandwidth);
    QNetworkReply* sent = _nam->post(request, body);
    body->setParent(sent);
    auto awaiting = _await(sent, nullptr, std::nullopt, bytes);
    const Reply reply = co_await std::move(awaiting);
    checkStepReply(_decode(reply.status, reply.body));
}

std::chrono::milliseconds ApiClient::completeUploadTimeout(qint64 size) const {
    // Assembly is taken to go at no less than one chunk a second.
    const qint64 chunks = size > 0 ? (size + chunkSize - 1) / chunkSize : 0;
    return _inactivityTimeout + std::chrono::seconds(chunks);
}

QCoro::Task<std::optional<QString>> ApiClient::completeUpload(QString uploadUuid, qint64 size) {
    const QNetworkRequest request =
        _headers(_uri(QStringLiteral("/files/upload/%1/complete").arg(pathSegment(uploadUuid))));
    const std::optional<std::chrono::milliseconds> limit = completeUploadTimeout(size);
    const Reply reply = co_await _send("POST", request, QByteArray(), limit);
    co_return storedFileUuid(_decode(reply.status, reply.body));
}

} // namespace ondrel
