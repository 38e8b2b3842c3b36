// Folder access lists as the reference server enforces them, over real HTTP: which route
// needs which permission, how entries are found (user, group, inherited, a sub-folder's own),
// what a user who may not see a folder is not told, channel authorisation, the realtime key
// of a new data folder, the names the routes refuse, and the test-only faults.
#include "test_client.h"

#include <devserver/dev_server.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace ondrel::devserver;
using namespace ondrel::devserver::testing;
using namespace Qt::StringLiterals;

namespace {

// These eight codes, in this order, are what `foldersTellWhatTheReaderHolds` expects a folder
// record to report to a reader who holds every right.
const QStringList kCodes = {u"VIEW"_s,   u"DOWNLOAD"_s, u"UPLOAD"_s, u"EDIT"_s,
                            u"DELETE"_s, u"MOVE"_s,     u"SHARE"_s,  u"MANAGE"_s};

// Every code but MANAGE and those given.
QStringList codesBut(const QStringList& left) {
    // For example, `codesBut({"EDIT"})` gives VIEW, DOWNLOAD, UPLOAD, DELETE, MOVE and SHARE, and
    // `codesBut({})` gives the seven codes other than MANAGE.
    QStringList out;
    for (const QString& code : kCodes)
        if (code != u"MANAGE"_s && !left.contains(code))
            out.append(code);
    return out;
}

// Every "with" row holds VIEW as well, so a code is tested alongside VIEW: `withView("EDIT")`
// gives {VIEW, EDIT}, while `withView("VIEW")` stays {VIEW}.
QStringList withView(const QString& code) {
    return code == u"VIEW"_s ? QStringList{code} : QStringList{u"VIEW"_s, code};
}

// How Bruno comes by his rights on the folder a route acts on.
enum class Source {
    Open,          // no access list anywhere: open to every member
    NotListed,     // the folder's list names someone else only
    User,          // an entry for Bruno on the folder
    Group,         // an entry for a group Bruno belongs to
    Inherited,     // an entry on the parent; the folder (a sub-folder) has none
    OwnOverrides,  // the parent grants the rest; the sub-folder's own list grants `codes`
    Administrator, // someone else is listed; Bruno is a company administrator
    Creator,       // someone else is listed; Bruno created the folder
};

// What a route works on: a file in the target folder, the target folder, and an open
// folder to move things to.
struct World {
    // `build` sets it to the top folder or to its sub-folder, depending on the source.
    qint64 target = 0;
    qint64 fileId = 0;
    QString fileUuid;
    QByteArray content = "contenido de a.txt";
    // Created by `_ana` with no access entries, so it is open to every member and a move can fail
    // only on the target's rights.
    qint64 destination = 0;
    qint64 newcomers = 0; // a group without an entry anywhere
    // Used by the MANAGE route to read the list back with the rights of the folders' creator.
    QString ownerToken;   // of the folders' creator
};

// One REST operation and its permission code, with a check that inspects the reply or the server's
// in-process state.
struct Route {
    QString code; // the permission it needs on the target folder
    int okStatus = 200;
    // Refused by leaving the item out of a 200 reply rather than by a 403.
    bool filters = false;
    // Receives the reader's token and returns the raw reply, so the test can compare status and
    // message itself.
    std::function<Reply(Http&, const QString& token, const World&)> call;
    // Whether the reply carries the item / the server's state shows the operation.
    std::function<bool(const Reply&, DevServer&, const World&)> done;
};

// Matches by the "name" field only, at any position.
bool listsName(const QJsonArray& records, const QString& name) {
    for (const auto& r : records)
        if (r[u"name"_s].toString() == name)
            return true;
    return false;
}

// Reads the server's in-process state, not a route, so it sees every file whatever the reader's
// rights. It returns nothing once the file is gone.
std::optional<QJsonObject> fileWithUuid(DevServer& server, const QString& uuid) {
    for (const auto& f : server.files())
        if (f[u"uuid"_s].toString() == uuid)
            return f.toObject();
    return std::nullopt;
}

std::optional<QJsonObject> folderWithId(DevServer& server, qint64 id) {
    for (const auto& f : server.folders())
        if (f[u"id"_s].toInteger() == id)
            return f.toObject();
    return std::nullopt;
}

// Runs initiate, one chunk and complete. It stops at the first step whose status is not the
// expected one and returns that reply, so a refusal at initiate reaches the caller as is. The
// `target` fields are inserted after the defaults and replace them; `namesAtTheLimitAreTaken`
// overrides "name" this way.
Reply uploadThrough(Http& http, const QString& token, const QJsonObject& target,
                    const QByteArray& content) {
    QJsonObject body{{u"name"_s, u"nuevo.txt"_s},
                     {u"size"_s, qint64(content.size())},
                     {u"mime_type"_s, u"text/plain"_s}};
    for (auto it = target.begin(); it != target.end(); ++it)
        body.insert(it.key(), it.value());
    const auto init = http.post(u"/api/v1/files/upload/initiate"_s, token, body);
    if (init.status != 201)
        return init;
    const QString uuid = init.data()[u"upload_uuid"_s].toString();
    // A single chunk at index "0" carries the whole content.
    const auto chunk = http.chunk(uuid, token, "0", content);
    if (chunk.status != 200)
        return chunk;
    return http.post(u"/api/v1/files/upload/"_s + uuid + u"/complete"_s, token);
}

// Built once, on first use, from a lambda. QMap keeps the names in sorted order, which is the
// order of the data rows.
const QMap<QString, Route>& routes() {
    static const QMap<QString, Route> all = [] {
        QMap<QString, Route> r;
        // Done when "a.txt" appears among the files of the target's listing.
        r[u"list the folder"_s] = {
            u"VIEW"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.get(u"/api/v1/folders?parent_id=%1"_s.arg(w.target), t);
            },
            [](const Reply& reply, DevServer&, const World&) {
                return listsName(reply.data()[u"files"_s].toArray(), u"a.txt"_s);
            }};
        r[u"read the file's record"_s] = {u"VIEW"_s, 200, false,
                                          [](Http& h, const QString& t, const World& w) {
                                              return h.get(u"/api/v1/files/%1"_s.arg(w.fileId), t);
                                          },
                                          [](const Reply& reply, DevServer&, const World& w) {
                                              return reply.data()[u"uuid"_s].toString() ==
                                                     w.fileUuid;
                                          }};
        // The tree answers 200 even when the target is hidden, so a refusal shows as the target
        // missing from the array.
        r[u"tree"_s] = {u"VIEW"_s, 200, true,
                        [](Http& h, const QString& t, const World&) {
                            return h.get(u"/api/v1/folders/tree"_s, t);
                        },
                        [](const Reply& reply, DevServer&, const World& w) {
                            for (const auto& f : reply.data().toArray())
                                if (f[u"id"_s].toInteger() == w.target)
                                    return true;
                            return false;
                        }};
        r[u"search"_s] = {u"VIEW"_s, 200, true,
                          [](Http& h, const QString& t, const World&) {
                              return h.get(u"/api/v1/files?q=a.txt"_s, t);
                          },
                          [](const Reply& reply, DevServer&, const World&) {
                              return listsName(reply.data()[u"data"_s].toArray(), u"a.txt"_s);
                          }};
        // Looks for the creation event of the world's file by its uuid. With since=0 the whole
        // feed is read.
        r[u"change feed"_s] = {u"VIEW"_s, 200, true,
                               [](Http& h, const QString& t, const World&) {
                                   return h.get(u"/api/v1/sync/changes?since=0&limit=1000"_s, t);
                               },
                               [](const Reply& reply, DevServer&, const World& w) {
                                   for (const auto& e : reply.data().toArray())
                                       if (e[u"event_type"_s].toString() == u"file_created"_s &&
                                           e[u"metadata"_s][u"uuid"_s].toString() == w.fileUuid)
                                           return true;
                                   return false;
                               }};
        // Only checks that the reply carries an array. A refusal is a 403, which `done` must
        // report as false.
        r[u"read the access list"_s] = {
            u"VIEW"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.get(u"/api/v1/folders/%1/acl"_s.arg(w.target), t);
            },
            [](const Reply& reply, DevServer&, const World&) { return reply.data().isArray(); }};
        r[u"download"_s] = {
            u"DOWNLOAD"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.get(u"/api/v1/sync/download/"_s + w.fileUuid, t);
            },
            [](const Reply& reply, DevServer&, const World& w) { return reply.body == w.content; }};
        // Done only if a file with that name now sits in the target folder, as the server itself
        // records.
        r[u"upload a new file"_s] = {
            u"UPLOAD"_s, 201, false,
            [](Http& h, const QString& t, const World& w) {
                return uploadThrough(h, t, {{u"folder_id"_s, w.target}}, "nuevo");
            },
            [](const Reply&, DevServer& s, const World& w) {
                for (const auto& f : s.files())
                    if (f[u"name"_s].toString() == u"nuevo.txt"_s &&
                        f[u"folder_id"_s].toInteger() == w.target)
                        return true;
                return false;
            }};
        // Creating a sub-folder needs UPLOAD, the same code as adding a file.
        r[u"create a sub-folder"_s] = {
            u"UPLOAD"_s, 201, false,
            [](Http& h, const QString& t, const World& w) {
                return h.post(u"/api/v1/folders"_s, t,
                              {{u"name"_s, u"Nueva"_s}, {u"parent_id"_s, w.target}});
            },
            [](const Reply&, DevServer& s, const World& w) {
                for (const auto& f : s.folders())
                    if (f[u"name"_s].toString() == u"Nueva"_s &&
                        f[u"parent_id"_s].toInteger() == w.target)
                        return true;
                return false;
            }};
        r[u"upload a new version"_s] = {
            u"EDIT"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                // The new version goes through `file_uuid` rather than `folder_id`, so the EDIT
                // right is checked on the folder that already holds the file.
                return uploadThrough(h, t, {{u"file_uuid"_s, w.fileUuid}}, "versión 2");
            },
            [](const Reply&, DevServer& s, const World& w) {
                return s.fileContent(w.fileUuid) == QByteArray("versión 2");
            }};
        r[u"rename the file"_s] = {
            u"EDIT"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.patch(u"/api/v1/files/%1"_s.arg(w.fileId), t, {{u"name"_s, u"b.txt"_s}});
            },
            [](const Reply&, DevServer& s, const World& w) {
                // `value_or(QJsonObject())` turns a missing file into a failed comparison instead
                // of dereferencing an empty optional.
                return fileWithUuid(s, w.fileUuid).value_or(QJsonObject())[u"name"_s] == u"b.txt"_s;
            }};
        r[u"rename the folder"_s] = {
            u"EDIT"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.patch(u"/api/v1/folders/%1"_s.arg(w.target), t,
                               {{u"name"_s, u"Renombrada"_s}});
            },
            [](const Reply&, DevServer& s, const World& w) {
                return folderWithId(s, w.target).value_or(QJsonObject())[u"name"_s] ==
                       u"Renombrada"_s;
            }};
        r[u"lock the file"_s] = {
            u"EDIT"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.post(u"/api/v1/files/%1/lock"_s.arg(w.fileId), t);
            },
            [](const Reply&, DevServer& s, const World&) { return !s.locks().isEmpty(); }};
        r[u"delete the file"_s] = {u"DELETE"_s, 200, false,
                                   [](Http& h, const QString& t, const World& w) {
                                       return h.del(u"/api/v1/sync/files/"_s + w.fileUuid, t);
                                   },
                                   [](const Reply&, DevServer& s, const World& w) {
                                       // Done when the server no longer has a file with that uuid.
                                       return !fileWithUuid(s, w.fileUuid);
                                   }};
        r[u"delete the folder"_s] = {
            u"DELETE"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.del(u"/api/v1/folders/%1"_s.arg(w.target), t);
            },
            [](const Reply&, DevServer& s, const World& w) { return !folderWithId(s, w.target); }};
        r[u"move the file out"_s] = {
            u"MOVE"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                // The destination is open, so only MOVE on the source folder can refuse the
                // operation.
                return h.patch(u"/api/v1/files/%1"_s.arg(w.fileId), t,
                               {{u"folder_id"_s, w.destination}});
            },
            [](const Reply&, DevServer& s, const World& w) {
                return fileWithUuid(s, w.fileUuid).value_or(QJsonObject())[u"folder_id"_s] ==
                       w.destination;
            }};
        r[u"move the folder"_s] = {
            u"MOVE"_s, 200, false,
            [](Http& h, const QString& t, const World& w) {
                return h.patch(u"/api/v1/folders/%1"_s.arg(w.target), t,
                               {{u"parent_id"_s, w.destination}});
            },
            [](const Reply&, DevServer& s, const World& w) {
                return folderWithId(s, w.target).value_or(QJsonObject())[u"parent_id"_s] ==
                       w.destination;
            }};
        r[u"share the file"_s] = {
            u"SHARE"_s, 201, false,
            [](Http& h, const QString& t, const World& w) {
                // A share link counts as made when the reply carries a non-empty token.
                return h.post(u"/api/v1/share-links"_s, t,
                              {{u"resource_type"_s, u"file"_s}, {u"resource_id"_s, w.fileId}});
            },
            [](const Reply& reply, DevServer&, const World&) {
                return !reply.data()[u"token"_s].toString().isEmpty();
            }};
        r[u"share the folder"_s] = {
            u"SHARE"_s, 201, false,
            [](Http& h, const QString& t, const World& w) {
                return h.post(u"/api/v1/share-links"_s, t,
                              {{u"resource_type"_s, u"folder"_s}, {u"resource_id"_s, w.target}});
            },
            [](const Reply& reply, DevServer&, const World&) {
                return !reply.data()[u"token"_s].toString().isEmpty();
            }};
        r[u"change the access list"_s] = {
            u"MANAGE"_s, 201, false,
            [](Http& h, const QString& t, const World& w) {
                // Adds the group that no entry names, so a match in the list afterwards can only
                // come from this call.
                return h.post(u"/api/v1/folders/%1/acl"_s.arg(w.target), t,
                              {{u"subject_type"_s, u"group"_s},
                               {u"subject_id"_s, w.newcomers},
                               {u"permissions"_s, QJsonArray{u"VIEW"_s}}});
            },
            [](const Reply&, DevServer& s, const World& w) {
                // The folder's list as its creator reads it.
                Http owner(s);
                for (const auto& e :
                     owner.get(u"/api/v1/folders/%1/acl"_s.arg(w.target), w.ownerToken)
                         .data()
                         .toArray())
                    if (e[u"subject_type"_s] == u"group"_s &&
                        e[u"subject_id"_s].toInteger() == w.newcomers)
                        return true;
                return false;
            }};
        return r;
    }();
    return all;
}

} // namespace

class TestDevServerAccess : public ServerTest {
    Q_OBJECT

    Account _ana, _bruno, _carla;
    qint64 _obra = 0;      // a group of Bruno alone
    qint64 _newcomers = 0; // a group no entry names

    // Returns 0 when the record has no "id", for example after a refused creation.
    qint64 id(const QJsonObject& record) { return record[u"id"_s].toInteger(); }

    // Grants as `_ana` through the in-process API. A refused grant fails the test but returns only
    // from this helper, so callers check `currentTestFailed`.
    void grant(qint64 folder, const QString& type, qint64 subject, const QStringList& codes) {
        const auto entry = _server->grantAccess(_ana.id, folder, type, subject, codes);
        QVERIFY2(!entry.isEmpty(), "the owner's grant was refused");
    }

    // Builds the folders of `source` for `codes` and returns what the route works on.
    World build(Source source, const QStringList& codes) {
        World w;
        // In the Creator case `_bruno` owns both folders and the file; in every other case `_ana`
        // does.
        const qint64 owner = source == Source::Creator ? _bruno.id : _ana.id;
        w.ownerToken = source == Source::Creator ? _bruno.token : _ana.token;
        // The top folder sits at the root and the sub-folder inside it. Both always exist, even
        // when the route acts on the top one.
        const qint64 top = id(_server->createFolder(owner, u"Obra"_s, std::nullopt));
        const qint64 sub = id(_server->createFolder(owner, u"Planos"_s, top));
        // Only the Inherited and OwnOverrides sources make the sub-folder the target.
        const bool inSub = source == Source::Inherited || source == Source::OwnOverrides;
        w.target = inSub ? sub : top;
        const auto file = _server->createFile(owner, w.target, u"a.txt"_s, w.content);
        w.fileId = id(file);
        w.fileUuid = file[u"uuid"_s].toString();
        // Rebuilt for every row, because each row starts on a fresh server created by `init`.
        w.destination = id(_server->createFolder(_ana.id, u"Destino"_s, std::nullopt));
        w.newcomers = _newcomers;
        switch (source) {
        case Source::Open:
            break;
        case Source::NotListed:
        case Source::Administrator:
            // The list names only `_carla`, with every code, so a list exists and leaves `_bruno`
            // out. As Administrator, `_bruno` is then raised to company administrator.
            grant(top, u"user"_s, _carla.id, kCodes);
            break;
        case Source::Creator:
            // Granted as `_bruno`, the creator, and not through `grant`, since `grant` acts as
            // `_ana`. The result is not checked.
            _server->grantAccess(_bruno.id, top, u"user"_s, _carla.id, kCodes);
            break;
        case Source::User:
        case Source::Inherited:
            // For Inherited the entry goes on the parent, while the target is the sub-folder.
            grant(top, u"user"_s, _bruno.id, codes);
            break;
        case Source::Group:
            grant(top, u"group"_s, _obra, codes);
            break;
        case Source::OwnOverrides: {
            // Example, row "without EDIT": `codes` is VIEW, DOWNLOAD, UPLOAD, DELETE, MOVE, SHARE.
            // Then `rest = codesBut(codes)` is {EDIT}, and VIEW is prepended, so the parent grants
            // VIEW and EDIT. The sub-folder's own list lacks EDIT, and the row expects a refusal,
            // so the sub-folder's list must win over the parent's.
            QStringList rest = codesBut(codes);
            if (!rest.contains(u"VIEW"_s))
                rest.prepend(u"VIEW"_s); // the parent must be seen for its sub-folder to be
            grant(top, u"user"_s, _bruno.id, rest);
            grant(sub, u"user"_s, _bruno.id, codes);
            break;
        }
        }
        // Set after the folders are built, so only the company role, not any entry, can give
        // `_bruno` his rights.
        if (source == Source::Administrator)
            _server->setCompanyAdmin(_bruno.id);
        return w;
    }

private Q_SLOTS:
    // Each test function runs on a new server, with `_carla` and both groups created again.
    void init() {
        startServer();
        // Stops if the server failed to start, instead of using a null `_server`.
        if (QTest::currentTestFailed())
            return;
        _ana = _server->ana();
        _bruno = _server->bruno();
        _carla = _server->createUser(u"Carla Ruiz"_s, u"carla@ondrel.test"_s, u"carla-secreta"_s);
        _obra = _server->createGroup(u"Obra"_s, {_bruno.id});
        _newcomers = _server->createGroup(u"Recién llegados"_s, {});
        QVERIFY(_obra > 0 && _newcomers > 0);
    }

    void cleanup() { stopServer(); }

    // Builds 316 rows: 16 for each of the 19 routes below MANAGE (4 fixed sources plus 3 per
    // listed source), and 12 for the MANAGE route, which has no "with MANAGE" row.
    void routesFollowTheAccessLists_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<int>("source");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<bool>("allowed");
        const QList<std::pair<const char*, Source>> listed = {
            {"user", Source::User},
            {"group", Source::Group},
            {"inherited", Source::Inherited},
            {"own list of a sub-folder", Source::OwnOverrides}};
        for (auto it = routes().begin(); it != routes().end(); ++it) {
            const QString& name = it.key();
            const QString& code = it->code;
            const bool manage = code == u"MANAGE"_s;
            const auto row = [&](const char* how, Source source, const QStringList& codes,
                                 bool allowed) {
                QTest::addRow("%s / %s", qPrintable(name), how)
                    << name << int(source) << codes << allowed;
            };
            // An open folder allows everything except changing its access list.
            row("open folder", Source::Open, {}, !manage);
            row("not listed", Source::NotListed, {}, false);
            row("administrator", Source::Administrator, {}, true);
            row("creator", Source::Creator, {}, true);
            for (const auto& [how, source] : listed) {
                row(qPrintable(u"%1 with %2"_s.arg(QLatin1StringView(how), code)), source,
                    withView(code), true);
                // Every code but MANAGE and the route's own. For the MANAGE route this is the
                // seven other codes, all of which are not enough.
                row(qPrintable(u"%1 without %2"_s.arg(QLatin1StringView(how), code)), source,
                    codesBut({code}), false);
                // MANAGE alone, without VIEW, must allow every other route. For the MANAGE route
                // the "with" row already covers it.
                if (!manage)
                    row(qPrintable(u"%1 with MANAGE"_s.arg(QLatin1StringView(how))), source,
                        QStringList{u"MANAGE"_s}, true);
            }
        }
    }

    // Each route needs its permission on the folder it acts on, however Bruno holds it. A
    // refusal is a 403 "No tienes permiso para …" that changes nothing, or, where a route
    // lists things, the item left out.
    void routesFollowTheAccessLists() {
        QFETCH(QString, route);
        QFETCH(int, source);
        QFETCH(QStringList, codes);
        QFETCH(bool, allowed);
        // Reads back the `Source` that was stored as an int.
        const World w = build(Source(source), codes);
        // A grant refused inside `build` has already failed the row.
        if (QTest::currentTestFailed())
            return;
        const Route& r = routes()[route];
        // Every route is called with the reader's (`_bruno`'s) token; the world was built by the
        // owner.
        const auto reply = r.call(*_http, _bruno.token, w);
        // A filtering route answers with its success status even when it refuses, so `done`
        // decides. For example, the tree with "not listed" gives 200 and `done` false.
        if (allowed || r.filters) {
            QVERIFY2(reply.status == r.okStatus, reply.body.constData());
            QCOMPARE(r.done(reply, *_server, w), allowed);
        } else {
            QCOMPARE(reply.status, 403);
            QVERIFY2(reply.message().startsWith(u"No tienes permiso para "_s),
                     qPrintable(reply.message()));
            QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
            // A refused route must also leave the server unchanged, checked through the same
            // `done` function.
            QVERIFY(!r.done(reply, *_server, w));
        }
    }

    // A folder Bruno may not see is left out of every listing, the tree, search and his
    // change feed, with its sub-folders and files, even once it is deleted.
    void hiddenFoldersAreAbsent() {
        const qint64 secret = id(_server->createFolder(_ana.id, u"Privada"_s, std::nullopt));
        const qint64 inner = id(_server->createFolder(_ana.id, u"Interna"_s, secret));
        const auto deep = _server->createFile(_ana.id, inner, u"secreto.txt"_s, "s");
        _server->createFile(_ana.id, secret, u"acta.txt"_s, "a");
        const qint64 open = id(_server->createFolder(_ana.id, u"Pública"_s, std::nullopt));
        _server->createFile(_ana.id, open, u"aviso.txt"_s, "p");
        grant(secret, u"user"_s, _carla.id, {u"VIEW"_s});

        const auto top = _http->get(u"/api/v1/folders"_s, _bruno.token);
        QCOMPARE(top.status, 200);
        QVERIFY(listsName(top.data()[u"folders"_s].toArray(), u"Pública"_s));
        QVERIFY(!listsName(top.data()[u"folders"_s].toArray(), u"Privada"_s));
        QVERIFY(
            listsName(_http->get(u"/api/v1/folders"_s, _carla.token).data()[u"folders"_s].toArray(),
                      u"Privada"_s));

        // Both the hidden folder and its sub-folder, which has no list of its own, refuse the
        // listing with the same message.
        for (const qint64 folder : {secret, inner}) {
            const auto r = _http->get(u"/api/v1/folders?parent_id=%1"_s.arg(folder), _bruno.token);
            QCOMPARE(r.status, 403);
            QCOMPARE(r.message(), u"No tienes permiso para ver esta carpeta"_s);
        }
        const auto tree = _http->get(u"/api/v1/folders/tree"_s, _bruno.token).data().toArray();
        QVERIFY(listsName(tree, u"Pública"_s));
        QVERIFY(!listsName(tree, u"Privada"_s) && !listsName(tree, u"Interna"_s));

        // Three ".txt" files exist: `_bruno` finds only the one in the open folder, and `_carla`
        // finds all three.
        const auto found =
            _http->get(u"/api/v1/files?q=.txt"_s, _bruno.token).data()[u"data"_s].toArray();
        QCOMPARE(found.size(), 1);
        QCOMPARE(found[0][u"name"_s].toString(), u"aviso.txt"_s);
        QCOMPARE(
            _http->get(u"/api/v1/files?q=.txt"_s, _carla.token).data()[u"data"_s].toArray().size(),
            3);

        // The feed: every event of the open folder, none of the hidden ones.
        const auto names = [this](const QString& token) {
            QStringList out;
            for (const auto& e :
                 _http->get(u"/api/v1/sync/changes?since=0&limit=1000"_s, token).data().toArray())
                out.append(e[u"event_type"_s].toString() + u' ' +
                           e[u"metadata"_s][u"name"_s].toString());
            return out;
        };
        QCOMPARE(names(_bruno.token),
                 (QStringList{u"folder_created Pública"_s, u"file_created aviso.txt"_s}));
        // Six events for `_carla`: three folders and three files created.
        QCOMPARE(names(_carla.token).size(), 6);

        // Deleted through the in-process API, with its sub-folder and file, as the checks below
        // show.
        _server->deleteFolder(_ana.id, secret);
        QVERIFY(!folderWithId(*_server, secret));
        // The deletion events of the hidden folders stay out of `_bruno`'s feed as well.
        QCOMPARE(names(_bruno.token),
                 (QStringList{u"folder_created Pública"_s, u"file_created aviso.txt"_s}));
        const auto carla = names(_carla.token);
        QVERIFY2(carla.contains(u"folder_deleted Privada"_s), qPrintable(carla.join(u", "_s)));
        QVERIFY(carla.contains(u"folder_deleted Interna"_s));
        QVERIFY(carla.contains(u"file_deleted secreto.txt"_s));
        QVERIFY(!fileWithUuid(*_server, deep[u"uuid"_s].toString()));
    }

    void foldersTellWhatTheReaderHolds_data() {
        QTest::addColumn<int>("source");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QStringList>("held");
        const QStringList readOnly = {u"VIEW"_s, u"DOWNLOAD"_s};
        // An open folder reports the seven codes other than MANAGE.
        QTest::newRow("open folder") << int(Source::Open) << QStringList() << codesBut({});
        QTest::newRow("user entry") << int(Source::User) << readOnly << readOnly;
        QTest::newRow("group entry") << int(Source::Group) << QStringList{u"VIEW"_s, u"EDIT"_s}
                                     << QStringList{u"VIEW"_s, u"EDIT"_s};
        QTest::newRow("inherited") << int(Source::Inherited) << readOnly << readOnly;
        QTest::newRow("own list of a sub-folder")
            << int(Source::OwnOverrides) << QStringList{u"VIEW"_s, u"UPLOAD"_s}
            << QStringList{u"VIEW"_s, u"UPLOAD"_s};
        // MANAGE alone is reported as all eight codes, in `kCodes` order.
        QTest::newRow("MANAGE spelt out")
            << int(Source::User) << QStringList{u"MANAGE"_s} << kCodes;
        QTest::newRow("administrator") << int(Source::Administrator) << QStringList() << kCodes;
        QTest::newRow("creator") << int(Source::Creator) << QStringList() << kCodes;
    }

    // The tree and the parent's listing give Bruno's own codes on the folder, the same in
    // both, in the order the share dialog offers them.
    void foldersTellWhatTheReaderHolds() {
        QFETCH(int, source);
        QFETCH(QStringList, codes);
        QFETCH(QStringList, held);
        const World w = build(Source(source), codes);
        if (QTest::currentTestFailed())
            return;
        // Finds the target's "my_permissions". "<absent>" marks a target missing from the records,
        // so the failure diff says so.
        const auto codesIn = [&](const QJsonArray& records) {
            for (const auto& r : records)
                if (r[u"id"_s].toInteger() == w.target)
                    return r[u"my_permissions"_s].toVariant().toStringList();
            return QStringList{u"<absent>"_s};
        };
        const auto tree = _http->get(u"/api/v1/folders/tree"_s, _bruno.token);
        QCOMPARE(tree.status, 200);
        QCOMPARE(codesIn(tree.data().toArray()), held);
        const auto record = folderWithId(*_server, w.target);
        QVERIFY(record.has_value());
        // A root folder has a null parent and is listed by "/api/v1/folders" without a parent id.
        const QJsonValue parent = (*record)[u"parent_id"_s];
        const QString listing = parent.isNull()
                                    ? u"/api/v1/folders"_s
                                    : u"/api/v1/folders?parent_id=%1"_s.arg(parent.toInteger());
        const auto listed = _http->get(listing, _bruno.token);
        QCOMPARE(listed.status, 200);
        QCOMPARE(codesIn(listed.data()[u"folders"_s].toArray()), held);
        // What the owner holds is his, not Bruno's.
        if (source != int(Source::Open)) {
            const auto ownTree = _http->get(u"/api/v1/folders/tree"_s, w.ownerToken);
            QCOMPARE(codesIn(ownTree.data().toArray()), kCodes);
        }
    }

    // A user without MANAGE can neither raise his own entry nor remove another's; the
    // folder's creator keeps every right after granting others theirs.
    void onlyManagersChangeTheList() {
        const qint64 folder = id(_server->createFolder(_ana.id, u"Obra"_s, std::nullopt));
        grant(folder, u"user"_s, _bruno.id, {u"VIEW"_s, u"EDIT"_s});
        grant(folder, u"user"_s, _carla.id, {u"VIEW"_s});
        const QString acl = u"/api/v1/folders/%1/acl"_s.arg(folder);
        const auto before = _http->get(acl, _bruno.token);
        QCOMPARE(before.status, 200);
        // The list holds exactly the two entries granted above.
        QCOMPARE(before.data().toArray().size(), 2);

        // `_bruno` tries to give himself MANAGE while holding only VIEW and EDIT.
        auto r = _http->post(acl, _bruno.token,
                             {{u"subject_type"_s, u"user"_s},
                              {u"subject_id"_s, _bruno.id},
                              {u"permissions"_s, QJsonArray{u"MANAGE"_s}}});
        QCOMPARE(r.status, 403);
        QCOMPARE(r.message(), u"No tienes permiso para cambiar los permisos de esta carpeta"_s);
        // The entry naming `_carla` goes to `carlaEntry` and the other one to `brunoEntry`. This
        // works because the list holds just those two.
        qint64 carlaEntry = 0, brunoEntry = 0;
        for (const auto& e : before.data().toArray())
            (e[u"subject_id"_s].toInteger() == _carla.id ? carlaEntry : brunoEntry) =
                e[u"id"_s].toInteger();
        r = _http->del(u"/api/v1/acl/%1"_s.arg(carlaEntry), _bruno.token);
        QCOMPARE(r.status, 403);
        QCOMPARE(r.message(), u"No tienes permiso para cambiar los permisos de esta carpeta"_s);
        // The list, read by the owner, is exactly what it was before both refused calls.
        QCOMPARE(_http->get(acl, _ana.token).data(), before.data());

        // The creator, listed nowhere, still manages the folder.
        QCOMPARE(_http->get(u"/api/v1/folders?parent_id=%1"_s.arg(folder), _ana.token).status, 200);
        QCOMPARE(_http->del(u"/api/v1/acl/%1"_s.arg(brunoEntry), _ana.token).status, 200);
        // Once his entry is removed, the list names `_carla` only, so `_bruno` may no longer read
        // it.
        QCOMPARE(_http->get(acl, _bruno.token).status, 403);
        QCOMPARE(_http->get(acl, _ana.token).data().toArray().size(), 1);
    }

    // A sub-folder's first own entry starts from the list it inherited: whoever granted it
    // (with MANAGE from above) and everyone listed above keep their rights there.
    void firstOwnEntryKeepsTheInheritedOnes() {
        const qint64 top = id(_server->createFolder(_ana.id, u"Obra"_s, std::nullopt));
        const qint64 sub = id(_server->createFolder(_ana.id, u"Planos"_s, top));
        grant(top, u"user"_s, _bruno.id, {u"VIEW"_s, u"MANAGE"_s});
        grant(top, u"group"_s, _newcomers, {u"VIEW"_s, u"DOWNLOAD"_s});
        const QString acl = u"/api/v1/folders/%1/acl"_s.arg(sub);
        // The sub-folder has no list of its own yet, so its access-list route returns an empty
        // array even though the parent's entries apply.
        QVERIFY(_http->get(acl, _bruno.token).data().toArray().isEmpty());

        // `_bruno` grants from the MANAGE he holds on the parent.
        const auto r = _http->post(acl, _bruno.token,
                                   {{u"subject_type"_s, u"user"_s},
                                    {u"subject_id"_s, _carla.id},
                                    {u"permissions"_s, QJsonArray{u"VIEW"_s, u"EDIT"_s}}});
        QCOMPARE(r.status, 201);
        QCOMPARE(r.data()[u"subject_id"_s].toInteger(), _carla.id);
        QStringList entries;
        for (const auto& e : _http->get(acl, _bruno.token).data().toArray()) {
            QStringList codes;
            for (const auto& c : e[u"permissions"_s].toArray())
                codes.append(c.toString());
            entries.append(u"%1 %2: %3"_s.arg(e[u"subject_type"_s].toString())
                               .arg(e[u"subject_id"_s].toInteger())
                               .arg(codes.join(u',')));
        }
        // The inherited entries are copied first, in the parent's order, and the new entry is
        // added last.
        QCOMPARE(entries, (QStringList{u"user %1: VIEW,MANAGE"_s.arg(_bruno.id),
                                       u"group %1: VIEW,DOWNLOAD"_s.arg(_newcomers),
                                       u"user %1: VIEW,EDIT"_s.arg(_carla.id)}));
        // The parent's list is as it was.
        QCOMPARE(
            _http->get(u"/api/v1/folders/%1/acl"_s.arg(top), _ana.token).data().toArray().size(),
            2);
        // From now on the sub-folder's own list decides: a change above leaves it as it is,
        // and Carla, who may only look at the parent, edits in the sub-folder.
        grant(top, u"group"_s, _newcomers, {u"VIEW"_s, u"DOWNLOAD"_s, u"EDIT"_s});
        grant(top, u"user"_s, _carla.id, {u"VIEW"_s});
        // Index 1 is the copied group entry. It keeps VIEW and DOWNLOAD, although the parent now
        // also grants it EDIT.
        QCOMPARE(_http->get(acl, _ana.token).data().toArray()[1][u"permissions"_s].toArray(),
                 (QJsonArray{u"VIEW"_s, u"DOWNLOAD"_s}));
        const auto below = _server->createFile(_ana.id, sub, u"p.txt"_s, "p");
        const auto above = _server->createFile(_ana.id, top, u"t.txt"_s, "t");
        // `_carla` may rename in the sub-folder, through its own list.
        QCOMPARE(_http
                     ->patch(u"/api/v1/files/%1"_s.arg(id(below)), _carla.token,
                             {{u"name"_s, u"q.txt"_s}})
                     .status,
                 200);
        // In the parent, `_carla` holds VIEW only, so the rename is refused there.
        const auto refused = _http->patch(u"/api/v1/files/%1"_s.arg(id(above)), _carla.token,
                                          {{u"name"_s, u"u.txt"_s}});
        QCOMPARE(refused.status, 403);
        QCOMPARE(refused.message(), u"No tienes permiso para modificar este archivo"_s);
    }

    // The demo seed shows the rules: Administración for Dirección only, Normativa read-only.
    void demoSeedAccess() {
        // Replaces the server started by `init` with one loaded from the demo seed.
        stopServer();
        ServerOptions options;
        options.seedFile = QStringLiteral(ONDREL_SEED_DIR "/demo.json");
        startServer(options);
        // Logs in with the given account. A refused login yields an empty token, which the check
        // after the three logins catches.
        const auto tokenOf = [this](const QString& email, const QString& password) {
            return _http
                ->post(u"/api/v1/auth/login"_s, {},
                       {{u"email"_s, email},
                        {u"password"_s, password},
                        {u"device_name"_s, u"prueba"_s}})
                .data()[u"token"_s]
                .toString();
        };
        const QString lucia = tokenOf(u"lucia@ondrel.demo"_s, u"lucia-demo-2024"_s);
        const QString javier = tokenOf(u"javier@ondrel.demo"_s, u"javier-demo-2024"_s);
        const QString marta = tokenOf(u"marta@ondrel.demo"_s, u"marta-demo-2024"_s);
        QVERIFY(!lucia.isEmpty() && !javier.isEmpty() && !marta.isEmpty());
        const auto topNames = [this](const QString& token) {
            QStringList out;
            for (const auto& f :
                 _http->get(u"/api/v1/folders"_s, token).data()[u"folders"_s].toArray())
                out.append(f[u"name"_s].toString());
            out.sort();
            return out;
        };
        QStringList all = {u"Proyectos"_s, u"Administración"_s, u"Normativa"_s, u"Compartido"_s};
        all.sort();
        QCOMPARE(topNames(lucia), all);
        QCOMPARE(topNames(javier), all);
        // The third account sees every top folder but Administración.
        QCOMPARE(topNames(marta), (QStringList{u"Compartido"_s, u"Normativa"_s, u"Proyectos"_s}));

        const auto normativa = _server->folderByPath(u"Normativa"_s);
        QVERIFY(normativa.has_value());
        const auto horario = _server->fileByPath(u"Normativa/horario.txt"_s);
        QVERIFY(horario.has_value());
        // Both read-only accounts can download from Normativa but cannot create a folder in it.
        for (const QString& token : {javier, marta}) {
            QCOMPARE(
                _http->get(u"/api/v1/sync/download/"_s + (*horario)[u"uuid"_s].toString(), token)
                    .status,
                200);
            const auto r = _http->post(u"/api/v1/folders"_s, token,
                                       {{u"name"_s, u"Mía"_s}, {u"parent_id"_s, id(*normativa)}});
            QCOMPARE(r.status, 403);
            QCOMPARE(r.message(), u"No tienes permiso para crear carpetas en esta carpeta"_s);
        }
        // The first account may create folders there.
        QCOMPARE(_http
                     ->post(u"/api/v1/folders"_s, lucia,
                            {{u"name"_s, u"Mía"_s}, {u"parent_id"_s, id(*normativa)}})
                     .status,
                 201);
    }

    void channelAuthorisation_data() {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("status");
        // Placeholders: the ids exist only once init() has run.
        QTest::newRow("presence of a file he may see") << u"presence-file.visible"_s << 200;
        QTest::newRow("presence of a file in a hidden folder") << u"presence-file.hidden"_s << 403;
        QTest::newRow("presence of an unknown file") << u"presence-file.no-existe"_s << 403;
        QTest::newRow("his company") << u"private-company.own"_s << 200;
        QTest::newRow("another company") << u"private-company.other"_s << 403;
    }

    void channelAuthorisation() {
        QFETCH(QString, channel);
        QFETCH(int, status);
        // The hidden folder's list names `_carla` only, so its file is out of `_bruno`'s sight.
        const qint64 hidden = id(_server->createFolder(_ana.id, u"Privada"_s, std::nullopt));
        grant(hidden, u"user"_s, _carla.id, {u"VIEW"_s});
        // A file at the root, with no folder, is open to every member.
        const auto seen = _server->createFile(_ana.id, std::nullopt, u"a.txt"_s, "a");
        const auto unseen = _server->createFile(_ana.id, hidden, u"b.txt"_s, "b");
        // Reads `_bruno`'s company id from the profile route; the check below needs it to be
        // positive.
        const qint64 company = _http->get(u"/api/v1/auth/me"_s, _bruno.token)
                                   .data()[u"company"_s][u"id"_s]
                                   .toInteger();
        QVERIFY(company > 0);
        // Turns each placeholder into a real id: ".visible" becomes the visible file's uuid, and
        // ".own" becomes the company id. ".other" becomes the company id plus one, an id other
        // than his. ".no-existe" is left as it is.
        channel.replace(u".visible"_s, u"."_s + seen[u"uuid"_s].toString())
            .replace(u".hidden"_s, u"."_s + unseen[u"uuid"_s].toString())
            .replace(u".own"_s, u".%1"_s.arg(company))
            .replace(u".other"_s, u".%1"_s.arg(company + 1));

        // Any socket id of that form is enough; the server does not know the socket.
        const auto r = _http->authoriseChannel(_bruno.token, u"1234.1234"_s, channel);
        QCOMPARE(r.status, status);
        if (status == 200) {
            // A granted channel returns an "auth" of the app key, a colon and a signature, as in
            // the Pusher protocol.
            QVERIFY(r.json()[u"auth"_s].toString().startsWith(_server->appKey() + u':'));
        } else {
            QCOMPARE(r.message(), u"No autorizado"_s);
            QVERIFY(!r.json().contains(u"auth"_s));
        }
    }

    // Without a key in the options or the seed, a new data folder makes its own at its first
    // start and keeps it; the demo's fixed values come from the demo seed alone.
    void realtimeKeyOfANewDataFolder() {
        stopServer();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The test seed is read from the Qt resource system, and its "app" object is removed so
        // that it sets no key.
        QFile testSeed(u":/devserver/seed/test.json"_s);
        QVERIFY(testSeed.open(QIODevice::ReadOnly));
        auto seed = QJsonDocument::fromJson(testSeed.readAll()).object();
        seed.remove(u"app"_s);
        QFile keyless(dir.filePath(u"sin-clave.json"_s));
        QVERIFY(keyless.open(QIODevice::WriteOnly));
        keyless.write(QJsonDocument(seed).toJson());
        keyless.close();

        // Each call replaces the running server with a new one on a data folder under `dir`, and
        // returns its key and secret.
        const auto startOn = [&](const QString& data, const QString& seedFile) {
            ServerOptions options;
            options.dataDir = dir.filePath(data);
            options.seedFile = seedFile;
            startServer(options);
            return std::pair(_server->appKey(), _server->appSecret());
        };
        const auto first = startOn(u"uno"_s, keyless.fileName());
        QVERIFY(!QTest::currentTestFailed());
        for (const QString& value : {first.first, first.second}) {
            // Both values are 64 lowercase hexadecimal characters.
            QCOMPARE(value.size(), 64);
            QVERIFY(QRegularExpression(u"^[0-9a-f]{64}$"_s).match(value).hasMatch());
        }
        QVERIFY(first.first != first.second);
        // Announced to clients as it is.
        const QString token = _server->ana().token;
        QCOMPARE(_http->get(u"/api/v1/auth/me"_s, token).data()[u"realtime"_s][u"key"_s],
                 first.first);

        // Starting again on the same data folder gives the same pair, so the generated values are
        // kept there. A different folder gets its own.
        QCOMPARE(startOn(u"uno"_s, keyless.fileName()), first);
        const auto second = startOn(u"dos"_s, keyless.fileName());
        QVERIFY(second.first != first.first && second.second != first.second);

        // Key and secret from the options win over the stored ones for this start only.
        ServerOptions options;
        options.dataDir = dir.filePath(u"uno"_s);
        options.seedFile = keyless.fileName();
        options.appKey = u"clave-de-opciones"_s;
        options.appSecret = u"secreto-de-opciones"_s;
        startServer(options);
        QCOMPARE(_server->appKey(), u"clave-de-opciones"_s);
        QCOMPARE(_server->appSecret(), u"secreto-de-opciones"_s);
        QCOMPARE(startOn(u"uno"_s, keyless.fileName()), first); // the options left no trace

        QFile demo(QStringLiteral(ONDREL_SEED_DIR "/demo.json"));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        const auto demoApp = QJsonDocument::fromJson(demo.readAll()).object()[u"app"_s];
        // On a fresh folder with the demo seed, the server uses the seed's fixed "app" values.
        QCOMPARE(startOn(u"demo"_s, demo.fileName()),
                 std::pair(demoApp[u"key"_s].toString(), demoApp[u"secret"_s].toString()));
        QVERIFY(first.first != demoApp[u"key"_s].toString());
    }

    void namesAreRefused_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        const QString invalid = u"El nombre no es válido"_s;
        // Twelve names, each tried on the four routes below: 48 rows.
        const QList<std::tuple<const char*, QString, QString>> names = {
            {"empty", u""_s, u"El nombre es obligatorio"_s},
            {"dot", u"."_s, invalid},
            {"dot dot", u".."_s, invalid},
            {"slash", u"a/b"_s, u"El nombre no puede contener \"/\""_s},
            {"backslash", u"a\\b"_s, invalid + u": no puede contener \"\\\""_s},
            {"NUL", u"a"_s + QChar(0) + u"b"_s,
             invalid + u": no puede contener caracteres de control"_s},
            {"U+0001", u"a\u0001"_s, invalid + u": no puede contener caracteres de control"_s},
            {"tab", u"a\tb"_s, invalid + u": no puede contener caracteres de control"_s},
            {"new line", u"informe\n.txt"_s,
             invalid + u": no puede contener caracteres de control"_s},
            {"U+001F", u"a\u001f"_s, invalid + u": no puede contener caracteres de control"_s},
            {"DEL", u"a\u007f"_s, invalid + u": no puede contener caracteres de control"_s},
            {"256 bytes", QString(128, u'ñ'), invalid + u": ocupa más de 255 bytes"_s},
        };
        // `QTest::addRow` takes printf-style arguments, so the route is passed as a plain C
        // string.
        for (const char* route : {"create folder", "rename folder", "upload", "rename file"})
            for (const auto& [label, name, message] : names)
                QTest::addRow("%s / %s", route, label)
                    << QString::fromLatin1(route) << name << message;
    }

    // The routes refuse a name a client cannot carry on common systems; nothing is stored.
    void namesAreRefused() {
        QFETCH(QString, route);
        QFETCH(QString, name);
        QFETCH(QString, message);
        const qint64 folder = id(_server->createFolder(_ana.id, u"Obra"_s, std::nullopt));
        const auto file = _server->createFile(_ana.id, folder, u"a.txt"_s, "a");
        // A snapshot of the server's state, compared after the refused call.
        const auto foldersBefore = _server->folders();
        const auto filesBefore = _server->files();

        Reply r;
        if (route == u"create folder"_s)
            r = _http->post(u"/api/v1/folders"_s, _ana.token,
                            {{u"name"_s, name}, {u"parent_id"_s, folder}});
        else if (route == u"rename folder"_s)
            r = _http->patch(u"/api/v1/folders/%1"_s.arg(folder), _ana.token, {{u"name"_s, name}});
        else if (route == u"upload"_s)
            r = _http->post(u"/api/v1/files/upload/initiate"_s, _ana.token,
                            {{u"name"_s, name}, {u"size"_s, 1}, {u"folder_id"_s, folder}});
        else
            r = _http->patch(u"/api/v1/files/%1"_s.arg(id(file)), _ana.token, {{u"name"_s, name}});
        // Every refused name gives 422, its own message and no change in folders or files.
        QCOMPARE(r.status, 422);
        QCOMPARE(r.message(), message);
        QCOMPARE(_server->folders(), foldersBefore);
        QCOMPARE(_server->files(), filesBefore);
    }

    // Names at the edge of what is carried are taken over REST and come back as sent.
    void namesAtTheLimitAreTaken_data() {
        QTest::addColumn<QString>("name");
        // 127 "ñ" at 2 UTF-8 bytes each, plus "a", is exactly 255 bytes. The refused case uses 128
        // "ñ", which is 256 bytes.
        QTest::newRow("255 bytes") << QString(127, u'ñ') + u"a"_s;
        QTest::newRow("spaces and symbols") << u"  Año \"2024\" (copia) #1 ~ "_s;
        QTest::newRow("dots inside") << u"...a.."_s;
    }

    void namesAtTheLimitAreTaken() {
        QFETCH(QString, name);
        // A null `parent_id` puts the folder at the root.
        const auto created = _http->post(u"/api/v1/folders"_s, _ana.token,
                                         {{u"name"_s, name}, {u"parent_id"_s, QJsonValue()}});
        QCOMPARE(created.status, 201);
        QCOMPARE(created.data()[u"name"_s].toString(), name);
        // The upload's name and folder are given through `target` and replace `uploadThrough`'s
        // default name.
        const auto up = uploadThrough(
            *_http, _ana.token,
            {{u"name"_s, name}, {u"folder_id"_s, id(created.data().toObject())}}, "x");
        QCOMPARE(up.status, 201);
        QCOMPARE(up.data()[u"name"_s].toString(), name);
    }

    // The in-process API stores any name as given, for tests that play a hostile server,
    // and the routes hand it out unchanged.
    void inProcessApiKeepsHostileNames() {
        // The in-process API takes names the routes would refuse, with a backslash, a control
        // character, a slash or DEL.
        const QString folderName = u"..\\a\u0001"_s;
        const QString fileName = u"x/y\u007f"_s;
        const auto folder = _server->createFolder(_ana.id, folderName, std::nullopt);
        QCOMPARE(folder[u"name"_s].toString(), folderName);
        const auto file = _server->createFile(_ana.id, id(folder), u"a.txt"_s, "a");
        _server->renameFile(_ana.id, file[u"uuid"_s].toString(), fileName);
        const auto listing =
            _http->get(u"/api/v1/folders?parent_id=%1"_s.arg(id(folder)), _ana.token);
        // The listing holds just this file and the root just this folder, so index 0 is theirs.
        QCOMPARE(listing.data()[u"files"_s][0][u"name"_s].toString(), fileName);
        QCOMPARE(_http->get(u"/api/v1/folders"_s, _ana.token)
                     .data()[u"folders"_s][0][u"name"_s]
                     .toString(),
                 folderName);
    }

    // A redirect fault answers with its status, a Location header and an HTML page, and
    // does not perform the operation.
    void faultRedirect() {
        Fault fault;
        fault.status = 302;
        // The location holds "&" and "<>" so the test can check they are sent as they are in the
        // header and escaped in the page.
        fault.location = "http://127.0.0.1:9/entrar?volver=1&x=<y>";
        _server->injectFault("POST", u"/api/v1/folders"_s, fault);
        const QByteArray body = R"({"name":"Nueva","parent_id":null})";
        // Sent as raw bytes so the exact status line and headers can be checked. "Connection:
        // close" lets `rawRequest` stop once the server closes.
        const auto exchange = rawRequest(
            _server->httpPort(),
            "POST /api/v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                _ana.token.toUtf8() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        const QByteArray& got = exchange.received;
        QVERIFY2(got.startsWith("HTTP/1.1 302 Found\r\n"), got.constData());
        // The head is lowercased so header names match whatever case the server used.
        const QByteArray head = got.left(got.indexOf("\r\n\r\n")).toLower();
        QVERIFY(head.contains("\r\nlocation: http://127.0.0.1:9/entrar?volver=1&x=<y>"));
        QVERIFY(head.contains("\r\ncontent-type: text/html"));
        const QByteArray page = got.mid(got.indexOf("\r\n\r\n") + 4);
        QVERIFY(page.startsWith("<html>"));
        // In the page's link the same address is HTML-escaped: "&amp;", "&lt;" and "&gt;".
        QVERIFY(page.contains("href=\"http://127.0.0.1:9/entrar?volver=1&amp;x=&lt;y&gt;\""));
        // The faulted request created nothing.
        QVERIFY(_server->folders().isEmpty());
        // One request only: the next is served.
        QCOMPARE(_http
                     ->post(u"/api/v1/folders"_s, _ana.token,
                            {{u"name"_s, u"Nueva"_s}, {u"parent_id"_s, QJsonValue()}})
                     .status,
                 201);
    }

    // A drip fault serves the real reply with its full length announced, and sends the
    // body a few bytes at a time.
    void faultDripsTheBody() {
        // 40 bytes, which the drip sends as 10 slices of 4 bytes, 15 ms apart.
        const QByteArray content = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
        const auto file = _server->createFile(_ana.id, std::nullopt, u"lento.txt"_s, content);
        Fault fault;
        fault.dripMs = 15;
        fault.dripBytes = 4;
        _server->injectFault("GET", u"/api/v1/sync/download/*"_s, fault);

        QTcpSocket socket;
        socket.connectToHost(u"127.0.0.1"_s, _server->httpPort());
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET /api/v1/sync/download/" + file[u"uuid"_s].toString().toUtf8() +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                     _ana.token.toUtf8() + "\r\nConnection: close\r\n\r\n");
        QByteArray received;
        int partialSightings = 0; // times the headers were in but the body was not complete
        QVERIFY(waitFor([&] {
            received += socket.readAll();
            const qsizetype end = received.indexOf("\r\n\r\n");
            // Counts a round in which the headers are in but fewer than 40 body bytes have
            // arrived.
            if (end >= 0 && received.size() - end - 4 < content.size())
                ++partialSightings;
            return socket.state() == QAbstractSocket::UnconnectedState;
        }));
        received += socket.readAll();
        QVERIFY2(received.startsWith("HTTP/1.1 200"), received.constData());
        // The full length is announced up front, even though the body arrives slowly.
        QVERIFY(received.toLower().contains("\r\ncontent-length: 40\r\n"));
        QCOMPARE(received.mid(received.indexOf("\r\n\r\n") + 4), content);
        // More than one partial sighting shows the body really came in pieces.
        QVERIFY(partialSightings > 1);
    }

    // corruptContent: the record and the feed keep announcing the first bytes' hash and
    // size while the download serves the new bytes.
    void faultAnnouncedHashDoesNotMatch() {
        const QByteArray original = "contenido original";
        const QByteArray served = "otros bytes";
        const auto file = _server->createFile(_ana.id, std::nullopt, u"c.txt"_s, original);
        const QString uuid = file[u"uuid"_s].toString();
        // SHA-256 of the original bytes in lowercase hex: what the record and the feed must keep
        // announcing.
        const QString announced = QString::fromLatin1(
            QCryptographicHash::hash(original, QCryptographicHash::Sha256).toHex());
        QVERIFY(_server->corruptContent(uuid, served));
        // An unknown uuid is refused and the call returns false.
        QVERIFY(!_server->corruptContent(u"no-existe"_s, served));

        const auto record = _http->get(u"/api/v1/files/%1"_s.arg(id(file)), _ana.token).data();
        QCOMPARE(record[u"hash_sha256"_s].toString(), announced);
        QCOMPARE(record[u"size"_s].toInteger(), original.size());
        const auto feed =
            _http->get(u"/api/v1/sync/changes?since=0"_s, _ana.token).data().toArray();
        // The file's creation is the last event in the feed.
        QCOMPARE(feed.last()[u"metadata"_s][u"hash_sha256"_s].toString(), announced);
        const auto download = _http->get(u"/api/v1/sync/download/"_s + uuid, _ana.token);
        QCOMPARE(download.status, 200);
        QCOMPARE(download.body, served);
        // The download's Content-Length follows the bytes actually served, not the announced size.
        QCOMPARE(download.header("Content-Length"), QByteArray::number(served.size()));
        const auto stored = _server->fileContent(uuid);
        QVERIFY(stored.has_value());
        QCOMPARE(*stored, served);
    }

    // Two people store versions of one file moments apart: both versions are kept, in
    // order, each announced with its author and its own hash.
    void versionsFromTwoUsersBackToBack() {
        const auto file = _server->createFile(_ana.id, std::nullopt, u"v.txt"_s, "v1");
        const QString uuid = file[u"uuid"_s].toString();
        // Only events after this id count, so the feed below holds just the two updates.
        const qint64 since = _server->events().last()[u"id"_s].toInteger();
        // Each update raises the version by one: 2 from `_ana`, then 3 from `_bruno`.
        QCOMPARE(_server->updateFile(_ana.id, uuid, "de Ana")[u"version"_s].toInt(), 2);
        QCOMPARE(_server->updateFile(_bruno.id, uuid, "de Bruno")[u"version"_s].toInt(), 3);
        // The feed is read as `_carla`, to whom the root file is open.
        const auto feed = _http->get(u"/api/v1/sync/changes?since=%1"_s.arg(since), _carla.token)
                              .data()
                              .toArray();
        QCOMPARE(feed.size(), 2);
        const QList<std::pair<qint64, QByteArray>> expected = {{_ana.id, "de Ana"},
                                                               {_bruno.id, "de Bruno"}};
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(feed[i][u"event_type"_s].toString(), u"file_updated"_s);
            QCOMPARE(feed[i][u"user_id"_s].toInteger(), expected[i].first);
            QCOMPARE(feed[i][u"metadata"_s][u"hash_sha256"_s].toString(),
                     QString::fromLatin1(
                         QCryptographicHash::hash(expected[i].second, QCryptographicHash::Sha256)
                             .toHex()));
        }
        // The download gives the latest version.
        QCOMPARE(_http->get(u"/api/v1/sync/download/"_s + uuid, _carla.token).body,
                 QByteArray("de Bruno"));
    }
};

// Runs with a `QCoreApplication` only.
QTEST_GUILESS_MAIN(TestDevServerAccess)
#include "test_devserver_access.moc"
