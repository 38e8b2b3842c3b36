// How fast the reference server takes uploads: N small files and one big file, each
// through initiate / chunk / complete as the desktop client sends them, one request at a
// time. The big file is generated chunk by chunk (never held whole) and its SHA-256 is
// checked against the server's; it is then downloaded and hashed as it streams in.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHttpMultiPart>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// 10 MiB per chunk; e.g. a 1 GiB file goes up as 102 full chunks plus a last one of 4 MiB.
constexpr qint64 kChunkSize = 10485760;

// Blocking HTTP client: each request runs a nested event loop until its reply finishes. The token
// is empty until setToken, so login goes out without an Authorization header.
class Client {
public:
    Client(QString base) : _base(std::move(base)) {}

    // The URL is the base plus "/api/v1" plus the path; a JSON body is sent only for methods other
    // than GET, and finish returns the response's "data" object.
    QJsonObject call(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
        QNetworkRequest request(QUrl(_base + u"/api/v1"_s + path));
        request.setRawHeader("Accept", "application/json");
        if (!_token.isEmpty())
            request.setRawHeader("Authorization", "Bearer " + _token);
        QByteArray payload;
        if (method != "GET") {
            request.setRawHeader("Content-Type", "application/json");
            payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
        }
        return finish(_nam.sendCustomRequest(request, method, payload));
    }

    // Sends one chunk as a multipart form with an "index" field and a "chunk" file part.
    QJsonObject chunk(const QString& upload, qint64 index, const QByteArray& bytes) {
        auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart indexPart;
        indexPart.setHeader(QNetworkRequest::ContentDispositionHeader,
                            QByteArray(R"(form-data; name="index")"));
        indexPart.setBody(QByteArray::number(index));
        QHttpPart chunkPart;
        chunkPart.setHeader(QNetworkRequest::ContentDispositionHeader,
                            QByteArray(R"(form-data; name="chunk"; filename="chunk")"));
        chunkPart.setHeader(QNetworkRequest::ContentTypeHeader,
                            QByteArray("application/octet-stream"));
        chunkPart.setBody(bytes);
        multi->append(indexPart);
        multi->append(chunkPart);
        QNetworkRequest request(QUrl(_base + u"/api/v1/files/upload/"_s + upload + u"/chunk"_s));
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("Authorization", "Bearer " + _token);
        QNetworkReply* reply = _nam.post(request, multi);
        // Parenting the multipart to the reply frees it when finish deletes the reply.
        multi->setParent(reply);
        return finish(reply);
    }

    // Downloads while hashing each block as it arrives; returns the hex digest.
    QByteArray downloadHash(const QString& uuid, qint64* bytes) {
        QNetworkRequest request(QUrl(_base + u"/api/v1/sync/download/"_s + uuid));
        request.setRawHeader("Authorization", "Bearer " + _token);
        QNetworkReply* reply = _nam.get(request);
        // Caps what the reply buffers at 4 MiB; because each readyRead drains the buffer, memory
        // stays bounded however large the file is.
        reply->setReadBufferSize(4 << 20);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        *bytes = 0;
        QObject::connect(reply, &QNetworkReply::readyRead, [&] {
            const QByteArray block = reply->readAll();
            *bytes += block.size();
            EVP_DigestUpdate(ctx, block.constData(), size_t(block.size()));
        });
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Data still unread when finished fired is hashed and counted here, so the digest covers
        // every byte.
        const QByteArray rest = reply->readAll();
        *bytes += rest.size();
        EVP_DigestUpdate(ctx, rest.constData(), size_t(rest.size()));
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        EVP_MD_CTX_free(ctx);
        reply->deleteLater();
        // The digest is returned as hex text, the same form the caller compares with the server's
        // hash_sha256.
        return QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex();
    }

    void setToken(QByteArray token) { _token = std::move(token); }

private:
    // The finished connection is made before the isFinished check, so a reply that finishes in
    // between is still noticed.
    QJsonObject finish(QNetworkReply* reply) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        // Deletion waits for the event loop, so the reply's URL can still be read in the error
        // message below.
        reply->deleteLater();
        // Any status outside 2xx prints the path, the status and the body, then ends the whole
        // process with exit code 1.
        if (status < 200 || status >= 300) {
            std::fprintf(stderr, "%s -> %d %s\n", qPrintable(reply->url().path()), status,
                         body.constData());
            std::exit(1);
        }
        // Yields an empty object when the body is not JSON or has no "data" member.
        return QJsonDocument::fromJson(body).object().value(u"data"_s).toObject();
    }

    QString _base;
    QByteArray _token;
    QNetworkAccessManager _nam;
};

// Initiate, then one chunk per kChunkSize in index order, then complete. chunkAt gets the index
// and that chunk's length, e.g. a 10,240-byte file is one call with index 0 and length 10,240; a
// size of 0 sends no chunk. The completion data goes to record and the upload id is returned.
QString uploadFile(Client& client, const QString& name, qint64 size, qint64 folder,
                   const std::function<QByteArray(qint64 index, qint64 length)>& chunkAt,
                   QJsonObject* record) {
    const auto init = client.call("POST", u"/files/upload/initiate"_s,
                                  {{u"name"_s, name},
                                   {u"size"_s, size},
                                   {u"mime_type"_s, u"application/octet-stream"_s},
                                   {u"chunk_size"_s, kChunkSize},
                                   {u"folder_id"_s, folder}});
    const QString upload = init.value(u"upload_uuid"_s).toString();
    for (qint64 offset = 0, i = 0; offset < size; offset += kChunkSize, ++i)
        client.chunk(upload, i, chunkAt(i, std::min(kChunkSize, size - offset)));
    *record = client.call("POST", u"/files/upload/"_s + upload + u"/complete"_s);
    return upload;
}

// VmHWM is the peak resident size in kB; e.g. "VmHWM:   523412 kB" gives 523412. Gives -1 when the
// file cannot be opened or has no such line.
qint64 peakRssKiB(qint64 pid) {
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// User plus system CPU seconds a process has spent so far (-1 when unknown).
double cpuSeconds(qint64 pid) {
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return -1;
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QByteArray line = stat.readAll();
    // Starting two bytes past the last ')' skips ") ", so index 0 is the process state and indexes
    // 11 and 12 are user and system time in clock ticks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // Ticks per second; e.g. 250 + 130 ticks at 100 per second gives 3.8 s.
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toLongLong() + fields[12].toLongLong()) / ticks;
}

// The server's CPU over one phase of the run, printed as "server CPU ..." when known.
class ServerCpu {
public:
    // The starting CPU time is read at construction, so a phase is measured from where its
    // ServerCpu is created. With pid 0 both readings are -1 and report prints nothing.
    explicit ServerCpu(qint64 pid) : _pid(pid), _start(cpuSeconds(pid)) {}
    void report(const char* what, double perGiBOf = 0) const {
        const double now = cpuSeconds(_pid);
        if (_start < 0 || now < 0)
            return;
        // perGiBOf is the phase's size in GiB; e.g. 6 s over 1.5 GiB prints 4.00 s per GiB.
        if (perGiBOf > 0)
            std::printf("  server CPU for %s: %.2f s (%.2f s per GiB)\n", what, now - _start,
                        (now - _start) / perGiBOf);
        else
            std::printf("  server CPU for %s: %.2f s\n", what, now - _start);
    }

private:
    qint64 _pid;
    double _start;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption url(u"url"_s, u"Server address."_s, u"URL"_s,
                                 u"http://127.0.0.1:8000"_s);
    const QCommandLineOption email(u"email"_s, u"Account e-mail."_s, u"EMAIL"_s);
    const QCommandLineOption password(u"password"_s, u"Account password."_s, u"PASSWORD"_s);
    const QCommandLineOption count(u"small-count"_s, u"Number of small files."_s, u"N"_s,
                                   u"1000"_s);
    const QCommandLineOption smallSize(u"small-size"_s, u"Size of each small file."_s, u"BYTES"_s,
                                       u"10240"_s);
    const QCommandLineOption bigMiB(u"big-mib"_s, u"Size of the big file in MiB (0: none)."_s,
                                    u"MIB"_s, u"1024"_s);
    const QCommandLineOption serverPid(
        u"server-pid"_s, u"Report the server's CPU time and peak memory."_s, u"PID"_s);
    parser.addOptions({url, email, password, count, smallSize, bigMiB, serverPid});
    parser.process(app);

    Client client(parser.value(url));
    const auto login = client.call("POST", u"/auth/login"_s,
                                   {{u"email"_s, parser.value(email)},
                                    {u"password"_s, parser.value(password)},
                                    {u"device_name"_s, u"bench"_s}});
    // From here on every request carries the token.
    client.setToken(login.value(u"token"_s).toString().toUtf8());
    // The millisecond timestamp gives each run a folder name of its own.
    const auto folder =
        client.call("POST", u"/folders"_s,
                    {{u"name"_s, u"bench-%1"_s.arg(QDateTime::currentMSecsSinceEpoch())},
                     {u"parent_id"_s, QJsonValue()}});
    const qint64 folderId = folder.value(u"id"_s).toInteger();

    // 0 when --server-pid is not given, which turns off the server CPU and memory reports.
    const qint64 pid = parser.isSet(serverPid) ? parser.value(serverPid).toLongLong() : 0;
    const int n = parser.value(count).toInt();
    const qint64 size = parser.value(smallSize).toLongLong();
    QByteArray small(size, 'x');
    QElapsedTimer clock;
    clock.start();
    const ServerCpu smallCpu(pid);
    for (int i = 0; i < n; ++i) {
        // Setting the first byte to char(i) makes consecutive files differ; the value repeats
        // every 256 files.
        small[0] = char(i);
        QJsonObject record;
        uploadFile(
            client, u"pequeño-%1.bin"_s.arg(i), size, folderId,
            [&](qint64, qint64) { return small; }, &record);
    }
    const double smallSeconds = clock.elapsed() / 1000.0;
    // max(1, n) keeps the per-upload figure from dividing by zero when n is 0.
    std::printf("%d uploads of %lld bytes: %.2f s (%.1f ms per upload, 3 requests each)\n", n, size,
                smallSeconds, smallSeconds * 1000.0 / std::max(1, n));
    smallCpu.report("the small uploads");

    // MiB to bytes; e.g. the default 1024 gives 1,073,741,824.
    const qint64 big = parser.value(bigMiB).toLongLong() * 1024 * 1024;
    if (big > 0) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        // One chunk-sized buffer is refilled for every chunk, so the big file never sits whole in
        // memory.
        QByteArray buffer(kChunkSize, Qt::Uninitialized);
        // A fixed starting state makes the generated content the same on every run.
        quint64 state = 0x9e3779b97f4a7c15ull;
        clock.restart();
        const ServerCpu bigCpu(pid);
        QJsonObject record;
        uploadFile(
            client, u"grande.bin"_s, big, folderId,
            [&](qint64, qint64 length) {
                // Shrinks the buffer only for the last, shorter chunk. Lengths here are whole MiB,
                // so length / 8 words fill it completely.
                buffer.resize(length);
                auto* words = reinterpret_cast<quint64*>(buffer.data());
                for (qint64 w = 0; w < length / 8; ++w) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    words[w] = state;
                }
                // uploadFile asks for chunks in index order, so hashing each one as it is produced
                // gives the digest of the whole file.
                EVP_DigestUpdate(ctx, buffer.constData(), size_t(length));
                return buffer;
            },
            &record);
        const double bigSeconds = clock.elapsed() / 1000.0;
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, out, &len);
        EVP_MD_CTX_free(ctx);
        const QByteArray expected =
            QByteArray(reinterpret_cast<const char*>(out), int(len)).toHex();
        // Compares as bytes, so the server's hex must match in case as well as in digits.
        const bool hashOk = record.value(u"hash_sha256"_s).toString().toLatin1() == expected;
        std::printf("1 upload of %lld MiB: %.2f s (%.0f MiB/s), server hash %s\n", big >> 20,
                    bigSeconds, (big >> 20) / bigSeconds, hashOk ? "matches" : "DIFFERS");
        // The divisor is the file size in GiB, giving seconds of server CPU per GiB uploaded.
        bigCpu.report("the big upload", double(big) / (1 << 30));

        clock.restart();
        const ServerCpu downCpu(pid);
        qint64 received = 0;
        const QByteArray downloaded =
            client.downloadHash(record.value(u"uuid"_s).toString(), &received);
        const double downSeconds = clock.elapsed() / 1000.0;
        std::printf("download of it: %.2f s (%.0f MiB/s), %lld bytes, hash %s\n", downSeconds,
                    (received >> 20) / downSeconds, received,
                    downloaded == expected ? "matches" : "DIFFERS");
        downCpu.report("the download", double(received) / (1 << 30));
        // Either a server hash or a download hash that differs from the local one ends the run
        // with exit code 1.
        if (!hashOk || downloaded != expected)
            return 1;
    }
    // Peak memory is reported only when a server pid was given; the kB value is divided by 1024 to
    // give MiB.
    if (pid > 0)
        std::printf("server peak resident memory: %lld MiB\n", peakRssKiB(pid) / 1024);
    return 0;
}
