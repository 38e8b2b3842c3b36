/*
 * Runs a self-contained test server and exposes test helpers for driving and inspecting it.
 * start() picks a data folder (a kept temporary one when none is given), loads the JSON seed and
 * the TLS setup, opens the backend, seeds it only once per data folder and issues a token for each
 * seeded user. It then starts the realtime WebSocket server, routes backend broadcasts to it,
 * builds the REST API and finally the HTTP frontend. stop() tears these down in reverse order. The
 * helpers call the backend directly as a given user, and the WireState shared with the frontend
 * holds recorded requests, injected faults and held replies.
 */
#include <devserver/dev_server.h>

#include "backend.h"
#include "http_server.h"
#include "realtime_server.h"
#include "rest_api.h"
#include "tls_identity.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

// State behind DevServer. The running parts are rebuilt on each start(), while options, the
// temporary folder, wire state and lock TTL outlive stop() and are reused on the next start.
class DevServerPrivate {
public:
    ServerOptions options;
    // Created on the first start without a data folder and then kept, so a later start reuses the
    // same temporary folder and finds its data already seeded.
    std::unique_ptr<QTemporaryDir> tempDir;
    QString dataDir;
    QString appKey;
    QString appSecret;
    // Kept here so a TTL set while stopped is applied when start() creates the backend.
    int lockTtlSeconds = 120;
    // Shared by pointer with HttpFrontend. It lives as long as DevServer, so recorded requests and
    // faults survive restarts.
    WireState wire;
    std::unique_ptr<Backend> backend;
    std::unique_ptr<RealtimeServer> realtime;
    std::unique_ptr<RestApi> rest;
    std::unique_ptr<HttpFrontend> http;
    // Seeded users in seed order, followed by users added through createUser(). ana() and bruno()
    // read positions 0 and 1.
    QList<Account> accounts;
    // Empty when the tls option is off. It also decides between http/https and ws/wss in the URLs
    // handed out.
    std::optional<QSslConfiguration> tls;
    QString certificateFile;

    // The TLS configuration the options ask for (none without tls); false on an error.
    bool loadTls(QString* error);

    bool loadSeed(QJsonObject* seed, QString* error) const;
    void applySeed(const QJsonObject& seed);
    void seedFolder(const User& actor, const QJsonObject& folder, OptionalId parent);
    // The folder's "access" list: {"user": e-mail or "group": name, "permissions": [...]}.
    void seedAccess(const User& actor, qint64 folderId, const QJsonArray& entries);
    // Options, else the seed's "app" member, else the data folder's own random value.
    QString realtimeValue(const QString& option, const QJsonObject& seed, const QString& key);
    void seedFiles(const User& actor, const QJsonArray& files, OptionalId folder);
};

// Reads options.seedFile, or the built-in resource seed when no file is set. Fails with a message
// when the file cannot be opened or its top level is not a JSON object.
bool DevServerPrivate::loadSeed(QJsonObject* seed, QString* error) const {
    const QString path =
        options.seedFile.isEmpty() ? u":/devserver/seed/test.json"_s : options.seedFile;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        if (error)
            *error = u"No se puede leer la semilla %1: %2"_s.arg(path, in.errorString());
        return false;
    }
    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(in.readAll(), &parseError);
    // A syntax error and a valid document whose top level is an array both end here.
    if (!doc.isObject()) {
        if (error)
            *error =
                u"La semilla %1 no es un objeto JSON: %2"_s.arg(path, parseError.errorString());
        return false;
    }
    *seed = doc.object();
    return true;
}

// Each entry's "content" is read as text and stored as UTF-8 bytes. A missing name or content
// becomes an empty string, and a nullopt folder puts the files at the top level.
void DevServerPrivate::seedFiles(const User& actor, const QJsonArray& files, OptionalId folder) {
    for (const auto& f : files) {
        const auto o = f.toObject();
        backend->createFile(actor, folder, o.value(u"name"_s).toString(),
                            o.value(u"content"_s).toString().toUtf8());
    }
}

// Depth-first: the folder is created first because its new id is needed for its access list, its
// subfolders and its files.
void DevServerPrivate::seedFolder(const User& actor, const QJsonObject& folder, OptionalId parent) {
    const auto record = backend->createFolder(actor, folder.value(u"name"_s).toString(), parent);
    const qint64 id = record.value(u"id"_s).toInteger();
    seedAccess(actor, id, folder.value(u"access"_s).toArray());
    for (const auto& child : folder.value(u"folders"_s).toArray())
        seedFolder(actor, child.toObject(), id);
    seedFiles(actor, folder.value(u"files"_s).toArray(), id);
}

// An entry with a "group" member is treated as a group even if it also names a user. Otherwise the
// user is looked up by e-mail.
void DevServerPrivate::seedAccess(const User& actor, qint64 folderId, const QJsonArray& entries) {
    for (const auto& e : entries) {
        const auto o = e.toObject();
        const bool group = o.contains(u"group"_s);
        // Stays -1 when the e-mail matches no user, and is then passed on as is.
        qint64 subject = -1;
        if (group) {
            subject = backend->groupId(o.value(u"group"_s).toString());
        } else if (const auto user = backend->userByEmail(o.value(u"user"_s).toString())) {
            subject = user->id;
        }
        bool created = false;
        backend->grantAcl(actor, folderId,
                          QJsonObject{{u"subject_type"_s, group ? u"group"_s : u"user"_s},
                                      {u"subject_id"_s, subject},
                                      {u"permissions"_s, o.value(u"permissions"_s)}},
                          &created);
    }
}

QString DevServerPrivate::realtimeValue(const QString& option, const QJsonObject& seed,
                                        const QString& key) {
    if (!option.isEmpty())
        return option;
    const QString seeded = seed.value(u"app"_s).toObject().value(key).toString();
    // The stored name is prefixed with the key, for example "realtime_app_secret" for the secret,
    // so the key and the secret get separate random values.
    return seeded.isEmpty() ? backend->keptRandom(u"realtime_app_"_s + key, 32) : seeded;
}

// The company name defaults to "Ondrel" when the seed has none. Groups are created after all users
// so their members can be found by e-mail, and unknown member e-mails are skipped.
void DevServerPrivate::applySeed(const QJsonObject& seed) {
    const qint64 company = backend->createCompany(seed.value(u"company"_s).toString(u"Ondrel"_s));
    QList<User> users;
    for (const auto& u : seed.value(u"users"_s).toArray()) {
        const auto o = u.toObject();
        users.append(backend->createUser(company, o.value(u"name"_s).toString(),
                                         o.value(u"email"_s).toString(),
                                         o.value(u"password"_s).toString()));
        if (o.value(u"admin"_s).toBool())
            backend->setAdmin(users.last().id, true);
    }
    for (const auto& g : seed.value(u"groups"_s).toArray()) {
        const auto o = g.toObject();
        QList<qint64> members;
        for (const auto& m : o.value(u"members"_s).toArray())
            if (const auto user = backend->userByEmail(m.toString()))
                members.append(user->id);
        backend->createGroup(company, o.value(u"name"_s).toString(), members);
    }
    // The first seeded user creates every seeded folder and file, so without users neither folders
    // nor files are seeded.
    if (users.isEmpty())
        return;
    for (const auto& f : seed.value(u"folders"_s).toArray())
        seedFolder(users.first(), f.toObject(), std::nullopt);
    seedFiles(users.first(), seed.value(u"files"_s).toArray(), std::nullopt);
}

// Cleared first so that a start without TLS does not keep a configuration from an earlier start.
// With neither file set, a self-signed identity is made in the data folder, which is why dataDir
// must already be chosen. With both set, they are used. With only one set, start fails.
bool DevServerPrivate::loadTls(QString* error) {
    tls.reset();
    certificateFile.clear();
    if (!options.tls)
        return true;
    std::optional<TlsFiles> files;
    if (options.tlsCertFile.isEmpty() && options.tlsKeyFile.isEmpty()) {
        files = selfSignedIdentity(dataDir, error);
    } else if (options.tlsCertFile.isEmpty() || options.tlsKeyFile.isEmpty()) {
        if (error)
            *error = u"El certificado TLS necesita también su clave (y la clave su certificado)"_s;
        return false;
    } else {
        files = TlsFiles{options.tlsCertFile, options.tlsKeyFile};
    }
    // Empty only when selfSignedIdentity() failed, and that call's error text is passed on.
    if (!files)
        return false;
    tls = serverTlsConfiguration(*files, error);
    // Set only on success, so certificateFile() is empty whenever TLS is off or failed.
    if (tls)
        certificateFile = files->certificate;
    return tls.has_value();
}

DevServer::DevServer(ServerOptions options, QObject* parent)
    : QObject(parent), d(new DevServerPrivate) {
    d->options = std::move(options);
    d->wire.record = d->options.recordRequests;
    // Fires each time the frontend parks a request because of a hold fault.
    d->wire.onHeld = [this] { Q_EMIT requestHeld(); };
    d->lockTtlSeconds = d->options.lockTtlSeconds;
}

DevServer::~DevServer() {
    stop();
}

// Returns true at once while running. Otherwise the order matters: data folder, then seed and TLS
// (the self-signed identity lives in the data folder), then backend, realtime, REST and HTTP.
bool DevServer::start(QString* error) {
    if (isRunning())
        return true;
    if (d->options.dataDir.isEmpty()) {
        if (!d->tempDir) {
            d->tempDir = std::make_unique<QTemporaryDir>();
            if (!d->tempDir->isValid()) {
                if (error)
                    *error = d->tempDir->errorString();
                return false;
            }
        }
        d->dataDir = d->tempDir->path();
    } else {
        d->dataDir = d->options.dataDir;
    }

    QJsonObject seed;
    if (!d->loadSeed(&seed, error) || !d->loadTls(error))
        return false;

    // The second argument tells the backend whether the data folder came from the options rather
    // than from the temporary folder.
    d->backend = std::make_unique<Backend>(d->dataDir, !d->options.dataDir.isEmpty(),
                                           d->options.passwordIterations);
    // A backend that fails to open is dropped, so the accessors keep treating the server as
    // stopped.
    if (!d->backend->open(error)) {
        d->backend.reset();
        return false;
    }
    d->backend->setLockTtlSeconds(d->lockTtlSeconds);
    // An ApiError raised while resolving the app values or seeding aborts the start and drops the
    // backend.
    try {
        d->appKey = d->realtimeValue(d->options.appKey, seed, u"key"_s);
        d->appSecret = d->realtimeValue(d->options.appSecret, seed, u"secret"_s);
        // Seeding runs inside one transaction and only on an unseeded backend, so a persistent
        // data folder keeps what earlier runs changed.
        if (!d->backend->isSeeded())
            d->backend->inTransaction([&] { d->applySeed(seed); });
        // Rebuilt from the seed on every start. Each seed user found by e-mail gets the password
        // from the seed and a newly issued token. Users added through createUser() in an earlier
        // run are not listed again.
        d->accounts.clear();
        for (const auto& u : seed.value(u"users"_s).toArray()) {
            const auto o = u.toObject();
            if (const auto user = d->backend->userByEmail(o.value(u"email"_s).toString()))
                d->accounts.append(
                    Account{user->id, user->name, user->email, o.value(u"password"_s).toString(),
                            d->backend->issueToken(user->id, u"ondrel-devserver"_s)});
        }
    } catch (const ApiError& e) {
        if (error)
            *error = u"No se pudo aplicar la semilla: %1"_s.arg(e.message);
        d->backend.reset();
        return false;
    }

    RealtimeSettings rt;
    rt.appKey = d->appKey.toLatin1();
    rt.appSecret = d->appSecret.toUtf8();
    rt.activityTimeoutSeconds = d->options.activityTimeoutSeconds;
    // A non-positive idlePingMs falls back to the activity timeout. For example, 0 with
    // activityTimeoutSeconds 120 gives 120000 ms.
    rt.idlePingMs = d->options.idlePingMs > 0 ? d->options.idlePingMs
                                              : d->options.activityTimeoutSeconds * 1000;
    rt.pongTimeoutMs = d->options.pongTimeoutMs;
    rt.tls = d->tls;
    d->realtime = std::make_unique<RealtimeServer>(rt);
    const QHostAddress address(d->options.host);
    // The realtime server listens before REST is built, so wsPort() already returns its bound
    // port. On failure, stop() drops the backend and the realtime server.
    if (!d->realtime->listen(address, d->options.wsPort, error)) {
        stop();
        return false;
    }
    // Every backend broadcast is forwarded to the realtime server's subscribers on that channel.
    d->backend->broadcast = [r = d->realtime.get()](const QString& channel, const QString& event,
                                                    const QJsonObject& data) {
        r->broadcast(channel, event, data);
    };
    // The callbacks run when called, so they always report the current WebSocket port, app key and
    // scheme.
    d->rest = std::make_unique<RestApi>(
        d->backend.get(),
        [this] {
            return RealtimeInfo{d->options.host, wsPort(), d->appKey, d->tls ? u"wss"_s : u"ws"_s};
        },
        [this] { return d->appSecret.toUtf8(); });
    d->http = std::make_unique<HttpFrontend>(
        &d->wire, [rest = d->rest.get()](const HttpRequest& request, ReplyFn reply) {
            rest->handle(request, std::move(reply));
        });
    // HTTP listens last, and a set frontend is what isRunning() checks, so the server counts as
    // running only once every part is up.
    if (!d->http->listenOn(address, d->options.port, d->tls, error)) {
        stop();
        return false;
    }
    // Set after listening because a requested port of 0 is only resolved to a real one by the
    // listener.
    d->backend->setPublicBaseUrl(baseUrl());
    return true;
}

// Waits for the REST API's background work first. It then drops held replies so none run later,
// and removes the HTTP frontend before what it calls. A part that was never built is skipped, so
// this also serves failed starts and the destructor.
void DevServer::stop() {
    if (d->rest)
        d->rest->waitForBackgroundWork();
    d->wire.held.clear();
    d->http.reset();
    d->rest.reset();
    d->realtime.reset();
    d->backend.reset();
}

bool DevServer::isRunning() const {
    return d->http != nullptr;
}

QString DevServer::baseUrl() const {
    return u"%1://%2:%3"_s.arg(d->tls ? u"https"_s : u"http"_s, d->options.host).arg(httpPort());
}

QString DevServer::realtimeUrl() const {
    return u"%1://%2:%3/app/%4"_s.arg(d->tls ? u"wss"_s : u"ws"_s, d->options.host)
        .arg(wsPort())
        .arg(d->appKey);
}

QByteArray DevServer::certificatePem() const {
    if (!d->tls || d->tls->localCertificate().isNull())
        return {};
    return d->tls->localCertificate().toPem();
}

QString DevServer::certificateFile() const {
    return d->certificateFile;
}

quint16 DevServer::httpPort() const {
    return d->http ? d->http->port() : 0;
}

quint16 DevServer::wsPort() const {
    return d->realtime ? d->realtime->port() : 0;
}

QString DevServer::appKey() const {
    return d->appKey;
}

QString DevServer::appSecret() const {
    return d->appSecret;
}

QString DevServer::dataDir() const {
    return d->dataDir;
}

// QList::value returns a default Account when fewer seed users exist.
Account DevServer::ana() const {
    return d->accounts.value(0);
}

Account DevServer::bruno() const {
    return d->accounts.value(1);
}

QList<Account> DevServer::accounts() const {
    return d->accounts;
}

namespace {
// Runs f and turns an ApiError into a warning carrying its status and message. It then returns a
// value-initialised result: an empty object, 0, or nothing for void.
template <typename F> auto guarded(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const ApiError& e) {
        qWarning("ondrel-devserver: %s refused (%d): %s", what, e.status,
                 qUtf8Printable(e.message));
        return decltype(f())();
    }
}
} // namespace

// Resolves a user id inside a guarded lambda. It throws 503 when stopped and 404 for an unknown
// id, and guarded() turns both into warnings and a default result.
#define ACTOR(id)                                                                                  \
    [&] {                                                                                          \
        if (!d->backend)                                                                           \
            throw ApiError{503, u"El servidor no está en marcha"_s};                               \
        const auto user = d->backend->userById(id);                                                \
        if (!user)                                                                                 \
            throw ApiError{404, u"Usuario desconocido"_s};                                         \
        return *user;                                                                              \
    }()

// Adds the user to the first company and appends it to accounts(). With two seeded users, the new
// account is at position 2.
Account DevServer::createUser(const QString& name, const QString& email, const QString& password) {
    return guarded("createUser", [&] {
        if (!d->backend)
            throw ApiError{503, u"El servidor no está en marcha"_s};
        const User user =
            d->backend->createUser(d->backend->firstCompanyId(), name, email, password);
        Account account{user.id, name, email, password,
                        d->backend->issueToken(user.id, u"ondrel-devserver"_s)};
        d->accounts.append(account);
        return account;
    });
}

qint64 DevServer::createGroup(const QString& name, const QList<qint64>& memberIds) {
    return guarded("createGroup", [&] {
        if (!d->backend)
            throw ApiError{503, u"El servidor no está en marcha"_s};
        return d->backend->createGroup(d->backend->firstCompanyId(), name, memberIds);
    });
}

// Returns -1 while stopped.
qint64 DevServer::groupId(const QString& name) const {
    return d->backend ? d->backend->groupId(name) : -1;
}

// Does nothing while stopped.
void DevServer::setCompanyAdmin(qint64 userId, bool admin) {
    if (d->backend)
        d->backend->setAdmin(userId, admin);
}

QJsonObject DevServer::createFolder(qint64 actor, const QString& name,
                                    std::optional<qint64> parentId) {
    return guarded("createFolder",
                   [&] { return d->backend->createFolder(ACTOR(actor), name, parentId); });
}

QJsonObject DevServer::createFile(qint64 actor, std::optional<qint64> folderId, const QString& name,
                                  const QByteArray& content) {
    return guarded("createFile",
                   [&] { return d->backend->createFile(ACTOR(actor), folderId, name, content); });
}

QJsonObject DevServer::updateFile(qint64 actor, const QString& uuid, const QByteArray& content) {
    return guarded("updateFile",
                   [&] { return d->backend->replaceFileContent(ACTOR(actor), uuid, content); });
}

// The uuid is resolved to a file id as the acting user. The nullopt folder argument leaves the
// file's location as it is.
void DevServer::renameFile(qint64 actor, const QString& uuid, const QString& name) {
    guarded("renameFile", [&] {
        const User user = ACTOR(actor);
        d->backend->updateFile(user, d->backend->fileIdByUuid(user, uuid), name, std::nullopt);
    });
}

void DevServer::moveFile(qint64 actor, const QString& uuid, std::optional<qint64> folderId) {
    guarded("moveFile", [&] {
        const User user = ACTOR(actor);
        // The nullopt name argument leaves the name unchanged, and only the folder is passed on.
        d->backend->updateFile(user, d->backend->fileIdByUuid(user, uuid), std::nullopt,
                               OptionalId(folderId));
    });
}

void DevServer::renameFolder(qint64 actor, qint64 id, const QString& name) {
    guarded("renameFolder",
            [&] { d->backend->updateFolder(ACTOR(actor), id, name, std::nullopt); });
}

void DevServer::moveFolder(qint64 actor, qint64 id, std::optional<qint64> parentId) {
    guarded("moveFolder", [&] {
        d->backend->updateFolder(ACTOR(actor), id, std::nullopt, OptionalId(parentId));
    });
}

void DevServer::deleteFile(qint64 actor, const QString& uuid) {
    guarded("deleteFile", [&] { d->backend->deleteFileByUuid(ACTOR(actor), uuid); });
}

void DevServer::deleteFolder(qint64 actor, qint64 id) {
    guarded("deleteFolder", [&] { d->backend->deleteFolder(ACTOR(actor), id); });
}

// The flag reporting whether a new entry was created is discarded, and only the backend's record
// is returned.
QJsonObject DevServer::grantAccess(qint64 actor, qint64 folderId, const QString& subjectType,
                                   qint64 subjectId, const QStringList& codes) {
    return guarded("grantAccess", [&] {
        bool created = false;
        return d->backend->grantAcl(
            ACTOR(actor), folderId,
            QJsonObject{{u"subject_type"_s, subjectType},
                        {u"subject_id"_s, subjectId},
                        {u"permissions"_s, QJsonArray::fromStringList(codes)}},
            &created);
    });
}

// Not run through guarded() so that a 409 refusal returns false without a warning. Any other
// refusal, a stopped server or an unknown user also returns false.
bool DevServer::acquireLock(qint64 actor, qint64 fileId) {
    try {
        if (!d->backend)
            return false;
        const auto user = d->backend->userById(actor);
        if (!user)
            return false;
        d->backend->acquireLock(*user, fileId);
        return true;
    } catch (const ApiError& e) {
        if (e.status != 409)
            qWarning("ondrel-devserver: acquireLock refused (%d): %s", e.status,
                     qUtf8Printable(e.message));
        return false;
    }
}

void DevServer::releaseLock(qint64 actor, qint64 fileId) {
    guarded("releaseLock", [&] { d->backend->releaseLock(ACTOR(actor), fileId); });
}

void DevServer::expireLocks() {
    if (d->backend)
        d->backend->expireAllLocks();
}

// Stored for the next start and applied right away when running.
void DevServer::setLockTtlSeconds(int seconds) {
    d->lockTtlSeconds = seconds;
    if (d->backend)
        d->backend->setLockTtlSeconds(seconds);
}

// These views return empty results while stopped.
QJsonArray DevServer::folders() const {
    return d->backend ? d->backend->allFolders() : QJsonArray();
}

QJsonArray DevServer::files() const {
    return d->backend ? d->backend->allFiles() : QJsonArray();
}

QJsonArray DevServer::events() const {
    return d->backend ? d->backend->allEvents() : QJsonArray();
}

QJsonArray DevServer::locks() const {
    return d->backend ? d->backend->allLocks() : QJsonArray();
}

std::optional<QByteArray> DevServer::fileContent(const QString& uuid) const {
    return d->backend ? d->backend->fileContent(uuid) : std::nullopt;
}

bool DevServer::corruptContent(const QString& uuid, const QByteArray& bytes) {
    return d->backend && d->backend->overwriteContent(uuid, bytes);
}

std::optional<QJsonObject> DevServer::fileByPath(const QString& relPath) const {
    return d->backend ? d->backend->fileByPath(relPath) : std::nullopt;
}

std::optional<QJsonObject> DevServer::folderByPath(const QString& relPath) const {
    return d->backend ? d->backend->folderByPath(relPath) : std::nullopt;
}

QList<RecordedRequest> DevServer::requests() const {
    return d->wire.requests;
}

// "*" matches any method. Otherwise the method must match exactly, and the path must start with
// the prefix. For example, ("PUT", "/api/files") keeps every recorded PUT under that path.
QList<RecordedRequest> DevServer::requests(const QByteArray& method,
                                           const QString& pathPrefix) const {
    QList<RecordedRequest> out;
    for (const auto& r : d->wire.requests)
        if ((method == "*" || r.method == method) && r.path.startsWith(pathPrefix))
            out.append(r);
    return out;
}

void DevServer::clearRequests() {
    d->wire.requests.clear();
}

// Entries with times 0 are ignored. Positive counts are consumed by WireState::takeFault, and
// negative ones match forever.
void DevServer::injectFault(const QByteArray& method, const QString& path, Fault fault) {
    if (fault.times == 0)
        return;
    d->wire.faults.append(WireState::Entry{method, path, std::move(fault)});
}

void DevServer::clearFaults() {
    d->wire.faults.clear();
}

int DevServer::heldCount() const {
    return int(d->wire.held.size());
}

// The list is swapped out first, so requests held while these run wait for the next release. For
// example, three held replies with apartMs 100 are served at 0, 100 and 200 ms. With apartMs 0,
// all are served at once.
void DevServer::releaseHeld(int apartMs) {
    const auto held = std::exchange(d->wire.held, {});
    int after = 0;
    for (const auto& serve : held) {
        if (after == 0)
            serve();
        else
            QTimer::singleShot(after, this, serve);
        after += apartMs;
    }
}

void DevServer::closeAllWebSockets(int code) {
    if (d->realtime)
        d->realtime->closeAll(code);
}

int DevServer::webSocketCount() const {
    return d->realtime ? d->realtime->connectionCount() : 0;
}

} // namespace ondrel::devserver
