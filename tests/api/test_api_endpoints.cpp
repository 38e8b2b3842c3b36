// Every REST endpoint on the wire: the request it sends (method, path, query, headers,
// body bytes), what it makes of the reply, its status handling, and the streaming
// download and chunked upload.

#include "api/api_client.h"
#include "api/records.h"
#include "api/upload.h"
#include "api_wire.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

using Api = std::shared_ptr<ApiClient>;
using Call = std::function<QCoro::Task<QByteArray>(Api)>;

// How an endpoint treats the status code.
// Refusal: a deletion, which hands an error status back instead of throwing (the call below
// turns a refusal into ApiException so that the table can compare it).
enum class Status { Decode, Download, Ignored, Refusal };
// What it gives back.
enum class Shape { Object, List, Page, Nothing, Bytes };

// One row of the endpoint table: how to call the endpoint, the exact request it must put on the
// wire, the canned success reply it gets back, and the bytes the call must yield for that reply.
// Every data-driven test below is built from these rows.
struct Endpoint {
    QString name;
    Call call;
    // Decode unless a row says otherwise. This decides how failureStatus_data and badReplies_data
    // predict the outcome for each status and body.
    Status status = Status::Decode;
    Shape shape = Shape::Object;
    QByteArray method;
    QString path; // below /api/v1
    // The raw query string, compared byte for byte with what the server recorded, so member order
    // and percent-encoding both matter. Empty means no query at all.
    QByteArray query;
    QByteArray body; // JSON sent; empty for none
    // Whether requests() expects an "Authorization: Bearer" header. Only the login row clears it.
    bool bearer = true;
    // Multipart rows are left out of requests(), because their body holds a boundary the client
    // picks at run time.
    bool multipart = false; // body checked by the upload tests
    // Filled in by endpoint() from the shape, and overridden for login.
    QByteArray reply;       // a success reply
    // Left empty by endpoint() except for Bytes. endpoints() fills it afterwards by matching the
    // row's name against its results table.
    QByteArray result;      // the call's result for that reply
};

// The length is given explicitly because the literal holds a NUL byte, where a plain char*
// constructor would stop. That NUL, the bytes 0xff and 0xfe, and the CRLF make it 22 bytes that a
// download must return untouched.
const QByteArray binary("%PDF-1.4\n\0\xff\xfe binario\r\n", 22);

// Runs the streaming download into an in-memory buffer and returns the buffer's contents. That
// lets the table compare downloadTo exactly like download.
QCoro::Task<QByteArray> streamed(Api api, QString uuid) {
    QBuffer sink;
    sink.open(QIODevice::WriteOnly);
    // downloadTo reports how many bytes it wrote. The count is checked against the buffer, so a
    // wrong count fails the row even when the bytes are right.
    const qint64 written = co_await api->downloadTo(uuid, &sink);
    if (written != sink.size())
        throw std::logic_error("downloadTo miscounted the bytes it wrote");
    co_return sink.data();
}

// A deletion's refusal as the ApiException a caller would raise from it; a deletion done
// (or of something already gone) gives nothing.
QCoro::Task<QByteArray> refusalAsError(QCoro::Task<ApiClient::Deletion> task) {
    // Awaits the deletion, which hands its status back instead of throwing. Anything not done
    // becomes an ApiException carrying the deletion's text and status, so outcomeOf classifies it
    // like every other endpoint's error.
    const ApiClient::Deletion deletion = co_await std::move(task);
    if (!deletion.done())
        throw ApiException(deletion.text(), deletion.status);
    co_return QByteArray();
}

// Builds a row with bearer true and multipart false. The query and body default to empty, meaning
// no query string and no request body.
Endpoint endpoint(const char* name, Call call, Status status, Shape shape, const char* method,
                  const char* path, QByteArray query = {}, QByteArray body = {}) {
    Endpoint e;
    e.name = QString::fromUtf8(name);
    e.call = std::move(call);
    e.status = status;
    e.shape = shape;
    e.method = method;
    e.path = QString::fromUtf8(path);
    e.query = std::move(query);
    e.body = std::move(body);
    // The reply depends only on the shape, so one canned body per shape must carry every member
    // that any endpoint of that shape reads.
    switch (shape) {
    // One reply of each shape serves every endpoint of that shape: it holds what each of them
    // reads. What each makes of it is set in endpoints().
    case Shape::Object:
        // From this one object, `me` keeps the whole data object, initiateUpload takes "up-7" from
        // upload_uuid, and completeUpload takes "u-7" from uuid. The results table in endpoints()
        // records each of these.
        e.reply = R"({"data":{"id":7,"name":"Año","uuid":"u-7","upload_uuid":"up-7"},)"
                  R"("message":"ok"})";
        break;
    case Shape::List:
        e.reply = R"({"data":[{"id":7,"name":"Año"},{"id":8}]})";
        break;
    case Shape::Page:
        // A paginated object with no last_page. files and shareLinks return only the inner data
        // list. allFiles stops after page 1, as the "no paging members" row of allFilesPages
        // confirms with a single request.
        e.reply = R"({"data":{"current_page":1,"data":[{"id":7,"uuid":"u-7","name":"a.txt"}],)"
                  R"("per_page":200,"total":1}})";
        break;
    case Shape::Nothing:
        // Deletion-like replies. Their rows keep an empty result.
        e.reply = R"({"data":{"deleted":true}})";
        break;
    case Shape::Bytes:
        // The reply and the result are the same bytes, because both download forms hand the body
        // back unparsed.
        e.reply = binary;
        e.result = binary;
        break;
    }
    return e;
}

// Lists every endpoint in a fixed order, with the exact request each must send. The loop at the
// end then attaches the expected result to each row.
QList<Endpoint> endpoints() {
    using S = Status;
    using K = Shape;
    // Converts from UTF-8 so names such as "clave ñ" and "informe año" reach the client as the
    // intended characters.
    const auto text = [](const char* s) { return QString::fromUtf8(s); };
    QList<Endpoint> all;

    // The only call made without a bearer token. Its reply and result differ from the Object
    // shape, so they are set by hand below.
    Endpoint login = endpoint(
        "login",
        [=](Api a) {
            return asBytes(a->login(text("mac-ana"), text("ana@ondrel.test"), text("clave ñ")));
        },
        S::Decode, K::Object, "POST", "/auth/login", {},
        R"({"email":"ana@ondrel.test","password":"clave ñ","device_name":"mac-ana"})");
    login.bearer = false;
    // The login reply nests the user next to the token, and the call returns only that user
    // object.
    login.reply = R"({"data":{"token":"nuevo","user":{"id":1,"name":"Ana"}}})";
    login.result = R"({"id":1,"name":"Ana"})";
    all << login;
    all << endpoint(
        "me", [](Api a) { return asBytes(a->me()); }, S::Decode, K::Object, "GET", "/auth/me");

    all << endpoint(
        "folders at the top", [](Api a) { return asBytes(a->folders()); }, S::Decode, K::Object,
        "GET", "/folders");
    // A parent id becomes the query parent_id=12. The top-level call above sends no query string
    // at all.
    all << endpoint(
        "folders of a parent", [](Api a) { return asBytes(a->folders(12)); }, S::Decode, K::Object,
        "GET", "/folders", "parent_id=12");
    all << endpoint(
        "folderTree", [](Api a) { return asBytes(a->folderTree()); }, S::Decode, K::List, "GET",
        "/folders/tree");
    all << endpoint(
        "files", [](Api a) { return asBytes(a->files()); }, S::Decode, K::Page, "GET", "/files",
        "per_page=200");
    // The search text is form-encoded: the space becomes "+" and "ñ" becomes its UTF-8 bytes
    // %C3%B1. q comes before per_page.
    all << endpoint(
        "files search", [=](Api a) { return asBytes(a->files(text("informe año"))); }, S::Decode,
        K::Page, "GET", "/files", "q=informe+a%C3%B1o&per_page=200");
    // allFiles always asks for the first page explicitly, with page=1 after per_page=200.
    all << endpoint(
        "allFiles", [](Api a) { return asBytes(a->allFiles()); }, S::Decode, K::Page, "GET",
        "/files", "per_page=200&page=1");
    // A missing parent is sent as an explicit JSON null, not left out.
    all << endpoint(
        "createFolder at the top",
        [=](Api a) { return asBytes(a->createFolder(text("Contratos"), std::nullopt)); }, S::Decode,
        K::Object, "POST", "/folders", {}, R"({"name":"Contratos","parent_id":null})");
    // The embedded quotes must arrive escaped as \" in the JSON body, while "Año" is sent as raw
    // UTF-8.
    all << endpoint(
        "createFolder in a parent",
        [=](Api a) { return asBytes(a->createFolder(text("Año \"2024\""), 12)); }, S::Decode,
        K::Object, "POST", "/folders", {}, "{\"name\":\"Año \\\"2024\\\"\",\"parent_id\":12}");
    all << endpoint(
        "renameFolder", [=](Api a) { return asBytes(a->renameFolder(12, text("Nuevo"))); },
        S::Decode, K::Object, "PATCH", "/folders/12", {}, R"({"name":"Nuevo"})");
    all << endpoint(
        "renameFile", [=](Api a) { return asBytes(a->renameFile(34, text("b ñ.txt"))); }, S::Decode,
        K::Object, "PATCH", "/files/34", {}, R"({"name":"b ñ.txt"})");
    // Deletions go through refusalAsError, so a refused status shows up as ApiException. Their
    // Status::Refusal makes failureStatus_data expect "ok" for a 404.
    all << endpoint(
        "deleteFolder", [](Api a) { return refusalAsError(a->deleteFolder(12)); }, S::Refusal,
        K::Nothing, "DELETE", "/folders/12");
    // A file is deleted by its uuid under /sync/files, unlike renameFile, which uses the numeric
    // id under /files.
    all << endpoint(
        "deleteFile", [=](Api a) { return refusalAsError(a->deleteFile(text("9f1c-u"))); },
        S::Refusal, K::Nothing, "DELETE", "/sync/files/9f1c-u");
    // The buffered and streaming downloads hit the same route and must give the same bytes. Their
    // Status::Download makes every failure read "Error al descargar".
    all << endpoint(
        "download", [=](Api a) { return asBytes(a->download(text("9f1c-u"))); }, S::Download,
        K::Bytes, "GET", "/sync/download/9f1c-u");
    all << endpoint(
        "downloadTo", [=](Api a) { return streamed(a, text("9f1c-u")); }, S::Download, K::Bytes,
        "GET", "/sync/download/9f1c-u");

    // The change feed always sends the cursor as since, even 0, followed by a fixed limit=500.
    all << endpoint(
        "changes from the start", [](Api a) { return asBytes(a->changes(0)); }, S::Decode, K::List,
        "GET", "/sync/changes", "since=0&limit=500");
    all << endpoint(
        "changes after a cursor", [](Api a) { return asBytes(a->changes(1234)); }, S::Decode,
        K::List, "GET", "/sync/changes", "since=1234&limit=500");
    // The body carries members the caller does not pass: platform "macos" and version null.
    all << endpoint(
        "registerDevice",
        [=](Api a) { return asBytes(a->registerDevice(text("dev-uuid-1"), text("mac-ana"))); },
        S::Decode, K::Object, "POST", "/sync/devices", {},
        R"({"device_uuid":"dev-uuid-1","name":"mac-ana","platform":"macos","version":null})");
    // Without a folder or a file to replace, those members are left out entirely. chunk_size
    // 10485760 is the same value uploadSizes reads as ApiClient::chunkSize.
    all << endpoint(
        "initiateUpload, four members",
        [=](Api a) { return asBytes(a->initiateUpload(std::nullopt, text("a.txt"), 5)); },
        S::Decode, K::Object, "POST", "/files/upload/initiate", {},
        R"({"name":"a.txt","size":5,"mime_type":"application/octet-stream","chunk_size":10485760})");
    // A size of 0 is announced as is, and folder_id comes last.
    all << endpoint(
        "initiateUpload into a folder",
        [=](Api a) { return asBytes(a->initiateUpload(9, text("a.txt"), 0)); }, S::Decode,
        K::Object, "POST", "/files/upload/initiate", {},
        R"({"name":"a.txt","size":0,"mime_type":"application/octet-stream","chunk_size":10485760,"folder_id":9})");
    all << endpoint(
        "initiateUpload replacing a file",
        [=](Api a) {
            return asBytes(a->initiateUpload(std::nullopt, text("a.txt"), 5, text("f-uuid")));
        },
        S::Decode, K::Object, "POST", "/files/upload/initiate", {},
        R"({"name":"a.txt","size":5,"mime_type":"application/octet-stream","chunk_size":10485760,"file_uuid":"f-uuid"})");
    // A size of 20971521, which is 2 × 10485760 + 1, still goes out as a single number. When both
    // optional members are present, file_uuid precedes folder_id.
    all << endpoint(
        "initiateUpload with both",
        [=](Api a) {
            return asBytes(a->initiateUpload(9, text("a.txt"), 20971521, text("f-uuid")));
        },
        S::Decode, K::Object, "POST", "/files/upload/initiate", {},
        R"({"name":"a.txt","size":20971521,"mime_type":"application/octet-stream","chunk_size":10485760,"file_uuid":"f-uuid","folder_id":9})");
    // The chunk body is a multipart form with a run-time boundary. Its bytes are checked in
    // uploadSizes, and this row only takes part in the status, reply and network tests.
    Endpoint chunk = endpoint(
        "uploadChunk", [=](Api a) { return asBytes(a->uploadChunk(text("up-1"), 0, "abc")); },
        S::Decode, K::Object, "POST", "/files/upload/up-1/chunk");
    chunk.multipart = true;
    all << chunk;
    // Sends no body. requests() still expects "Content-Length: 0", because the method is POST.
    all << endpoint(
        "completeUpload", [=](Api a) { return asBytes(a->completeUpload(text("up-1"))); },
        S::Decode, K::Object, "POST", "/files/upload/up-1/complete");

    all << endpoint(
        "acquireLock", [](Api a) { return asBytes(a->acquireLock(34)); }, S::Decode, K::Object,
        "POST", "/files/34/lock");
    all << endpoint(
        "renewLock", [](Api a) { return asBytes(a->renewLock(34)); }, S::Decode, K::Object, "POST",
        "/files/34/lock/renew");
    // The only Status::Ignored row. Every failure status in failureStatus_data must come back as
    // "ok" with empty text.
    all << endpoint(
        "releaseLock", [](Api a) { return asBytes(a->releaseLock(34)); }, S::Ignored, K::Nothing,
        "DELETE", "/files/34/lock");
    all << endpoint(
        "lockStatus", [](Api a) { return asBytes(a->lockStatus(34)); }, S::Decode, K::Object, "GET",
        "/files/34/lock");

    all << endpoint(
        "aclEntries", [](Api a) { return asBytes(a->aclEntries(12)); }, S::Decode, K::List, "GET",
        "/folders/12/acl");
    all << endpoint(
        "grantAcl to a group",
        [=](Api a) {
            // Permissions go out as a JSON array in the order given, and the subject type and id
            // become subject_type and subject_id.
            return asBytes(a->grantAcl(12, {text("VIEW"), text("DOWNLOAD")}, 5, text("group")));
        },
        S::Decode, K::Object, "POST", "/folders/12/acl", {},
        R"({"subject_type":"group","subject_id":5,"permissions":["VIEW","DOWNLOAD"]})");
    // The permissions are not sorted. "MANAGE", "EDIT", "VIEW" must arrive in exactly that order.
    all << endpoint(
        "grantAcl to a user, caller's order",
        [=](Api a) {
            return asBytes(
                a->grantAcl(12, {text("MANAGE"), text("EDIT"), text("VIEW")}, 2, text("user")));
        },
        S::Decode, K::Object, "POST", "/folders/12/acl", {},
        R"({"subject_type":"user","subject_id":2,"permissions":["MANAGE","EDIT","VIEW"]})");
    all << endpoint(
        "revokeAcl", [](Api a) { return refusalAsError(a->revokeAcl(77)); }, S::Refusal, K::Nothing,
        "DELETE", "/acl/77");
    all << endpoint(
        "shareLinks", [](Api a) { return asBytes(a->shareLinks()); }, S::Decode, K::Page, "GET",
        "/share-links");
    // allow_download is sent as true even though the caller passes no such flag.
    all << endpoint(
        "createShareLink for a file",
        [=](Api a) { return asBytes(a->createShareLink(34, text("file"))); }, S::Decode, K::Object,
        "POST", "/share-links", {},
        R"({"resource_type":"file","resource_id":34,"allow_download":true})");
    all << endpoint(
        "createShareLink for a folder",
        [=](Api a) { return asBytes(a->createShareLink(12, text("folder"))); }, S::Decode,
        K::Object, "POST", "/share-links", {},
        R"({"resource_type":"folder","resource_id":12,"allow_download":true})");
    all << endpoint(
        "deleteShareLink", [](Api a) { return refusalAsError(a->deleteShareLink(5)); }, S::Refusal,
        K::Nothing, "DELETE", "/share-links/5");
    all << endpoint(
        "companyPeople", [](Api a) { return asBytes(a->companyPeople()); }, S::Decode, K::Object,
        "GET", "/company/people");

    // What each endpoint makes of the reply of its shape (see endpoint()); the endpoints
    // whose callers need nothing give nothing, once they have checked the data is an object.
    const QByteArray file =
        R"({"id":7,"uuid":"u-7","name":"a.txt","size":0,"mime_type":null,"hash_sha256":null})";
    // A share-link item with only an id gets empty strings for resource_type, url and token, and a
    // null resource_id.
    const QByteArray link = R"({"id":7,"resource_type":"","resource_id":null,"url":"",)"
                            R"("token":""})";
    // Keyed by name prefix rather than full row name, so one entry covers every variant. For
    // example, "initiateUpload" serves all four upload-initiate rows. Rows with no entry keep the
    // result set earlier: login's by hand, the rest empty.
    const QList<std::pair<const char*, QByteArray>> results = {
        {"me", R"({"id":7,"name":"Año","uuid":"u-7","upload_uuid":"up-7"})"},
        {"folders", R"({"folders":[],"files":[]})"},
        {"folderTree", R"([{"id":7,"name":"Año","parent_id":null},)"
                       R"({"id":8,"name":null,"parent_id":null}])"},
        {"files", "[" + file + "]"},
        {"allFiles", "[" + file + "]"},
        {"createFolder", R"({"id":7,"name":"Año","parent_id":null})"},
        {"changes", R"([{"id":7,"kind":"file_changed","size":0},)"
                    R"({"id":8,"kind":"file_changed","size":0}])"},
        {"initiateUpload", R"("up-7")"},
        {"completeUpload", R"("u-7")"},
        {"lockStatus", R"({"locked":false,"locked_by":null,"owned_by_me":false})"},
        {"aclEntries", R"([{"id":7,"subject_name":null,"subject_type":"","subject_id":null,)"
                       R"("permissions":[]},{"id":8,"subject_name":null,"subject_type":"",)"
                       R"("subject_id":null,"permissions":[]}])"},
        {"shareLinks", "[" + link + "]"},
        {"createShareLink", link},
        {"companyPeople", R"({"users":[],"groups":[]})"},
    };
    for (Endpoint& e : all) {
        for (const auto& [prefix, result] : results) {
            const QString name = QString::fromUtf8(prefix);
            // A prefix matches the whole name, or the name followed by a space or a comma. So
            // "files" reaches "files search" but not "folderTree" or "allFiles", and "folders"
            // reaches both folder-listing rows.
            if (e.name == name || e.name.startsWith(name + QLatin1Char(' ')) ||
                e.name.startsWith(name + QLatin1Char(',')))
                e.result = result;
        }
    }
    return all;
}

// Every path in the table is relative to /api/v1, and both the canned routes and the recorded
// paths use this full form.
QString route(const Endpoint& e) {
    return QStringLiteral("/api/v1") + e.path;
}

// The exact multipart form of one chunk, for the boundary the client chose.
QByteArray chunkForm(const QByteArray& boundary, qint64 index, const QByteArray& bytes) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"index\"\r\n\r\n" +
           QByteArray::number(index) + "\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"chunk\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           bytes + "\r\n--" + boundary + "--\r\n";
}

// A sink that takes `limit` bytes and then refuses to write.
class FullDisk : public QIODevice {
public:
    explicit FullDisk(qint64 limit) : _limit(limit) { open(QIODevice::WriteOnly); }
    // Public so a test can check afterwards that no more than the limit was ever accepted.
    qint64 taken = 0;

protected:
    // Write-only sink, so reads always fail.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64 length) override {
        // A write that would cross the limit is refused whole, never split. With a 512 KiB limit,
        // taken stays at or below 524288, and the first write that would pass it returns -1 with
        // the error string set.
        if (taken + length > _limit) {
            // downloadIntoFullDisk expects this string at the end of the client's error text.
            setErrorString(QStringLiteral("No queda espacio en el disco"));
            return -1;
        }
        taken += length;
        return length;
    }

private:
    qint64 _limit;
};

} // namespace

// Lets Endpoint be stored in QTest data columns and read back with QFETCH.
Q_DECLARE_METATYPE(Endpoint)

class ApiEndpointsTest : public WireTest {
    Q_OBJECT

public:
    using WireTest::WireTest;

private:
    // Binds the canned reply to the row's method and its full /api/v1 route on the test server.
    void program(const Endpoint& e, CannedReply canned) { _server->on(e.method, route(e), canned); }
    // Uses the current _api, so a test that swaps in another client, as networkError does, is
    // picked up here.
    QCoro::Task<QByteArray> call(const Endpoint& e) { return e.call(_api); }

    // Adds a single "endpoint" column and one row per table entry, named after the endpoint. A
    // keep predicate, when given, drops rows.
    static void everyEndpoint(const std::function<bool(const Endpoint&)>& keep = {}) {
        QTest::addColumn<Endpoint>("endpoint");
        for (const Endpoint& e : endpoints())
            if (!keep || keep(e))
                QTest::newRow(qPrintable(e.name)) << e;
    }

private Q_SLOTS:
    // QTest calls init and cleanup around every data row, so each row starts with a fresh server
    // and client.
    void init() { startWire(); }
    void cleanup() {
        // Only the direct instance counts its own connections. The check runs before stopWire
        // tears the client down.
        if (_direct && _api) // the second run is no copy of the first
            QVERIFY(_api->directConnections() >= 0);
        stopWire();
    }

    void requests_data() {
        // Multipart rows are skipped because their form boundary cannot be predicted here.
        everyEndpoint([](const Endpoint& e) { return !e.multipart; });
    }
    void requests() {
        QFETCH(Endpoint, endpoint);
        // Downloads are answered as octet-stream and everything else as JSON, each with the row's
        // success reply.
        program(endpoint, CannedReply{200, endpoint.reply,
                                      endpoint.shape == Shape::Bytes ? "application/octet-stream"
                                                                     : "application/json"});
        // outcomeOf runs the call to completion and captures its result, or the kind and text of
        // what it threw. "ok" marks a normal return.
        const Outcome outcome = outcomeOf(call(endpoint));
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        QCOMPARE(outcome.result, endpoint.result);

        // Exactly one request per call: no retries and no follow-up pages for these replies.
        QCOMPARE(_server->requests.size(), 1);
        const RecordedRequest& sent = _server->last();
        QCOMPARE(sent.method, endpoint.method);
        QCOMPARE(sent.path, route(endpoint));
        QCOMPARE(sent.rawQuery, endpoint.query);
        QCOMPARE(sent.body, endpoint.body);

        // Accept is always sent. Authorization appears only on bearer rows. Content-Length is sent
        // on POST and PATCH even with no body, so acquireLock expects "Content-Length: 0".
        // Content-Type appears only when there is a JSON body.
        QByteArrayList headers{"Accept: application/json"};
        if (endpoint.bearer)
            headers << "Authorization: Bearer t0k3n";
        if (endpoint.method == "POST" || endpoint.method == "PATCH")
            headers << "Content-Length: " + QByteArray::number(endpoint.body.size());
        if (!endpoint.body.isEmpty())
            headers << "Content-Type: application/json";
        // Sorted so the expected list compares against programHeaders regardless of the order the
        // expectations were pushed here.
        std::sort(headers.begin(), headers.end());
        QCOMPARE(programHeaders(sent), headers);
    }

    // Statuses of 400 or more, by the endpoint's kind of status handling.
    void failureStatus_data() {
        QTest::addColumn<Endpoint>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");

        const QString api = QStringLiteral("ApiException");
        const QString ok = QStringLiteral("ok");
        const QString downloadFailed = QStringLiteral("Error al descargar");
        struct Failure {
            const char* label;
            int status;
            QByteArray body;
            QString message;
        };
        // A 500 whose body has no message member must fall back to the text "Error".
        const QList<Failure> failures = {
            {"403", 403, R"({"message":"No tienes permiso"})", QStringLiteral("No tienes permiso")},
            {"404", 404, R"({"message":"No encontrado"})", QStringLiteral("No encontrado")},
            {"409", 409, R"({"message":"Conflicto de versiones"})",
             QStringLiteral("Conflicto de versiones")},
            {"500 {}", 500, "{}", QStringLiteral("Error")},
        };
        for (const Endpoint& e : endpoints()) {
            for (const Failure& f : failures) {
                QString kind = api;
                QString text = f.message;
                // Ignored rows treat every status as success. A deletion answered 404 counts as
                // done, because the thing is already gone. Other refusals still surface as
                // ApiException through refusalAsError.
                if (e.status == Status::Ignored ||
                    (e.status == Status::Refusal && f.status == 404)) {
                    kind = ok;
                    text.clear();
                } else if (e.status == Status::Download) {
                    text = downloadFailed;
                } else if (e.name == QStringLiteral("acquireLock") && f.status == 409) {
                    text = QStringLiteral("El documento está siendo editado por otro usuario");
                }
                QTest::addRow("%s, %s", qPrintable(e.name), f.label)
                    << e << f.status << f.body << kind << text;
            }
        }
    }
    void failureStatus() {
        QFETCH(Endpoint, endpoint);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, text);

        program(endpoint, reply(status, body));
        const Outcome outcome = outcomeOf(call(endpoint));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.text, text);
        // A failed call yields no bytes. The ok outcomes in this table are on rows whose result is
        // empty too.
        QCOMPARE(outcome.result, QByteArray());
        // A failure status is not retried.
        QCOMPARE(_server->requests.size(), 1);
    }

    // Replies that are not what the endpoint needs: an error with a clear text, never a
    // crash or a made-up value.
    void badReplies_data() {
        QTest::addColumn<Endpoint>("endpoint");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("result");

        const QString ok = QStringLiteral("ok");
        const QString format = QStringLiteral("FormatError");
        const QString type = QStringLiteral("TypeError");
        const QByteArray html = "<!DOCTYPE html><html><body>502 Bad Gateway</body></html>";
        for (const Endpoint& e : endpoints()) {
            // Only Decode rows parse the JSON envelope. Download, Ignored and Refusal rows never
            // look inside a successful body.
            const bool decodes = e.status == Status::Decode;
            const bool bytes = e.shape == Shape::Bytes;
            const auto row = [&](const char* label, int status, const QByteArray& body,
                                 const QString& kind, const QByteArray& result) {
                QTest::addRow("%s, %s", qPrintable(e.name), label)
                    << e << status << body << kind << result;
            };
            // What a `_decode` endpoint makes of a reply without usable data.
            const QString emptyData = e.shape == Shape::Page ? ok : type;
            const QByteArray emptyResult = e.shape == Shape::Page ? "[]" : "";

            // Non-JSON at 200 is a FormatError for decoders, while downloads return the HTML bytes
            // as the file. Rows that ignore the body just succeed with nothing.
            row("HTML page", 200, html, decodes ? format : ok, bytes ? html : QByteArray());
            // A deletion hands its refusal back (the table's call turns it into ApiException).
            const bool refusal = e.status == Status::Refusal;
            // At 502 the decoders still fail on the body's format first. Downloads and deletions
            // report the status as ApiException, and releaseLock alone succeeds.
            row("HTML error page", 502, html,
                decodes ? format : (bytes || refusal ? QStringLiteral("ApiException") : ok),
                QByteArray());
            row("not an object", 200, "[1,2]", decodes ? format : ok,
                bytes ? QByteArray("[1,2]") : QByteArray());
            row("a bare string", 200, R"("texto")", decodes ? format : ok,
                bytes ? QByteArray(R"("texto")") : QByteArray());
            row("no data", 200, R"({"message":"Hecho"})", decodes ? emptyData : ok,
                decodes ? emptyResult : (bytes ? QByteArray(R"({"message":"Hecho"})") : ""));
            row("null data", 200, R"({"data":null})", decodes ? emptyData : ok,
                decodes ? emptyResult : (bytes ? QByteArray(R"({"data":null})") : ""));
            // Data of the opposite shape: a list where an object is needed, an object where a list
            // is needed, and a string for the other shapes.
            QByteArray wrong;
            switch (e.shape) {
            case Shape::Object:
                wrong = R"({"data":[{"id":1}]})";
                break;
            case Shape::List:
                wrong = R"({"data":{"id":1}})";
                break;
            default:
                wrong = R"({"data":"texto"})";
                break;
            }
            row("data of another type", 200, wrong, decodes ? emptyData : ok,
                decodes ? emptyResult : (bytes ? wrong : QByteArray()));
        }
    }
    void badReplies() {
        QFETCH(Endpoint, endpoint);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QByteArray, result);

        // Every reply is labelled text/html, even the JSON ones, so these outcomes turn on the
        // body, not on the Content-Type header.
        program(endpoint, CannedReply{status, body, "text/html"});
        const Outcome outcome = outcomeOf(call(endpoint));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(outcome.result, result);
        // Both decode failures must start with the shared unexpectedReply text, whatever their
        // detail.
        if (kind == QStringLiteral("FormatError") || kind == QStringLiteral("TypeError"))
            QVERIFY2(outcome.text.startsWith(unexpectedReply), qPrintable(outcome.text));
    }

    // Mistyped members that an endpoint itself reads.
    void mistypedMembers_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("member");

        // A non-string token is rejected. The empty user object in the same body is accepted.
        QTest::newRow("login token a number")
            << QStringLiteral("login") << QByteArray(R"({"data":{"token":1,"user":{}}})")
            << QStringLiteral("\"token\"");
        // A realtime member given as a list must be reported by name.
        QTest::newRow("login realtime a list")
            << QStringLiteral("login")
            << QByteArray(R"({"data":{"token":"t","realtime":[],"user":{}}})")
            << QStringLiteral("\"realtime\"");
        QTest::newRow("login user a text")
            << QStringLiteral("login") << QByteArray(R"({"data":{"token":"t","user":"Ana"}})")
            << QStringLiteral("\"user\"");
        // A last_page given as the string "2" is rejected by name, not converted to a number.
        QTest::newRow("allFiles last_page a text")
            << QStringLiteral("allFiles") << QByteArray(R"({"data":{"data":[],"last_page":"2"}})")
            << QStringLiteral("\"last_page\"");
    }
    void mistypedMembers() {
        QFETCH(QString, which);
        QFETCH(QByteArray, body);
        QFETCH(QString, member);

        // One fallback reply answers any route, since only one request per call matters here.
        _server->otherwise(reply(200, body));
        const Outcome outcome =
            which == QStringLiteral("login")
                ? outcomeOf(asBytes(
                      _api->login(QStringLiteral("d"), QStringLiteral("e"), QStringLiteral("p"))))
                : outcomeOf(asBytes(_api->allFiles()));
        QCOMPARE(outcome.kind, QStringLiteral("TypeError"));
        // The error names the offending member in quotes, so the expected member strings include
        // the quote characters.
        QVERIFY2(outcome.text.startsWith(unexpectedReply) && outcome.text.contains(member),
                 qPrintable(outcome.text));
    }

    // Network failures reach every caller, including those that ignore the status.
    void networkError_data() { everyEndpoint(); }
    void networkError() {
        QFETCH(Endpoint, endpoint);
        // A client aimed at a closed port fails to connect on every call, including releaseLock,
        // which otherwise ignores errors.
        const QString address = closedPortUrl();
        _api = client(address);
        // The expected text is built from the exact URL the client forms for the row's path.
        const QString expected = networkFailureText(_api->_uri(endpoint.path));
        const Outcome outcome = outcomeOf(call(endpoint));
        QCOMPARE(outcome.kind, QStringLiteral("NetworkError"));
        QCOMPARE(outcome.text, expected);
    }

    // A server that stops sending, before the reply or in the middle of its body.
    void inactivity_data() {
        QTest::addColumn<Endpoint>("endpoint");
        QTest::addColumn<bool>("midBody");
        for (const Endpoint& e : endpoints()) {
            // A sample covering each kind of status handling, each body-reading style, and the
            // multipart upload.
            static const QStringList picked = {
                QStringLiteral("login"),       QStringLiteral("folders at the top"),
                QStringLiteral("deleteFile"),  QStringLiteral("download"),
                QStringLiteral("downloadTo"),  QStringLiteral("uploadChunk"),
                QStringLiteral("acquireLock"), QStringLiteral("releaseLock")};
            if (!picked.contains(e.name))
                continue;
            QTest::addRow("%s, no reply", qPrintable(e.name)) << e << false;
            // Stalling mid-body is tried on both downloads and on one JSON listing.
            if (e.shape == Shape::Bytes || e.name == QStringLiteral("folders at the top"))
                QTest::addRow("%s, stops mid-body", qPrintable(e.name)) << e << true;
        }
    }
    void inactivity() {
        QFETCH(Endpoint, endpoint);
        QFETCH(bool, midBody);

        // A short inactivity window keeps these rows fast.
        _api->setInactivityTimeout(std::chrono::milliseconds(150));
        // Padding the reply with 4096 spaces leaves body bytes still to come when the server
        // stalls. Trailing spaces do not change the JSON the follow-up call parses.
        CannedReply canned = reply(200, endpoint.reply + QByteArray(4096, ' '));
        // hang withholds the whole reply, while stall sends part of it and then goes quiet,
        // matching the row labels "no reply" and "stops mid-body".
        canned.hang = !midBody;
        canned.stall = midBody;
        program(endpoint, canned);
        const Outcome outcome = outcomeOf(call(endpoint));
        QCOMPARE(outcome.kind, QStringLiteral("TimeoutError"));
        QCOMPARE(outcome.text, QStringLiteral("El servidor no respondió en 1 segundo"));
        // The client stays usable.
        program(endpoint, reply(200, endpoint.reply));
        QCOMPARE(outcomeOf(call(endpoint)).kind, QStringLiteral("ok"));
    }

    // `files` and `shareLinks`: one page of a paginated object, a plain list, else nothing.
    void lists_data() {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("result");
        for (const char* which : {"files", "shareLinks"}) {
            const bool files = std::strcmp(which, "files") == 0;
            // An element of the list, and what the client makes of it.
            const auto item = [&](int id) {
                return files ? QByteArray(R"({"id":)" + QByteArray::number(id) +
                                          R"(,"uuid":"u","name":"a"})")
                             : QByteArray(R"({"id":)" + QByteArray::number(id) + "}");
            };
            const auto seen = [&](int id) {
                return files ? QByteArray(R"({"id":)" + QByteArray::number(id) +
                                          R"(,"uuid":"u","name":"a","size":0,"mime_type":null,)"
                                          R"("hash_sha256":null})")
                             : QByteArray(R"({"id":)" + QByteArray::number(id) +
                                          R"(,"resource_type":"","resource_id":null,"url":"",)"
                                          R"("token":""})");
            };
            const auto row = [&](const char* label, const QByteArray& body,
                                 const QByteArray& result) {
                QTest::addRow("%s, %s", which, label) << QString::fromUtf8(which) << body << result;
            };
            // Even with last_page 3, files and shareLinks return only this page and never fetch
            // page 2.
            row("page of a paginated reply",
                R"({"data":{"current_page":1,"data":[)" + item(1) + "," + item(2) +
                    R"(],"last_page":3}})",
                "[" + seen(1) + "," + seen(2) + "]");
            row("empty page", R"({"data":{"data":[],"total":0}})", "[]");
            row("plain list", R"({"data":[)" + item(3) + "]}", "[" + seen(3) + "]");
            // An object whose list sits under any member other than data gives an empty list, not
            // an error.
            row("object without a data list", R"({"data":{"items":[)" + item(1) + "]}}", "[]");
            // Data whose inner data is an object rather than a list also gives an empty list.
            row("object whose data is an object", R"({"data":{"data":)" + item(1) + "}}", "[]");
            row("null data", R"({"data":null})", "[]");
            row("number data", R"({"data":5})", "[]");
        }
    }
    void lists() {
        QFETCH(QString, which);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, result);

        _server->otherwise(reply(200, body));
        const Outcome outcome =
            outcomeOf(which == QStringLiteral("files") ? asBytes(_api->files())
                                                       : asBytes(_api->shareLinks()));
        QCOMPARE(outcome.kind, QStringLiteral("ok"));
        QCOMPARE(outcome.result, result);
        // Checks the single-page rule for every row.
        QCOMPARE(_server->requests.size(), 1); // one page only, never the next
    }

    // allFiles follows "last_page" (the same page is served each time here).
    void allFilesPages_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArrayList>("queries");
        QTest::addColumn<QByteArray>("result");
        const QByteArray item = R"({"id":1,"uuid":"u-1","name":"a","hash_sha256":"ab"})";
        const QByteArray seen = R"({"id":1,"uuid":"u-1","name":"a","size":0,"mime_type":null,)"
                                R"("hash_sha256":"ab"})";
        // With last_page 3 and the same page served each time, the client asks for pages 1, 2 and
        // 3 in turn and concatenates the item three times.
        QTest::newRow("three pages")
            << QByteArray(R"({"data":{"data":[)" + item + R"(],"last_page":3}})")
            << QByteArrayList{"per_page=200&page=1", "per_page=200&page=2", "per_page=200&page=3"}
            << QByteArray("[" + seen + "," + seen + "," + seen + "]");
        // A page object without last_page, or a plain list, ends the walk after page 1.
        QTest::newRow("no paging members")
            << QByteArray(R"({"data":{"data":[)" + item + "]}}")
            << QByteArrayList{"per_page=200&page=1"} << QByteArray("[" + seen + "]");
        QTest::newRow("plain list")
            << QByteArray(R"({"data":[)" + item + "]}") << QByteArrayList{"per_page=200&page=1"}
            << QByteArray("[" + seen + "]");
        // An empty page stops the walk even when last_page claims 9 pages.
        QTest::newRow("empty page stops")
            << QByteArray(R"({"data":{"data":[],"last_page":9}})")
            << QByteArrayList{"per_page=200&page=1"} << QByteArray("[]");
    }
    void allFilesPages() {
        QFETCH(QByteArray, body);
        QFETCH(QByteArrayList, queries);
        QFETCH(QByteArray, result);

        _server->otherwise(reply(200, body));
        // wait returns the call's value directly.
        QCOMPARE(wait(asBytes(_api->allFiles())), result);
        QByteArrayList sent;
        for (const RecordedRequest& r : _server->requests)
            sent << r.rawQuery;
        QCOMPARE(sent, queries);
    }

    void locks_data() {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("locked"); // lockStatus read through records::locked

        const QString acquire = QStringLiteral("acquire");
        const QString api = QStringLiteral("ApiException");
        const QString ok = QStringLiteral("ok");
        const QString taken = QStringLiteral("El documento está siendo editado por otro usuario");
        // Every 409 on acquire gives the same fixed text, whether the body carries another
        // message, is HTML, or is empty.
        QTest::newRow("acquire 409 with another message")
            << acquire << 409 << QByteArray(R"({"message":"Bloqueado por Bruno Díaz"})") << api
            << taken << QString();
        QTest::newRow("acquire 409 with an HTML body")
            << acquire << 409 << QByteArray("<html>Conflict</html>") << api << taken << QString();
        QTest::newRow("acquire 409 with no body")
            << acquire << 409 << QByteArray() << api << taken << QString();
        // A 423 keeps the server's own message. It falls back to "Error" without one, and becomes
        // a FormatError for an HTML body, unlike the 409 rows.
        QTest::newRow("acquire 423 server text")
            << acquire << 423 << QByteArray(R"({"message":"Archivo bloqueado por Bruno"})") << api
            << QStringLiteral("Archivo bloqueado por Bruno") << QString();
        QTest::newRow("acquire 423 without message")
            << acquire << 423 << QByteArray("{}") << api << QStringLiteral("Error") << QString();
        QTest::newRow("acquire 423 HTML")
            << acquire << 423 << QByteArray("<html></html>") << QStringLiteral("FormatError")
            << QString() << QString();
        // 201 counts as success for a lock grant.
        QTest::newRow("acquire granted")
            << acquire << 201 << QByteArray(R"({"data":{"expires_at":"2030-01-01T00:00:00Z"}})")
            << ok << QString() << QString();
        // A success status whose body has no data is a TypeError, not a silent grant.
        QTest::newRow("acquire granted without data")
            << acquire << 200 << QByteArray(R"({"message":"ok"})") << QStringLiteral("TypeError")
            << QString() << QString();
        // The fixed 409 text is only for acquire. Renewal passes the server's text through.
        QTest::newRow("renew 409 keeps the server's text")
            << QStringLiteral("renew") << 409 << QByteArray(R"({"message":"Sin bloqueo"})") << api
            << QStringLiteral("Sin bloqueo") << QString();
        // A numeric 1 does not count as locked. Only JSON true does, as the row below shows.
        QTest::newRow("status locked 1")
            << QStringLiteral("status") << 200 << QByteArray(R"({"data":{"locked":1}})") << ok
            << QString() << QStringLiteral("false");
        QTest::newRow("status locked true")
            << QStringLiteral("status") << 200
            << QByteArray(R"({"data":{"locked":true,"locked_by":"Bruno","owned_by_me":false}})")
            << ok << QString() << QStringLiteral("true");
    }
    void locks() {
        QFETCH(QString, op);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QString, locked);

        _server->otherwise(reply(status, body));
        const Outcome outcome =
            op == QStringLiteral("acquire")
                ? outcomeOf(asBytes(_api->acquireLock(34)))
                : (op == QStringLiteral("renew") ? outcomeOf(asBytes(_api->renewLock(34)))
                                                 : outcomeOf(asBytes(_api->lockStatus(34))));
        QCOMPARE(outcome.kind, kind);
        // Empty expectations skip the text and locked checks.
        if (!text.isEmpty())
            QCOMPARE(outcome.text, text);
        if (!locked.isEmpty()) {
            const bool isLocked = json::isTrue(json::parse(outcome.result).as_object(), "locked");
            QCOMPARE(isLocked ? QStringLiteral("true") : QStringLiteral("false"), locked);
        }
    }

    // Both download forms: the same status rule; the streaming one writes exactly the body
    // and never an error body.
    void download_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("cutShort");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("result");

        // 3 × 1048576 + 17 = 3145745 bytes of pattern data.
        const QByteArray big = pattern(3 * 1024 * 1024 + 17);
        const QString ok = QStringLiteral("ok");
        const QString api = QStringLiteral("ApiException");
        QTest::newRow("3 MiB of binary") << 200 << big << false << ok << big;
        QTest::newRow("empty body") << 200 << QByteArray() << false << ok << QByteArray();
        // A JSON body is returned verbatim, never read as an error envelope.
        QTest::newRow("JSON is just bytes") << 200 << QByteArray(R"({"message":"x"})") << false
                                            << ok << QByteArray(R"({"message":"x"})");
        QTest::newRow("404") << 404 << QByteArray(R"({"message":"No existe"})") << false << api
                             << QByteArray();
        // A large error body must not reach the sink. After this row, the sink still holds only
        // "previo".
        QTest::newRow("500 with a big body") << 500 << big << false << api << QByteArray();
        // The server closes before the whole body is sent, and both forms must report a
        // NetworkError.
        QTest::newRow("cut short")
            << 200 << big << true << QStringLiteral("NetworkError") << QByteArray();
    }
    void download() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, cutShort);
        QFETCH(QString, kind);
        QFETCH(QByteArray, result);

        CannedReply canned{status, body, "application/octet-stream"};
        canned.cutShort = cutShort;
        _server->otherwise(canned);
        const QString uuid = QStringLiteral("9f1c-u");

        // The buffered form runs first and the streaming form second, against the same fallback
        // reply.
        const Outcome whole = outcomeOf(asBytes(_api->download(uuid)));
        QCOMPARE(whole.kind, kind);
        QVERIFY(whole.result == result);

        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        sink.write("previo"); // the download appends after what the sink already holds
        const auto streamedCount = [&]() -> QCoro::Task<QByteArray> {
            co_return QByteArray::number(co_await _api->downloadTo(uuid, &sink));
        };
        const Outcome stream = outcomeOf(streamedCount());
        QCOMPARE(stream.kind, kind);
        if (kind == QStringLiteral("ApiException")) {
            QCOMPARE(whole.text, QStringLiteral("Error al descargar"));
            QCOMPARE(stream.text, QStringLiteral("Error al descargar"));
        }
        // The count covers only the downloaded bytes, not the six bytes already in the sink.
        if (kind == QStringLiteral("ok"))
            QCOMPARE(stream.result, QByteArray::number(body.size()));
        // After a cut-short reply the sink may hold part of the body, so its contents are only
        // checked for complete replies.
        if (!cutShort)
            QVERIFY(sink.data() == "previo" + result);
        // One request a call; Qt may send a GET again by itself when the close beats the
        // reply's read, so a cut-short reply can bring one more each.
        if (cutShort)
            QVERIFY(_server->requests.size() >= 2 && _server->requests.size() <= 4);
        else
            QCOMPARE(_server->requests.size(), 2);
        for (const auto& request : _server->requests)
            QCOMPARE(request.path, QStringLiteral("/api/v1/sync/download/9f1c-u"));
    }

    // Requests one after the other ride one kept-alive connection, downloads included.
    void aDirectClientKeepsItsConnection() {
        // The Qt instance has no count of its own to check.
        if (!_direct)
            QSKIP("only the client's own sockets keep a count");
        _server->otherwise(CannedReply{200, pattern(100 * 1024), "application/octet-stream"});
        for (int i = 0; i < 3; ++i) {
            QBuffer sink;
            sink.open(QIODevice::WriteOnly);
            QCOMPARE(wait(_api->downloadTo(QStringLiteral("u%1").arg(i), &sink)),
                     qint64(100 * 1024));
            QVERIFY(sink.data() == pattern(100 * 1024));
        }
        QCOMPARE(_server->requests.size(), 3);
        // Three sequential downloads of 100 KiB each must share one kept-alive socket.
        QCOMPARE(_api->directConnections(), 1);
    }

    void downloadIntoFullDisk() {
        // A 2 MiB body aimed at a sink that accepts only 512 KiB.
        _server->otherwise(CannedReply{200, pattern(2 * 1024 * 1024), "application/octet-stream"});
        FullDisk sink(512 * 1024);
        const auto run = [&]() -> QCoro::Task<QByteArray> {
            co_return QByteArray::number(co_await _api->downloadTo(QStringLiteral("u"), &sink));
        };
        const Outcome outcome = outcomeOf(run());
        // A write failure is a plain Error. Its text appends the device's own error string after
        // the client's prefix.
        QCOMPARE(outcome.kind, QStringLiteral("Error"));
        QCOMPARE(outcome.text,
                 QStringLiteral("No se pudo escribir el archivo: No queda espacio en el disco"));
        // The sink took no more than its limit.
        QVERIFY(sink.taken <= 512 * 1024);
    }

    // The three-step upload: initiate, chunks of 10485760 bytes in order, complete.
    void uploadSizes_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("fromFile");
        // Sizes around the chunk boundary: empty, tiny, exactly one chunk, and one chunk plus one
        // byte.
        QTest::newRow("0 bytes from memory") << qint64(0) << false;
        QTest::newRow("0 bytes from a file") << qint64(0) << true;
        QTest::newRow("5 bytes from a file") << qint64(5) << true;
        QTest::newRow("10485760 bytes from memory") << ApiClient::chunkSize << false;
        QTest::newRow("10485761 bytes from a file") << ApiClient::chunkSize + 1 << true;
    }
    void uploadSizes() {
        QFETCH(qint64, size);
        QFETCH(bool, fromFile);

        _server->on("POST", QStringLiteral("/api/v1/files/upload/initiate"),
                    reply(201, R"({"data":{"upload_uuid":"up-1","expires_at":null}})"));
        _server->on("POST", QStringLiteral("/api/v1/files/upload/up-1/chunk"),
                    reply(200, R"({"data":{"received":true}})"));
        _server->on("POST", QStringLiteral("/api/v1/files/upload/up-1/complete"),
                    reply(201, R"({"data":{"uuid":"f-1","name":"a.bin"}})"));

        // The content is deterministic, so every chunk's bytes can be recomputed from the offset
        // below.
        const QByteArray content = pattern(size, 3);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.bin"));
        std::unique_ptr<UploadSource> source;
        QByteArray seen;
        if (fromFile) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(content), size);
            file.close();
            auto fileSource = std::make_unique<FileUploadSource>(path, size);
            // Collects what the source reads, so the test can check the file was read in order and
            // in full.
            fileSource->onRead = [&](const QByteArray& chunk) { seen += chunk; };
            source = std::move(fileSource);
        } else {
            source = std::make_unique<BytesUploadSource>(content);
        }
        // uploadSequence drives initiate, each chunk, and complete. The call yields the uuid the
        // complete step returned, here "f-1" as a JSON string.
        const QByteArray stored =
            wait(asBytes(uploadSequence(_api, *source, QStringLiteral("a.bin"), 9, std::nullopt)));
        QCOMPARE(stored, QByteArray(R"("f-1")"));
        if (fromFile)
            QVERIFY(seen == content);

        // Ceiling division: 0 bytes gives 0 chunks, 5 and 10485760 give 1, and 10485761 gives 2.
        // So 2, 3, 3 or 4 requests in total.
        const qint64 chunks = (size + ApiClient::chunkSize - 1) / ApiClient::chunkSize;
        const QList<RecordedRequest>& sent = _server->requests;
        QCOMPARE(sent.size(), chunks + 2);
        QCOMPARE(sent.first().path, QStringLiteral("/api/v1/files/upload/initiate"));
        // Folder 9 and no replaced file, so folder_id is present and file_uuid is absent.
        QCOMPARE(
            sent.first().body,
            R"({"name":"a.bin","size":)" + QByteArray::number(size) +
                R"(,"mime_type":"application/octet-stream","chunk_size":10485760,"folder_id":9})");
        for (qint64 i = 0; i < chunks; ++i) {
            const RecordedRequest& r = sent.at(1 + i);
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.path, QStringLiteral("/api/v1/files/upload/up-1/chunk"));
            QCOMPARE(r.rawQuery, QByteArray());
            const QByteArray contentType = r.header("Content-Type");
            // The boundary is read back from the chunk's own Content-Type header.
            const QByteArray prefix = "multipart/form-data; boundary=";
            QVERIFY2(contentType.startsWith(prefix), contentType.constData());
            const QByteArray boundary = contentType.mid(prefix.size());
            // At least 16 characters, and absent from the chunk bytes, so it cannot appear inside
            // the data.
            QVERIFY(boundary.size() >= 16);
            // Chunk i covers bytes from i × chunkSize on. For 10485761 bytes, the second chunk is
            // the single last byte.
            const QByteArray bytes = content.mid(i * ApiClient::chunkSize, ApiClient::chunkSize);
            QVERIFY(!bytes.contains(boundary));
            const QByteArray form = chunkForm(boundary, i, bytes);
            QVERIFY2(r.body == form, qPrintable(QStringLiteral("chunk %1").arg(i)));
            // The expected list is already in sorted order, because programHeaders returns the
            // headers sorted.
            QCOMPARE(programHeaders(r),
                     (QByteArrayList{"Accept: application/json", "Authorization: Bearer t0k3n",
                                     "Content-Length: " + QByteArray::number(form.size()),
                                     "Content-Type: " + contentType}));
        }
        // The second of two chunks carries index 1, confirming chunks go out in order.
        if (size == ApiClient::chunkSize + 1)
            QVERIFY(sent.at(2).body.contains("name=\"index\"\r\n\r\n1\r\n"));
        const RecordedRequest& complete = sent.last();
        QCOMPARE(complete.method, QByteArray("POST"));
        QCOMPARE(complete.path, QStringLiteral("/api/v1/files/upload/up-1/complete"));
        // Complete sends no body, but still sends "Content-Length: 0" and no Content-Type.
        QCOMPARE(complete.body, QByteArray());
        QCOMPARE(programHeaders(complete),
                 (QByteArrayList{"Accept: application/json", "Authorization: Bearer t0k3n",
                                 "Content-Length: 0"}));
    }

    // A chunk read straight into its form: the form is exact whatever buffer it was laid
    // out in, and a buffer that a request in flight still holds is never written into.
    void chunkFormInReusedStorage_data() {
        QTest::addColumn<QByteArray>("storage");
        QTest::addColumn<bool>("heldElsewhere");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("fresh") << QByteArray() << false << qint64(0) << QByteArray("abc");
        QTest::newRow("bigger buffer of an earlier chunk")
            << QByteArray(1 << 20, 'x') << false << qint64(12) << QByteArray("final");
        QTest::newRow("smaller buffer")
            << QByteArray(4, 'x') << false << qint64(3) << QByteArray(5000, 'q');
        QTest::newRow("buffer still held by a request")
            << QByteArray(1 << 20, 'x') << true << qint64(1) << QByteArray("nuevo");
    }
    void chunkFormInReusedStorage() {
        QFETCH(QByteArray, storage);
        QFETCH(bool, heldElsewhere);
        QFETCH(qint64, index);
        QFETCH(QByteArray, bytes);
        // Detach first so storage owns its buffer alone. Then only the held copy below can share
        // it.
        storage.detach();
        const QByteArray before = storage;
        QByteArray held;
        // held shares storage's buffer, so any write into memory still in use would show up as a
        // change in held.
        if (heldElsewhere)
            held = storage;
        // chunkForm receives the old buffer and returns a form with room for bytes.size() data
        // bytes at data(). The memcpy fills that slot just as a direct read would.
        ApiClient::ChunkForm form = ApiClient::chunkForm(index, bytes.size(), std::move(storage));
        std::memcpy(form.data(), bytes.constData(), size_t(bytes.size()));
        QVERIFY(form.boundary.size() >= 16);
        // The finished form must match the reference layout whatever size the old buffer had:
        // fresh, larger, or smaller.
        QVERIFY(form.body == chunkForm(form.boundary, index, bytes));
        if (heldElsewhere)
            QVERIFY(held == before);
    }

    // Any failure raises out of the step that failed; nothing after it is sent.
    void uploadFailures_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("failing"); // route that answers `status`/`body`
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("shortFile"); // the file holds fewer bytes than announced
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text"); // prefix
        QTest::addColumn<QStringList>("steps");

        const QString initiate = QStringLiteral("/api/v1/files/upload/initiate");
        const QString chunk = QStringLiteral("/api/v1/files/upload/up-1/chunk");
        const QString complete = QStringLiteral("/api/v1/files/upload/up-1/complete");
        const QString api = QStringLiteral("ApiException");
        const QString type = QStringLiteral("TypeError");
        // A refused initiate stops everything, and no chunk or complete follows.
        QTest::newRow("initiate refused")
            << qint64(5) << initiate << 422 << QByteArray(R"({"message":"Cuota superada"})")
            << false << api << QStringLiteral("Cuota superada") << QStringList{initiate};
        // A missing or non-string upload_uuid is a TypeError, and nothing further is sent.
        QTest::newRow("initiate without upload_uuid")
            << qint64(5) << initiate << 200 << QByteArray(R"({"data":{}})") << false << type
            << unexpectedReply << QStringList{initiate};
        QTest::newRow("upload_uuid a number")
            << qint64(5) << initiate << 200 << QByteArray(R"({"data":{"upload_uuid":5}})") << false
            << type << unexpectedReply << QStringList{initiate};
        // With two chunks, a refusal of the first means the second chunk and complete are never
        // sent.
        QTest::newRow("first of two chunks refused")
            << ApiClient::chunkSize + 1 << chunk << 500
            << QByteArray(R"({"message":"Disco lleno"})") << false << api
            << QStringLiteral("Disco lleno") << QStringList{initiate, chunk};
        // Complete is reached after the single chunk, and its refusal is what the caller sees.
        QTest::newRow("complete refused")
            << qint64(5) << complete << 409 << QByteArray(R"({"message":"Faltan trozos"})") << false
            << api << QStringLiteral("Faltan trozos") << QStringList{initiate, chunk, complete};
        // All routes succeed, but the file holds 4 bytes for an announced 5. After initiate, the
        // read fails before any chunk is sent.
        QTest::newRow("file shorter than announced")
            << qint64(5) << QString() << 200 << QByteArray() << true << QStringLiteral("Error")
            << QStringLiteral("No se pudo leer") << QStringList{initiate};
    }
    void uploadFailures() {
        QFETCH(qint64, size);
        QFETCH(QString, failing);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, shortFile);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QStringList, steps);

        // Default replies for every step succeed. The failing route, registered after them, is
        // expected to replace its default.
        _server->on("POST", QStringLiteral("/api/v1/files/upload/initiate"),
                    reply(200, R"({"data":{"upload_uuid":"up-1"}})"));
        _server->on("POST", QStringLiteral("/api/v1/files/upload/up-1/chunk"),
                    reply(200, R"({"data":{}})"));
        _server->on("POST", QStringLiteral("/api/v1/files/upload/up-1/complete"),
                    reply(200, R"({"data":{"uuid":null}})"));
        if (!failing.isEmpty())
            _server->on("POST", failing, reply(status, body));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.bin"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A short file holds one byte fewer than the size handed to FileUploadSource.
        file.write(pattern(shortFile ? size - 1 : size));
        file.close();
        FileUploadSource source(path, size);

        const Outcome outcome = outcomeOf(asBytes(
            uploadSequence(_api, source, QStringLiteral("a.bin"), std::nullopt, std::nullopt)));
        QCOMPARE(outcome.kind, kind);
        // Only the beginning of the text is fixed. The rest may carry detail, such as the read
        // error.
        QVERIFY2(outcome.text.startsWith(text), qPrintable(outcome.text));
        QStringList sent;
        for (const RecordedRequest& r : _server->requests)
            sent << r.path;
        // The recorded paths show exactly which steps ran, and in what order.
        QCOMPARE(sent, steps);
    }
};

// Every case twice: through Qt's HTTP layer, then through the client's own sockets.
int main(int argc, char** argv) {
    // The application object supplies the event loop that the network replies and coroutines run
    // on.
    QCoreApplication app(argc, argv);
    // The same test class is instantiated twice, first through Qt's HTTP layer and then over the
    // client's own sockets.
    ApiEndpointsTest throughQt(false);
    ApiEndpointsTest direct(true);
    const int qt = QTest::qExec(&throughQt, argc, argv);
    std::printf("-- the same over the client's own sockets --\n");
    // qExec returns a failure count, so OR-ing the two runs gives nonzero exactly when either run
    // had a failure.
    return qt | QTest::qExec(&direct, argc, argv);
}
#include "test_api_endpoints.moc"
