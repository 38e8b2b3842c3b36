/*
 * Maps the JSON REST routes onto Backend calls. The constructor registers every route once in a
 * list. handle walks that list in order, answers 404 or 405 when no route fits, checks the bearer
 * token for routes that need a user, and turns any ApiError thrown by a route or by the Backend
 * into a message reply. Small helpers parse the body (JSON or form), query integers, names and
 * multipart uploads, throwing 400 or 422 on bad input. Upload completion may hash the assembled
 * file on a worker thread and reply later, so those futures are tracked until the destructor waits
 * for them.
 */
#include "rest_api.h"

#include "crypto.h"

#include <devserver/dev_server.h>

#include <QFutureWatcher>
#include <QJsonDocument>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

namespace {

// The request body as a JSON object: JSON text, a form, or nothing.
QJsonObject bodyObject(const HttpRequest& request) {
    // The form case reuses HttpRequest's query decoding by loading the body as a raw query. Every
    // form value becomes a JSON string, and a repeated key keeps its last value. An empty or
    // all-whitespace body gives an empty object; a JSON array or bad JSON gives 400.
    const QByteArray type = request.header("Content-Type").toLower();
    if (type.startsWith("application/x-www-form-urlencoded")) {
        HttpRequest form;
        form.rawQuery = request.body;
        QJsonObject out;
        for (const auto& [k, v] : form.queryItems())
            out.insert(k, v);
        return out;
    }
    if (request.body.trimmed().isEmpty())
        return {};
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw ApiError{400, u"El cuerpo de la petición no es un objeto JSON válido"_s};
    return doc.object();
}

// Accepts a whole JSON number or a string of digits: 3 and "3" give 3, while 3.5, "3.5" and true
// give nullopt. Doubles at or beyond 2^53 are refused, since above that they no longer hold every
// integer exactly.
std::optional<qint64> integer(const QJsonValue& v) {
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::floor(d) == d && std::fabs(d) < 9007199254740992.0)
            return qint64(d);
        return std::nullopt;
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok);
        if (ok)
            return n;
    }
    return std::nullopt;
}

// A member that may be missing (nullopt), null (an empty id) or an id.
std::optional<OptionalId> optionalIdMember(const QJsonObject& body, const QString& key,
                                           const QString& invalid) {
    // Has three outcomes. An absent key gives nullopt, null gives an empty OptionalId, and an id
    // or numeric string gives that id. Anything else is 422 with the given message.
    if (!body.contains(key))
        return std::nullopt;
    const QJsonValue v = body.value(key);
    if (v.isNull())
        return OptionalId{};
    const auto n = integer(v);
    if (!n)
        throw ApiError{422, invalid};
    return OptionalId{*n};
}

// Absent and null both give nullopt. A number or other non-string is 422, so {"name": 5} is
// refused rather than converted.
std::optional<QString> stringMember(const QJsonObject& body, const QString& key,
                                    const QString& invalid) {
    if (!body.contains(key) || body.value(key).isNull())
        return std::nullopt;
    if (!body.value(key).isString())
        throw ApiError{422, invalid};
    return body.value(key).toString();
}

// A missing or empty parameter gives fallback. Otherwise it must parse as an int and be at least
// minimum, so page=0 or page=x is 422.
int queryInt(const HttpRequest& request, const QString& key, int fallback, int minimum,
             const QString& invalid) {
    const auto value = request.queryValue(key);
    if (!value || value->isEmpty())
        return fallback;
    bool ok = false;
    const int n = value->toInt(&ok);
    if (!ok || n < minimum)
        throw ApiError{422, invalid};
    return n;
}

// A whole-number query parameter of at least `minimum`; nullopt when missing or empty.
std::optional<qint64> queryInteger(const HttpRequest& request, const QString& key,
                                   const QString& invalid,
                                   qint64 minimum = std::numeric_limits<qint64>::min()) {
    // Same rules as queryInt for 64-bit values, with no lower bound unless one is given.
    const auto value = request.queryValue(key);
    if (!value || value->isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 n = value->toLongLong(&ok);
    if (!ok || n < minimum)
        throw ApiError{422, invalid};
    return n;
}

// Defaults are 15 per page and page 1. A per_page above 1000 is clamped rather than refused, so
// per_page=5000 gives 1000.
Page pageOf(const HttpRequest& request) {
    Page p;
    p.perPage = std::min(
        queryInt(request, u"per_page"_s, 15, 1, u"El parámetro per_page no es válido"_s), 1000);
    p.page = queryInt(request, u"page"_s, 1, 1, u"El parámetro page no es válido"_s);
    return p;
}

// 422 for a name that a client cannot carry on common systems. Only the routes refuse
// names: the in-process API stores any name, so that tests can play a hostile server.
void checkName(const QString& name) {
    // Checks run in order, so a blank name fails as missing, and a 300-byte name containing "/"
    // reports the slash. Control characters are those below 0x20 plus 0x7f. The 255 limit counts
    // UTF-8 bytes, so 128 two-byte characters (256 bytes) fail.
    if (name.trimmed().isEmpty())
        throw ApiError{422, u"El nombre es obligatorio"_s};
    if (name.contains(u'/'))
        throw ApiError{422, u"El nombre no puede contener \"/\""_s};
    if (name == u"."_s || name == u".."_s)
        throw ApiError{422, u"El nombre no es válido"_s};
    if (name.contains(u'\\'))
        throw ApiError{422, u"El nombre no es válido: no puede contener \"\\\""_s};
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            throw ApiError{422,
                           u"El nombre no es válido: no puede contener caracteres de control"_s};
    if (name.toUtf8().size() > 255)
        throw ApiError{422, u"El nombre no es válido: ocupa más de 255 bytes"_s};
}

// The route regex already limits capture 1 to digits. The only failure left is a number too large
// for qint64, answered as 404.
qint64 pathId(const QRegularExpressionMatch& m) {
    bool ok = false;
    const qint64 id = m.captured(1).toLongLong(&ok);
    if (!ok)
        throw ApiError{404, u"No encontrado"_s};
    return id;
}

// A stored file as a download, named in Content-Disposition.
HttpReply fileReply(const StoredFile& f) {
    // The body is streamed from the stored path rather than loaded. The name goes in the filename*
    // form, e.g. "a b.txt" becomes filename*=UTF-8''a%20b.txt.
    HttpReply r;
    r.contentType =
        f.mimeType.isEmpty() ? QByteArray("application/octet-stream") : f.mimeType.toLatin1();
    r.filePath = f.path;
    r.fileSize = f.size;
    r.headers.append(
        {"Content-Disposition", "attachment; filename*=UTF-8''" + QUrl::toPercentEncoding(f.name)});
    return r;
}

// Splits a multipart/form-data body into its parts (name -> bytes), without copying
// more than the part it returns.
struct MultipartPart {
    // Each part is a slice of request.body: offset and size point into it, so the body must stay
    // alive while a part is used.
    QByteArray name;
    qsizetype offset = 0;
    qsizetype size = 0;
};

// Returns nullopt for anything malformed rather than a partial list. The boundary parameter is
// found case-insensitively and may be quoted: boundary="xyz" gives the delimiter "--xyz".
std::optional<QList<MultipartPart>> parseMultipart(const HttpRequest& request) {
    const QByteArray type = request.header("Content-Type");
    if (!type.toLower().startsWith("multipart/form-data"))
        return std::nullopt;
    const qsizetype b = type.toLower().indexOf("boundary=");
    if (b < 0)
        return std::nullopt;
    QByteArray boundary = type.mid(b + 9);
    if (const qsizetype semi = boundary.indexOf(';'); semi >= 0)
        boundary.truncate(semi);
    boundary = boundary.trimmed();
    if (boundary.startsWith('"') && boundary.endsWith('"') && boundary.size() >= 2)
        boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delimiter = "--" + boundary;
    const QByteArray& body = request.body;
    QList<MultipartPart> parts;
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0)
        return std::nullopt;
    while (true) {
        pos += delimiter.size();
        // "--" right after a delimiter marks the closing one and ends the loop. Anything other
        // than CRLF there is malformed.
        if (body.mid(pos, 2) == "--")
            break;
        if (body.mid(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
        const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
        if (headerEnd < 0)
            return std::nullopt;
        MultipartPart part;
        // Only the name from Content-Disposition is kept. A part without name= has an empty name,
        // which the chunk route never picks.
        for (const QByteArray& line : body.mid(pos, headerEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            if (!l.toLower().startsWith("content-disposition:"))
                continue;
            const qsizetype n = l.indexOf("name=\"");
            if (n >= 0) {
                const qsizetype start = n + 6;
                part.name = l.mid(start, l.indexOf('"', start) - start);
            }
        }
        const qsizetype dataStart = headerEnd + 4;
        // A part's data ends at the CRLF before the next delimiter, and that CRLF is not part of
        // the data. pos skips it, so the loop resumes exactly at the next delimiter.
        const qsizetype next = body.indexOf("\r\n" + delimiter, dataStart);
        if (next < 0)
            return std::nullopt;
        part.offset = dataStart;
        part.size = next - dataStart;
        parts.append(part);
        pos = next + 2;
    }
    return parts;
}

} // namespace

// Routes are built once here and capture the backend pointer, so the backend must outlive this
// object.
RestApi::RestApi(Backend* backend, std::function<RealtimeInfo()> realtime,
                 std::function<QByteArray()> secret, QObject* parent)
    : QObject(parent), _backend(backend), _realtime(std::move(realtime)),
      _secret(std::move(secret)) {
    buildRoutes();
}

// Waits for hashing jobs still running before this object goes.
RestApi::~RestApi() {
    waitForBackgroundWork();
}

// Blocks until every tracked hash job has finished, then forgets them.
void RestApi::waitForBackgroundWork() {
    for (auto& f : _running)
        f.waitForFinished();
    _running.clear();
}

// The pattern is anchored at both ends, so "/api/v1/folders" does not also match
// "/api/v1/folders/3".
void RestApi::add(
    const char* method, const char* pattern, bool needsUser,
    std::function<void(const HttpRequest&, const User*, const Match&, ReplyFn&)> run) {
    _routes.append(Entry{QByteArray(method),
                         QRegularExpression(u"^"_s + QString::fromLatin1(pattern) + u"$"_s),
                         needsUser, std::move(run)});
}

// The scheme is matched case-insensitively, and the token is the trimmed text after "bearer ". The
// backend decides whether the token is known.
std::optional<User> RestApi::bearerUser(const HttpRequest& request) const {
    const QByteArray auth = request.header("Authorization").trimmed();
    if (!auth.toLower().startsWith("bearer "))
        return std::nullopt;
    return _backend->userByToken(auth.mid(7).trimmed());
}

// Routes are tried in registration order, and the first whose pattern and method both match
// answers. A path matched only under other methods gives 405, e.g. PUT /api/v1/folders/3; a path
// that matches nothing gives 404. Only ApiError becomes an error reply.
void RestApi::handle(const HttpRequest& request, ReplyFn reply) {
    bool pathKnown = false;
    for (const auto& route : _routes) {
        const auto match = route.pattern.match(request.path);
        if (!match.hasMatch())
            continue;
        pathKnown = true;
        if (route.method != request.method)
            continue;
        try {
            std::optional<User> user;
            if (route.needsUser) {
                user = bearerUser(request);
                // For a route that needs a user, a missing or unknown token gives 401 before any
                // body parsing.
                if (!user) {
                    reply(HttpReply::message(401, u"No autenticado"_s));
                    return;
                }
            }
            route.run(request, user ? &*user : nullptr, match, reply);
        } catch (const ApiError& e) {
            reply(HttpReply::message(e.status, e.message));
        }
        return;
    }
    if (pathKnown)
        reply(HttpReply::message(405, u"Método no permitido"_s));
    else
        reply(HttpReply::message(404, u"Ruta no encontrada"_s));
}

void RestApi::buildRoutes() {
    Backend* b = _backend;
    // Calls _realtime on every request, so replies show the realtime host, port, key and scheme as
    // they are now, not as they were at construction.
    auto realtimeObject = [this] {
        const RealtimeInfo info = _realtime();
        return QJsonObject{{u"host"_s, info.host},
                           {u"port"_s, info.port},
                           {u"key"_s, info.key},
                           {u"scheme"_s, info.scheme}};
    };

    // Authentication.
    add("POST", "/api/v1/auth/login", false,
        [b, realtimeObject](const HttpRequest& r, const User*, const Match&, ReplyFn& reply) {
            const auto body = bodyObject(r);
            const auto email = stringMember(body, u"email"_s, u"El correo no es válido"_s);
            const auto password =
                stringMember(body, u"password"_s, u"La contraseña no es válida"_s);
            // A missing, null or empty email or password all give the same 422.
            if (!email || email->isEmpty() || !password || password->isEmpty())
                throw ApiError{422, u"El correo y la contraseña son obligatorios"_s};
            const auto device =
                stringMember(body, u"device_name"_s, u"El nombre del dispositivo no es válido"_s);
            if (!device || device->trimmed().isEmpty())
                throw ApiError{422, u"El nombre del dispositivo es obligatorio"_s};
            // login is left to throw on bad credentials. The token is issued only after it
            // returns.
            const User user = b->login(*email, *password);
            const QString token = b->issueToken(user.id, *device);
            reply(HttpReply::data(200, QJsonObject{{u"token"_s, token},
                                                   {u"user"_s, b->userRecord(user)},
                                                   {u"realtime"_s, realtimeObject()}}));
        });
    add("GET", "/api/v1/auth/me", true,
        [b, realtimeObject](const HttpRequest&, const User* u, const Match&, ReplyFn& reply) {
            auto record = b->userRecord(*u);
            record.insert(u"realtime"_s, realtimeObject());
            reply(HttpReply::data(200, record));
        });
    add("POST", "/api/v1/auth/logout", true,
        [b](const HttpRequest& r, const User*, const Match&, ReplyFn& reply) {
            // bearerUser already checked the header prefix for this route, so dropping seven
            // characters leaves the token that was just authenticated.
            b->revokeToken(r.header("Authorization").trimmed().mid(7).trimmed());
            reply(HttpReply::data(200, QJsonValue()));
        });

    // Folders.
    add("GET", "/api/v1/folders", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            // A missing or empty parent_id becomes an empty id.
            const OptionalId parent =
                queryInteger(r, u"parent_id"_s, u"El parámetro parent_id no es válido"_s);
            reply(HttpReply::data(200, b->listFolder(*u, parent)));
        });
    add("GET", "/api/v1/folders/tree", true,
        [b](const HttpRequest&, const User* u, const Match&, ReplyFn& reply) {
            reply(HttpReply::data(200, b->folderTree(*u)));
        });
    add("POST", "/api/v1/folders", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            const auto body = bodyObject(r);
            const auto name = stringMember(body, u"name"_s, u"El nombre no es válido"_s);
            if (!name)
                throw ApiError{422, u"El nombre es obligatorio"_s};
            checkName(*name);
            const auto parent =
                optionalIdMember(body, u"parent_id"_s, u"La carpeta superior no es válida"_s);
            // An absent and a null parent_id both pass an empty id.
            reply(HttpReply::data(201, b->createFolder(*u, *name, parent.value_or(OptionalId{}))));
        });
    add("PATCH", "/api/v1/folders/(\\d+)", true,
        [b](const HttpRequest& r, const User* u, const Match& m, ReplyFn& reply) {
            const qint64 id = pathId(m);
            const auto body = bodyObject(r);
            const auto name = stringMember(body, u"name"_s, u"El nombre no es válido"_s);
            if (name)
                checkName(*name);
            const auto parent =
                optionalIdMember(body, u"parent_id"_s, u"La carpeta de destino no es válida"_s);
            // name and parent stay optional here, so the backend can tell a missing field from a
            // given one. parent also keeps null apart from absent.
            reply(HttpReply::data(200, b->updateFolder(*u, id, name, parent)));
        });
    add("DELETE", "/api/v1/folders/(\\d+)", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            b->deleteFolder(*u, pathId(m));
            reply(HttpReply::data(200, QJsonValue()));
        });

    // Access lists.
    add("GET", "/api/v1/folders/(\\d+)/acl", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            reply(HttpReply::data(200, b->aclEntries(*u, pathId(m))));
        });
    add("POST", "/api/v1/folders/(\\d+)/acl", true,
        [b](const HttpRequest& r, const User* u, const Match& m, ReplyFn& reply) {
            const qint64 id = pathId(m);
            bool created = false;
            const auto entry = b->grantAcl(*u, id, bodyObject(r), &created);
            // Replies 201 when the backend reports a new entry, 200 otherwise.
            reply(HttpReply::data(created ? 201 : 200, entry));
        });
    add("DELETE", "/api/v1/acl/(\\d+)", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            b->revokeAcl(*u, pathId(m));
            reply(HttpReply::data(200, QJsonValue()));
        });

    // Files.
    add("GET", "/api/v1/files", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            // folder stays nullopt when folder_id is missing or empty; otherwise it carries that
            // id.
            std::optional<OptionalId> folder;
            if (const auto id =
                    queryInteger(r, u"folder_id"_s, u"El parámetro folder_id no es válido"_s))
                folder = OptionalId{*id};
            reply(HttpReply::data(200, b->listFiles(*u, r.queryValue(u"q"_s).value_or(QString()),
                                                    folder, pageOf(r))));
        });
    add("GET", "/api/v1/files/(\\d+)", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            reply(HttpReply::data(200, b->fileRecordById(*u, pathId(m))));
        });
    add("PATCH", "/api/v1/files/(\\d+)", true,
        [b](const HttpRequest& r, const User* u, const Match& m, ReplyFn& reply) {
            const qint64 id = pathId(m);
            const auto body = bodyObject(r);
            const auto name = stringMember(body, u"name"_s, u"El nombre no es válido"_s);
            if (name)
                checkName(*name);
            const auto folder =
                optionalIdMember(body, u"folder_id"_s, u"La carpeta de destino no es válida"_s);
            reply(HttpReply::data(200, b->updateFile(*u, id, name, folder)));
        });

    // Locks.
    add("POST", "/api/v1/files/(\\d+)/lock", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            reply(HttpReply::data(200, b->acquireLock(*u, pathId(m))));
        });
    add("POST", "/api/v1/files/(\\d+)/lock/renew", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            reply(HttpReply::data(200, b->renewLock(*u, pathId(m))));
        });
    add("DELETE", "/api/v1/files/(\\d+)/lock", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            reply(HttpReply::data(200, b->releaseLock(*u, pathId(m))));
        });
    add("GET", "/api/v1/files/(\\d+)/lock", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            reply(HttpReply::data(200, b->lockStatus(*u, pathId(m))));
        });

    // Chunked upload.
    add("POST", "/api/v1/files/upload/initiate", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            const auto body = bodyObject(r);
            // Only a string name is checked here. A missing or non-string name is left to
            // initiateUpload.
            if (const auto name = body.value(u"name"_s); name.isString())
                checkName(name.toString());
            reply(HttpReply::data(201, b->initiateUpload(*u, body)));
        });
    add("POST", "/api/v1/files/upload/([^/]+)/chunk", true,
        [b](const HttpRequest& r, const User* u, const Match& m, ReplyFn& reply) {
            // The upload uuid comes from the path. The form must carry an "index" part and a
            // "chunk" part, and only the first of each is used.
            const auto parts = parseMultipart(r);
            if (!parts)
                throw ApiError{422,
                               u"Se esperaba un formulario multipart con \"index\" y \"chunk\""_s};
            std::optional<MultipartPart> index, chunk;
            for (const auto& p : *parts) {
                if (p.name == "index" && !index)
                    index = p;
                else if (p.name == "chunk" && !chunk)
                    chunk = p;
            }
            if (!index)
                throw ApiError{422, u"Falta el índice del fragmento"_s};
            if (!chunk)
                throw ApiError{422, u"Falta el fragmento"_s};
            bool ok = false;
            // The index text is trimmed before parsing, so " 3 " gives 3.
            const qint64 n = r.body.mid(index->offset, index->size).trimmed().toLongLong(&ok);
            if (!ok)
                throw ApiError{422, u"El índice del fragmento no es válido"_s};
            // The chunk goes to the backend as a pointer into the request body plus a size,
            // without copying.
            reply(HttpReply::data(200,
                                  b->storeChunk(*u, m.captured(1), n,
                                                r.body.constData() + chunk->offset, chunk->size)));
        });
    add("POST", "/api/v1/files/upload/([^/]+)/complete", true,
        [this](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            // Needs the RestApi itself, since completion may reply after this handler has
            // returned.
            completeUpload(*u, m.captured(1), reply);
        });

    // Sync.
    add("GET", "/api/v1/sync/changes", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            // since defaults to 0 and may not be negative. limit defaults to 100 and is clamped to
            // 1000.
            const qint64 since =
                queryInteger(r, u"since"_s, u"El parámetro since no es válido"_s, 0).value_or(0);
            const int limit = std::min(
                queryInt(r, u"limit"_s, 100, 1, u"El parámetro limit no es válido"_s), 1000);
            reply(HttpReply::data(200, b->changes(*u, since, limit)));
        });
    add("POST", "/api/v1/sync/devices", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            const auto body = bodyObject(r);
            const auto uuid = stringMember(body, u"device_uuid"_s,
                                           u"El identificador del dispositivo no es válido"_s);
            const auto name =
                stringMember(body, u"name"_s, u"El nombre del dispositivo no es válido"_s);
            const auto platform =
                stringMember(body, u"platform"_s, u"La plataforma no es válida"_s);
            const auto version = stringMember(body, u"version"_s, u"La versión no es válida"_s);
            bool created = false;
            // Missing fields are passed as empty strings, and whether they are required is left to
            // the backend.
            const auto device = b->registerDevice(
                *u, uuid.value_or(QString()), name.value_or(QString()),
                platform.value_or(QString()), version.value_or(QString()), &created);
            reply(HttpReply::data(created ? 201 : 200, device));
        });
    add("DELETE", "/api/v1/sync/files/([^/]+)", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            b->deleteFileByUuid(*u, m.captured(1));
            reply(HttpReply::data(200, QJsonValue()));
        });
    add("GET", "/api/v1/sync/download/([^/]+)", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            // The reply carries filePath, so the front end streams the file.
            reply(fileReply(b->storedFile(*u, m.captured(1))));
        });

    // Sharing.
    add("GET", "/api/v1/share-links", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            reply(HttpReply::data(
                200, b->shareLinks(*u, r.queryValue(u"q"_s).value_or(QString()), pageOf(r))));
        });
    add("POST", "/api/v1/share-links", true,
        [b](const HttpRequest& r, const User* u, const Match&, ReplyFn& reply) {
            reply(HttpReply::data(201, b->createShareLink(*u, bodyObject(r))));
        });
    add("DELETE", "/api/v1/share-links/(\\d+)", true,
        [b](const HttpRequest&, const User* u, const Match& m, ReplyFn& reply) {
            b->deleteShareLink(*u, pathId(m));
            reply(HttpReply::data(200, QJsonValue()));
        });
    add("GET", "/api/v1/company/people", true,
        [b](const HttpRequest&, const User* u, const Match&, ReplyFn& reply) {
            reply(HttpReply::data(200, b->companyPeople(*u)));
        });

    // Channel authorisation (outside /api/v1; refuses with 403, not 401).
    add("POST", "/api/broadcasting/auth", false,
        [this](const HttpRequest& r, const User*, const Match&, ReplyFn& reply) {
            broadcastingAuth(r, reply);
        });

    // Public share links.
    add("GET", "/s/([0-9A-Za-z]+)", false,
        [b](const HttpRequest&, const User*, const Match& m, ReplyFn& reply) {
            // target's first member is a kind string and its second an id. Any kind other than
            // "folder" and "file-nodownload" is served as a file download.
            const auto target = b->shareLinkTarget(m.captured(1));
            if (!target)
                throw ApiError{404, u"Enlace no encontrado"_s};
            if (target->first == u"file-nodownload"_s)
                throw ApiError{403, u"Este enlace no permite descargas"_s};
            if (target->first == u"folder"_s) {
                reply(HttpReply::data(200, b->publicFolderListing(target->second)));
                return;
            }
            reply(fileReply(b->storedFileById(target->second)));
        });
}

// Every failure of identity or channel scope is refused with 403, while malformed input gets 422.
// The body may be JSON or a form.
void RestApi::broadcastingAuth(const HttpRequest& request, ReplyFn& reply) {
    const auto user = bearerUser(request);
    if (!user) {
        reply(HttpReply::message(403, u"No autorizado"_s));
        return;
    }
    const auto body = bodyObject(request);
    const QString socketId = body.value(u"socket_id"_s).toString();
    const QString channel = body.value(u"channel_name"_s).toString();
    if (socketId.isEmpty() || channel.isEmpty())
        throw ApiError{422, u"Faltan socket_id o channel_name"_s};
    // The same shape RealtimeServer gives socket ids: digits, a dot, digits.
    static const QRegularExpression socketIdPattern(u"^\\d+\\.\\d+$"_s);
    if (!socketIdPattern.match(socketId).hasMatch())
        throw ApiError{422, u"El socket_id no es válido"_s};
    const bool presence = channel.startsWith(u"presence-"_s);
    if (!presence && !channel.startsWith(u"private-"_s))
        throw ApiError{403, u"No autorizado"_s};
    // The id after "presence-file." (14 characters) must name a file the user may view. The id
    // after "private-company." (16 characters) must equal the user's own company id, e.g.
    // private-company.12 for company 12. Any other private or presence channel is granted to any
    // signed-in user.
    if (channel.startsWith(u"presence-file."_s)) {
        // Who edits a file is told only to those who may see it.
        if (!_backend->mayViewFile(*user, channel.mid(14)))
            throw ApiError{403, u"No autorizado"_s};
    } else if (channel.startsWith(u"private-company."_s)) {
        if (channel.mid(16) != QString::number(user->companyId))
            throw ApiError{403, u"No autorizado"_s};
    }
    // The key and the secret are read from their functions on each request, not stored.
    const QString key = _realtime().key;
    QJsonObject out;
    if (presence) {
        // channel_data is built here, and the exact bytes that are signed are the bytes returned.
        // So the realtime server's signature check over channel_data matches.
        const QJsonObject member{{u"user_id"_s, user->id},
                                 {u"user_info"_s, QJsonObject{{u"name"_s, user->name}}}};
        const QByteArray channelData = QJsonDocument(member).toJson(QJsonDocument::Compact);
        out.insert(u"auth"_s,
                   key + u':' +
                       QString::fromLatin1(channelSignature(_secret(), socketId.toLatin1(),
                                                            channel.toUtf8(), channelData)));
        out.insert(u"channel_data"_s, QString::fromUtf8(channelData));
    } else {
        out.insert(u"auth"_s, key + u':' +
                                  QString::fromLatin1(channelSignature(
                                      _secret(), socketId.toLatin1(), channel.toUtf8())));
    }
    reply(HttpReply::json(200, out));
}

// If beginCompletion already supplies a hash, the upload finishes at once. Otherwise the assembled
// part file is hashed on a QtConcurrent worker, and the reply is sent later from the watcher.
void RestApi::completeUpload(const User& user, const QString& uploadUuid, ReplyFn reply) {
    const UploadAssembly assembly = _backend->beginCompletion(user, uploadUuid);
    if (!assembly.hash.isEmpty()) {
        finishUpload(assembly, assembly.hash, reply);
        return;
    }
    auto future = QtConcurrent::run(&Backend::hashFile, assembly.partPath);
    // The future is tracked so the destructor can wait for it. Finished futures are pruned each
    // time a job completes.
    _running.append(future);
    auto* watcher = new QFutureWatcher<QByteArray>(this);
    // reply and assembly are copied into the lambda, so they outlive the request handler that
    // started the job.
    connect(watcher, &QFutureWatcher<QByteArray>::finished, this, [this, watcher, assembly, reply] {
        watcher->deleteLater();
        _running.removeIf([&](const QFuture<QByteArray>& f) { return f.isFinished(); });
        finishUpload(assembly, watcher->result(), reply);
    });
    watcher->setFuture(future);
}

// An empty hash means the file could not be read, so the completion is aborted and 500 is sent. An
// ApiError from finishCompletion also aborts the completion. This catch matters on the worker
// path, where handle's own catch has long since returned.
void RestApi::finishUpload(const UploadAssembly& assembly, const QByteArray& hash,
                           const ReplyFn& reply) {
    if (hash.isEmpty()) {
        _backend->abortCompletion(assembly.uploadUuid);
        reply(HttpReply::message(500, u"No se pudo leer el archivo subido"_s));
        return;
    }
    try {
        bool created = false;
        const auto record = _backend->finishCompletion(assembly.uploadUuid, hash, &created);
        reply(HttpReply::data(created ? 201 : 200, record));
    } catch (const ApiError& e) {
        _backend->abortCompletion(assembly.uploadUuid);
        reply(HttpReply::message(e.status, e.message));
    }
}

} // namespace ondrel::devserver
