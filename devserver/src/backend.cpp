/*
 * Keeps the reference server's state: an SQLite database in the data folder, each file version's
 * content under blobs/, and partly received uploads under uploads/. Operations made for a user
 * look up rows only within the user's company, check permissions through the AccessRules that
 * accessOf() builds, then write their rows and append a change event inside one Transaction; every
 * refusal or failure is thrown as an ApiError carrying an HTTP status. open() must succeed before
 * any other call, since every query uses the connection it registers. A chunked upload goes
 * initiateUpload, storeChunk for each chunk, beginCompletion, then finishCompletion or
 * abortCompletion. Locks carry a millisecond expiry, and a single-shot timer wakes at the earliest
 * one.
 */
#include "backend.h"

#include "crypto.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QSaveFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cmath>

using namespace Qt::StringLiterals;

namespace ondrel::devserver {

namespace {

// Qt names database connections across the whole process, so each Backend takes the next number;
// the counter is atomic, so two Backends made at the same moment still get different names.
std::atomic<int> g_connectionCounter{0};

// 10 MiB, used when initiateUpload's body gives no chunk_size (or null); 709 caps a requested one
// at 100 MiB.
constexpr qint64 kDefaultChunkSize = 10485760;
constexpr qint64 kMaxChunkSize = 104857600;

QString now() {
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

QString isoFromMs(qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// A null QVariant of type qint64 binds as SQL NULL; queries compare it with "IS ?", so an empty id
// matches rows at the top level.
QVariant idOrNull(OptionalId id) {
    return id ? QVariant(*id) : QVariant(QMetaType::fromType<qint64>());
}

QJsonValue jsonId(const QVariant& v) {
    return v.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(v.toLongLong());
}

QJsonValue jsonId(OptionalId id) {
    return id ? QJsonValue(*id) : QJsonValue(QJsonValue::Null);
}

OptionalId optionalId(const QVariant& v) {
    return v.isNull() ? OptionalId{} : OptionalId{v.toLongLong()};
}

// Database failures surface as 500 replies, thrown like any refusal, so a Transaction on the
// caller's stack rolls the work back when it unwinds.
[[noreturn]] void dbFailure(const QSqlQuery& q) {
    throw ApiError{500, u"Error de base de datos: "_s + q.lastError().text()};
}

// Binds go to the '?' placeholders in the order given; a failed prepare or exec throws instead of
// returning a query.
QSqlQuery run(const QSqlDatabase& db, const QString& sql, const QVariantList& binds = {}) {
    QSqlQuery q(db);
    if (!q.prepare(sql))
        dbFailure(q);
    for (const auto& b : binds)
        q.addBindValue(b);
    if (!q.exec())
        dbFailure(q);
    return q;
}

// A specific type from the client wins; the generic octet-stream, or none, is replaced by a guess
// from the name's extension alone, e.g. "a.pdf" gives "application/pdf", and an unknown extension
// keeps octet-stream.
QString inferMimeType(const QString& name, const QString& given) {
    if (!given.isEmpty() && given != u"application/octet-stream"_s)
        return given;
    static const QMimeDatabase db;
    const auto type = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    return type.isValid() ? type.name() : u"application/octet-stream"_s;
}

// JSON numbers are doubles, so only whole values within ±2^53, where every integer is exact, are
// accepted: 3 passes, while 3.5, the string "3" and 1e20 are refused.
std::optional<qint64> jsonInteger(const QJsonValue& v) {
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (std::floor(d) != d || std::fabs(d) > 9007199254740992.0)
        return std::nullopt;
    return qint64(d);
}

// Adds a column that a data folder made by an earlier version lacks.
void addColumnIfMissing(const QSqlDatabase& db, const QString& table, const QString& column,
                        const QString& declaration) {
    auto q = run(db, u"PRAGMA table_info(%1)"_s.arg(table));
    while (q.next())
        if (q.value(1).toString() == column)
            return;
    // The table, column and declaration are spliced into the SQL text rather than bound, as SQLite
    // cannot bind identifiers; only constants from open() reach here.
    run(db, u"ALTER TABLE %1 ADD COLUMN %2 %3"_s.arg(table, column, declaration));
}

QString compactJson(const QJsonArray& a) {
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

} // namespace

// One database transaction; nested ones join the outermost, which alone commits.
class Backend::Transaction {
public:
    // _txDepth counts the Transaction objects alive on the stack; only the first one begins a real
    // database transaction.
    explicit Transaction(Backend& backend) : _backend(backend) {
        if (_backend._txDepth++ == 0)
            QSqlDatabase::database(_backend._connection, false).transaction();
    }
    // Only the outermost object rolls back, and only if it was not committed; an inner one
    // destroyed without commit() leaves the outcome to the outermost one.
    ~Transaction() {
        if (--_backend._txDepth == 0 && !_done)
            QSqlDatabase::database(_backend._connection, false).rollback();
    }
    // Depth 1 means this is the outermost object; an inner commit() only marks itself done, and
    // the work stays uncommitted until the outer one commits.
    void commit() {
        _done = true;
        if (_backend._txDepth == 1)
            QSqlDatabase::database(_backend._connection, false).commit();
    }

private:
    Backend& _backend;
    bool _done = false;
};

struct Backend::FolderRow {
    qint64 id = 0;
    qint64 companyId = 0;
    OptionalId parentId;
    QString name;
    QString createdAt;
    QString updatedAt;
};

struct Backend::FileRow {
    qint64 id = 0;
    QString uuid;
    qint64 companyId = 0;
    OptionalId folderId;
    QString name;
    qint64 size = 0;
    QString mimeType;
    QString hash;
    int version = 1;
    QString blob;
    QString createdAt;
    QString updatedAt;
};

// The column order here fixes the value indexes that readFolder() and readFile() use.
static const char kFolderColumns[] = "id, company_id, parent_id, name, created_at, updated_at";
static const char kFileColumns[] = "id, uuid, company_id, folder_id, name, size, mime_type, "
                                   "hash_sha256, version, blob, created_at, updated_at";

static Backend::FolderRow readFolder(const QSqlQuery& q);
static Backend::FileRow readFile(const QSqlQuery& q);

Backend::FolderRow readFolder(const QSqlQuery& q) {
    Backend::FolderRow r;
    r.id = q.value(0).toLongLong();
    r.companyId = q.value(1).toLongLong();
    r.parentId = optionalId(q.value(2));
    r.name = q.value(3).toString();
    r.createdAt = q.value(4).toString();
    r.updatedAt = q.value(5).toString();
    return r;
}

Backend::FileRow readFile(const QSqlQuery& q) {
    Backend::FileRow r;
    r.id = q.value(0).toLongLong();
    r.uuid = q.value(1).toString();
    r.companyId = q.value(2).toLongLong();
    r.folderId = optionalId(q.value(3));
    r.name = q.value(4).toString();
    r.size = q.value(5).toLongLong();
    r.mimeType = q.value(6).toString();
    r.hash = q.value(7).toString();
    r.version = q.value(8).toInt();
    r.blob = q.value(9).toString();
    r.createdAt = q.value(10).toString();
    r.updatedAt = q.value(11).toString();
    return r;
}

// The lock timer fires once and is re-armed by scheduleLockTimer() after each expiry, so it always
// targets the earliest expiry in the store.
Backend::Backend(QString dataDir, bool durable, int passwordIterations, QObject* parent)
    : QObject(parent), _dataDir(std::move(dataDir)), _durable(durable),
      _connection(u"ondrel-devserver-%1"_s.arg(++g_connectionCounter)),
      _passwordIterations(passwordIterations) {
    _lockTimer.setSingleShot(true);
    connect(&_lockTimer, &QTimer::timeout, this, [this] {
        expireDueLocks();
        scheduleLockTimer();
    });
}

Backend::~Backend() {
    close();
}

// blobs/ and uploads/ are created first, since writeBlob() and storeChunk() assume they exist.
bool Backend::open(QString* error) {
    QDir dir(_dataDir);
    if (!dir.mkpath(u"blobs"_s) || !dir.mkpath(u"uploads"_s)) {
        if (error)
            *error = u"No se puede crear la carpeta de datos %1"_s.arg(_dataDir);
        return false;
    }
    // The connection stays registered under _connection until close() removes it; DB() finds it by
    // that name.
    auto db = QSqlDatabase::addDatabase(u"QSQLITE"_s, _connection);
    db.setDatabaseName(dir.filePath(u"ondrel.sqlite"_s));
    if (!db.open()) {
        if (error)
            *error = db.lastError().text();
        return false;
    }
    static const char* const schema[] = {
        "PRAGMA journal_mode=WAL",
        "PRAGMA synchronous=NORMAL",
        "CREATE TABLE IF NOT EXISTS companies(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT "
        "NULL)",
        "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY AUTOINCREMENT, company_id INTEGER "
        "NOT NULL,"
        " name TEXT NOT NULL, email TEXT NOT NULL UNIQUE COLLATE NOCASE, password_salt TEXT NOT "
        "NULL,"
        " password_hash TEXT NOT NULL, password_iterations INTEGER NOT NULL, created_at TEXT,"
        " is_admin INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE IF NOT EXISTS user_groups(id INTEGER PRIMARY KEY AUTOINCREMENT, company_id "
        "INTEGER NOT NULL,"
        " name TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS group_members(group_id INTEGER NOT NULL, user_id INTEGER NOT "
        "NULL,"
        " PRIMARY KEY(group_id, user_id))",
        "CREATE TABLE IF NOT EXISTS tokens(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER "
        "NOT NULL,"
        " token_hash TEXT NOT NULL UNIQUE, device_name TEXT, created_at TEXT)",
        "CREATE TABLE IF NOT EXISTS folders(id INTEGER PRIMARY KEY AUTOINCREMENT, company_id "
        "INTEGER NOT NULL,"
        " parent_id INTEGER, name TEXT NOT NULL, created_by INTEGER, created_at TEXT, updated_at "
        "TEXT)",
        "CREATE INDEX IF NOT EXISTS folders_parent ON folders(company_id, parent_id)",
        "CREATE TABLE IF NOT EXISTS files(id INTEGER PRIMARY KEY AUTOINCREMENT, uuid TEXT NOT NULL "
        "UNIQUE,"
        " company_id INTEGER NOT NULL, folder_id INTEGER, name TEXT NOT NULL, size INTEGER NOT "
        "NULL,"
        " mime_type TEXT, hash_sha256 TEXT, version INTEGER NOT NULL, blob TEXT NOT NULL, "
        "created_by INTEGER,"
        " created_at TEXT, updated_at TEXT)",
        "CREATE INDEX IF NOT EXISTS files_folder ON files(company_id, folder_id)",
        "CREATE TABLE IF NOT EXISTS file_versions(id INTEGER PRIMARY KEY AUTOINCREMENT, file_id "
        "INTEGER NOT NULL,"
        " version INTEGER NOT NULL, size INTEGER NOT NULL, hash_sha256 TEXT, blob TEXT NOT NULL,"
        " created_by INTEGER, created_at TEXT)",
        "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT, company_id "
        "INTEGER NOT NULL,"
        " user_id INTEGER, event_type TEXT NOT NULL, resource_type TEXT NOT NULL, resource_id "
        "INTEGER,"
        " metadata TEXT NOT NULL, created_at TEXT, audience TEXT)",
        "CREATE INDEX IF NOT EXISTS events_company ON events(company_id, id)",
        "CREATE TABLE IF NOT EXISTS devices(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER "
        "NOT NULL,"
        " device_uuid TEXT NOT NULL, name TEXT, platform TEXT, version TEXT, created_at TEXT,"
        " last_seen_at TEXT, UNIQUE(user_id, device_uuid))",
        "CREATE TABLE IF NOT EXISTS uploads(uuid TEXT PRIMARY KEY, user_id INTEGER NOT NULL,"
        " company_id INTEGER NOT NULL, name TEXT NOT NULL, size INTEGER NOT NULL, mime_type TEXT,"
        " chunk_size INTEGER NOT NULL, total_chunks INTEGER NOT NULL, folder_id INTEGER, file_uuid "
        "TEXT,"
        " state TEXT NOT NULL, created_at TEXT)",
        "CREATE TABLE IF NOT EXISTS upload_chunks(upload_uuid TEXT NOT NULL, idx INTEGER NOT NULL,"
        " size INTEGER NOT NULL, PRIMARY KEY(upload_uuid, idx))",
        "CREATE TABLE IF NOT EXISTS locks(file_id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL,"
        " acquired_at TEXT, expires_at_ms INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS acl_entries(id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " company_id INTEGER NOT NULL, folder_id INTEGER NOT NULL, subject_type TEXT NOT NULL,"
        " subject_id INTEGER NOT NULL, permissions TEXT NOT NULL, granted_by INTEGER, created_at "
        "TEXT,"
        " updated_at TEXT, UNIQUE(folder_id, subject_type, subject_id))",
        "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT NOT NULL)",
        "CREATE TABLE IF NOT EXISTS share_links(id INTEGER PRIMARY KEY AUTOINCREMENT, company_id "
        "INTEGER NOT NULL,"
        " resource_type TEXT NOT NULL, resource_id INTEGER NOT NULL, token TEXT NOT NULL UNIQUE,"
        " allow_download INTEGER NOT NULL, created_by INTEGER, created_at TEXT)",
        // An upload whose completion was cut off by a stop can be completed again.
        "UPDATE uploads SET state = 'open' WHERE state = 'completing'",
    };
    try {
        // journal_mode cannot change inside a transaction; the tables go in one.
        run(db, QString::fromLatin1(schema[0]));
        // A private temporary store (tests) needs no durability across a power cut.
        run(db, _durable ? QString::fromLatin1(schema[1]) : u"PRAGMA synchronous=OFF"_s);
        // The tables, the column additions and the reset of cut-off completions commit together or
        // not at all.
        Transaction tx(*this);
        for (std::size_t i = 2; i < std::size(schema); ++i)
            run(db, QString::fromLatin1(schema[i]));
        // Reopening a data folder whose tables lack these columns adds them; each call is a no-op
        // when the column already exists.
        addColumnIfMissing(db, u"users"_s, u"is_admin"_s, u"INTEGER NOT NULL DEFAULT 0"_s);
        addColumnIfMissing(db, u"events"_s, u"audience"_s, u"TEXT"_s);
        tx.commit();
    } catch (const ApiError& e) {
        if (error)
            *error = e.message;
        return false;
    }
    // Locks left from a previous run re-arm the timer; those already due fire at once, as the wait
    // is clamped to 0.
    scheduleLockTimer();
    return true;
}

// After close(), running hashes are gone, so beginCompletion() returns no hash for uploads whose
// chunks arrived before.
void Backend::close() {
    _lockTimer.stop();
    _runningHashes.clear();
    // The handle lives in its own block so that it is destroyed before removeDatabase(), which
    // warns while a connection is still in use.
    if (QSqlDatabase::contains(_connection)) {
        {
            auto db = QSqlDatabase::database(_connection, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(_connection);
    }
}

// The second argument is false, so DB() never opens the connection; it only looks up the one
// opened in open().
#define DB() QSqlDatabase::database(_connection, false)

// Seeded means at least one company exists; firstCompanyId() returns 0 on an empty table.
bool Backend::isSeeded() const {
    return firstCompanyId() != 0;
}

// An exception from work propagates, and the Transaction's destructor rolls the work back.
void Backend::inTransaction(const std::function<void()>& work) {
    Transaction tx(*this);
    work();
    tx.commit();
}

// The first call makes a random value and stores it; every later call, restarts included, returns
// the stored one.
QString Backend::keptRandom(const QString& name, int bytes) {
    auto q = run(DB(), u"SELECT value FROM settings WHERE name = ?"_s, {name});
    if (q.next())
        return q.value(0).toString();
    const QString value = randomHex(bytes);
    run(DB(), u"INSERT INTO settings(name, value) VALUES(?, ?)"_s, {name, value});
    return value;
}

// ---------------------------------------------------------------- accounts

qint64 Backend::createCompany(const QString& name) {
    // The new id comes from lastInsertId() of the INSERT.
    return run(DB(), u"INSERT INTO companies(name) VALUES(?)"_s, {name})
        .lastInsertId()
        .toLongLong();
}

// The lowest id is the first company; the path lookups further down work only within it.
qint64 Backend::firstCompanyId() const {
    auto q = run(DB(), u"SELECT id FROM companies ORDER BY id LIMIT 1"_s);
    return q.next() ? q.value(0).toLongLong() : 0;
}

User Backend::createUser(qint64 companyId, const QString& name, const QString& email,
                         const QString& password) {
    if (name.trimmed().isEmpty() || email.trimmed().isEmpty() || password.isEmpty())
        throw ApiError{422, u"El nombre, el correo y la contraseña son obligatorios"_s};
    // The email column is COLLATE NOCASE, so "Ana@x" collides with "ana@x"; the UNIQUE constraint
    // refuses such a duplicate as well.
    if (userByEmail(email))
        throw ApiError{422, u"Ya existe un usuario con ese correo"_s};
    // Hashed with this Backend's round count, which is stored with the row so that login()
    // verifies with the count the hash was made with.
    const auto hash = hashPassword(password, _passwordIterations);
    auto q = run(DB(),
                 u"INSERT INTO users(company_id, name, email, password_salt, password_hash, "
                 u"password_iterations,"
                 " created_at) VALUES(?, ?, ?, ?, ?, ?, ?)"_s,
                 {companyId, name, email, QString::fromLatin1(hash.salt),
                  QString::fromLatin1(hash.hash), hash.iterations, now()});
    return User{q.lastInsertId().toLongLong(), companyId, name, email};
}

// Members are inserted one by one; a repeated id is ignored thanks to the primary key on
// (group_id, user_id).
qint64 Backend::createGroup(qint64 companyId, const QString& name, const QList<qint64>& members) {
    const qint64 id =
        run(DB(), u"INSERT INTO user_groups(company_id, name) VALUES(?, ?)"_s, {companyId, name})
            .lastInsertId()
            .toLongLong();
    for (qint64 m : members)
        run(DB(), u"INSERT OR IGNORE INTO group_members(group_id, user_id) VALUES(?, ?)"_s,
            {id, m});
    return id;
}

void Backend::setAdmin(qint64 userId, bool admin) {
    run(DB(), u"UPDATE users SET is_admin = ? WHERE id = ?"_s, {admin ? 1 : 0, userId});
}

// Names are not unique: the group with the lowest id wins, -1 when none matches.
qint64 Backend::groupId(const QString& name) const {
    auto q = run(DB(), u"SELECT id FROM user_groups WHERE name = ? ORDER BY id LIMIT 1"_s, {name});
    return q.next() ? q.value(0).toLongLong() : -1;
}

// Only the SHA-256 hex of the token is stored; the plain token is returned once and cannot be read
// back from the database.
QString Backend::issueToken(qint64 userId, const QString& deviceName) {
    const QString token = randomHex(20);
    run(DB(),
        u"INSERT INTO tokens(user_id, token_hash, device_name, created_at) VALUES(?, ?, ?, ?)"_s,
        {userId, QString::fromLatin1(sha256Hex(token.toUtf8())), deviceName, now()});
    return token;
}

// A token that matches nothing deletes nothing and raises no error.
void Backend::revokeToken(const QByteArray& token) {
    run(DB(), u"DELETE FROM tokens WHERE token_hash = ?"_s,
        {QString::fromLatin1(sha256Hex(token))});
}

static User readUser(const QSqlQuery& q) {
    return User{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(),
                q.value(3).toString()};
}

std::optional<User> Backend::userByToken(const QByteArray& token) const {
    // An empty token is refused before hashing, so a request without a token never matches a row.
    if (token.isEmpty())
        return std::nullopt;
    auto q = run(
        DB(),
        u"SELECT u.id, u.company_id, u.name, u.email FROM tokens t JOIN users u ON u.id = t.user_id"
        " WHERE t.token_hash = ?"_s,
        {QString::fromLatin1(sha256Hex(token))});
    if (!q.next())
        return std::nullopt;
    return readUser(q);
}

std::optional<User> Backend::userById(qint64 id) const {
    auto q = run(DB(), u"SELECT id, company_id, name, email FROM users WHERE id = ?"_s, {id});
    if (!q.next())
        return std::nullopt;
    return readUser(q);
}

std::optional<User> Backend::userByEmail(const QString& email) const {
    auto q = run(DB(), u"SELECT id, company_id, name, email FROM users WHERE email = ?"_s,
                 {email.trimmed()});
    if (!q.next())
        return std::nullopt;
    return readUser(q);
}

User Backend::login(const QString& email, const QString& password) const {
    auto q = run(DB(),
                 u"SELECT id, company_id, name, email, password_salt, password_hash, "
                 u"password_iterations FROM users"
                 " WHERE email = ?"_s,
                 {email.trimmed()});
    if (q.next()) {
        PasswordHash stored{q.value(4).toString().toLatin1(), q.value(5).toString().toLatin1(),
                            q.value(6).toInt()};
        if (verifyPassword(password, stored))
            return readUser(q);
    }
    // An unknown email and a wrong password get the same 422, so the reply does not tell which one
    // failed.
    throw ApiError{422, u"Credenciales incorrectas"_s};
}

QJsonObject Backend::userRecord(const User& user) const {
    auto q = run(DB(), u"SELECT name FROM companies WHERE id = ?"_s, {user.companyId});
    const QString company = q.next() ? q.value(0).toString() : QString();
    return QJsonObject{
        {u"id"_s, user.id},
        {u"name"_s, user.name},
        {u"email"_s, user.email},
        {u"company"_s, QJsonObject{{u"id"_s, user.companyId}, {u"name"_s, company}}}};
}

// Users and groups are sorted by name then id; each group's member ids take one extra query per
// group.
QJsonObject Backend::companyPeople(const User& actor) const {
    QJsonArray users;
    auto q =
        run(DB(), u"SELECT id, name, email FROM users WHERE company_id = ? ORDER BY name, id"_s,
            {actor.companyId});
    while (q.next())
        users.append(QJsonObject{{u"id"_s, q.value(0).toLongLong()},
                                 {u"name"_s, q.value(1).toString()},
                                 {u"email"_s, q.value(2).toString()}});
    QJsonArray groups;
    auto g = run(DB(), u"SELECT id, name FROM user_groups WHERE company_id = ? ORDER BY name, id"_s,
                 {actor.companyId});
    while (g.next()) {
        QJsonArray members;
        auto m =
            run(DB(), u"SELECT user_id FROM group_members WHERE group_id = ? ORDER BY user_id"_s,
                {g.value(0).toLongLong()});
        while (m.next())
            members.append(m.value(0).toLongLong());
        groups.append(QJsonObject{{u"id"_s, g.value(0).toLongLong()},
                                  {u"name"_s, g.value(1).toString()},
                                  {u"member_ids"_s, members}});
    }
    return QJsonObject{{u"users"_s, users}, {u"groups"_s, groups}};
}

// ---------------------------------------------------------------- rows and records

std::optional<Backend::FolderRow> Backend::folderRow(qint64 companyId, qint64 id) const {
    // Rows of another company look just like missing ones, so callers reply 404 rather than
    // revealing that the row exists.
    auto q = run(DB(),
                 u"SELECT %1 FROM folders WHERE id = ? AND company_id = ?"_s.arg(
                     QLatin1StringView(kFolderColumns)),
                 {id, companyId});
    if (!q.next())
        return std::nullopt;
    return readFolder(q);
}

std::optional<Backend::FileRow> Backend::fileRowById(qint64 companyId, qint64 id) const {
    auto q = run(DB(),
                 u"SELECT %1 FROM files WHERE id = ? AND company_id = ?"_s.arg(
                     QLatin1StringView(kFileColumns)),
                 {id, companyId});
    if (!q.next())
        return std::nullopt;
    return readFile(q);
}

std::optional<Backend::FileRow> Backend::fileRowByUuid(qint64 companyId,
                                                       const QString& uuid) const {
    auto q = run(DB(),
                 u"SELECT %1 FROM files WHERE uuid = ? AND company_id = ?"_s.arg(
                     QLatin1StringView(kFileColumns)),
                 {uuid, companyId});
    if (!q.next())
        return std::nullopt;
    return readFile(q);
}

// ---------------------------------------------------------------- access

AccessRules Backend::accessOf(const User& actor) const {
    // The lambdas query lazily and capture this, so the returned rules must not outlive the
    // Backend; each rules object sees the store as it is when it first asks, then keeps that
    // answer.
    AccessFacts facts;
    const qint64 company = actor.companyId;
    facts.anyEntries = [this, company] {
        auto q = run(DB(), u"SELECT EXISTS(SELECT 1 FROM acl_entries WHERE company_id = ?)"_s,
                     {company});
        return q.next() && q.value(0).toBool();
    };
    facts.folder = [this, company](qint64 id) -> std::optional<AccessFacts::Folder> {
        auto q = run(DB(),
                     u"SELECT parent_id, created_by FROM folders WHERE id = ? AND company_id = ?"_s,
                     {id, company});
        if (!q.next())
            return std::nullopt;
        return AccessFacts::Folder{optionalId(q.value(0)), q.value(1).toLongLong()};
    };
    // The list is stored as JSON array text: ["VIEW","EDIT"] becomes View|Edit, and an unknown
    // code adds nothing.
    facts.entries = [this](qint64 folderId) {
        QList<AccessFacts::Entry> out;
        auto q = run(DB(),
                     u"SELECT subject_type, subject_id, permissions FROM acl_entries"
                     " WHERE folder_id = ? ORDER BY id"_s,
                     {folderId});
        while (q.next()) {
            QStringList codes;
            for (const auto& code : QJsonDocument::fromJson(q.value(2).toString().toUtf8()).array())
                codes.append(code.toString());
            out.append({q.value(0).toString() == u"group"_s, q.value(1).toLongLong(),
                        permissionsFromCodes(codes)});
        }
        return out;
    };
    // The user's admin flag and every group he belongs to, read once per rules object.
    facts.member = [this, id = actor.id] {
        AccessFacts::Member m;
        auto q = run(DB(), u"SELECT is_admin FROM users WHERE id = ?"_s, {id});
        m.admin = q.next() && q.value(0).toInt() != 0;
        auto g = run(DB(), u"SELECT group_id FROM group_members WHERE user_id = ?"_s, {id});
        while (g.next())
            m.groups.insert(g.value(0).toLongLong());
        return m;
    };
    return AccessRules(actor.id, std::move(facts));
}

namespace {
// 403 with `refusal` unless the rules let their user do `p` on the folder (or the top level).
void require(const AccessRules& rules, Permission p, OptionalId folder, const QString& refusal) {
    // A 403 that names the action; callers that need a 404 for a missing folder check that first.
    if (!rules.may(p, folder))
        throw ApiError{403, refusal};
}
} // namespace

Backend::FolderRow Backend::requireFolder(const User& actor, qint64 id) const {
    if (auto row = folderRow(actor.companyId, id))
        return *row;
    throw ApiError{404, u"Carpeta no encontrada"_s};
}

Backend::FileRow Backend::requireFile(const User& actor, qint64 id) const {
    if (auto row = fileRowById(actor.companyId, id))
        return *row;
    throw ApiError{404, u"Archivo no encontrado"_s};
}

Backend::FileRow Backend::requireFileByUuid(const User& actor, const QString& uuid) const {
    if (auto row = fileRowByUuid(actor.companyId, uuid))
        return *row;
    throw ApiError{404, u"Archivo no encontrado"_s};
}

// A missing target folder named in a request body is a 422, not the 404 that requireFolder() gives
// for a folder in the path.
void Backend::requireParent(const User& actor, OptionalId folderId,
                            const QString& missingMessage) const {
    if (folderId && !folderRow(actor.companyId, *folderId))
        throw ApiError{422, missingMessage};
}

void Backend::checkFolderNameFree(qint64 companyId, OptionalId parentId, const QString& name,
                                  qint64 exceptId) const {
    // "IS ?" lets a NULL bind match top-level rows, which "=" never would; exceptId 0 excludes
    // nothing, since AUTOINCREMENT ids start at 1.
    auto q = run(
        DB(),
        u"SELECT COUNT(*) FROM folders WHERE company_id = ? AND parent_id IS ? AND name = ? AND id <> ?"_s,
        {companyId, idOrNull(parentId), name, exceptId});
    if (q.next() && q.value(0).toLongLong() > 0)
        throw ApiError{422, u"Ya existe una carpeta con ese nombre en esta ubicación"_s};
}

void Backend::checkFileNameFree(qint64 companyId, OptionalId folderId, const QString& name,
                                qint64 exceptId) const {
    auto q = run(
        DB(),
        u"SELECT COUNT(*) FROM files WHERE company_id = ? AND folder_id IS ? AND name = ? AND id <> ?"_s,
        {companyId, idOrNull(folderId), name, exceptId});
    if (q.next() && q.value(0).toLongLong() > 0)
        throw ApiError{422, u"Ya existe un archivo con ese nombre en esta ubicación"_s};
}

QJsonObject Backend::folderRecord(const FolderRow& row) const {
    return QJsonObject{{u"id"_s, row.id},
                       {u"name"_s, row.name},
                       {u"parent_id"_s, jsonId(row.parentId)},
                       {u"created_at"_s, row.createdAt},
                       {u"updated_at"_s, row.updatedAt}};
}

QJsonObject Backend::fileRecord(const FileRow& row) const {
    return QJsonObject{{u"id"_s, row.id},
                       {u"uuid"_s, row.uuid},
                       {u"name"_s, row.name},
                       {u"size"_s, row.size},
                       {u"mime_type"_s, row.mimeType},
                       {u"folder_id"_s, jsonId(row.folderId)},
                       {u"hash_sha256"_s, row.hash},
                       {u"version"_s, row.version},
                       {u"created_at"_s, row.createdAt},
                       {u"updated_at"_s, row.updatedAt}};
}

// The file's fields in events, without the timestamps that fileRecord() adds.
QJsonObject Backend::fileMetadata(const FileRow& row) const {
    return QJsonObject{{u"id"_s, row.id},
                       {u"uuid"_s, row.uuid},
                       {u"name"_s, row.name},
                       {u"folder_id"_s, jsonId(row.folderId)},
                       {u"hash_sha256"_s, row.hash},
                       {u"size"_s, row.size},
                       {u"mime_type"_s, row.mimeType},
                       {u"version"_s, row.version}};
}

static QJsonObject folderMetadata(const Backend::FolderRow& row) {
    return QJsonObject{
        {u"id"_s, row.id}, {u"name"_s, row.name}, {u"parent_id"_s, jsonId(row.parentId)}};
}

// An invalid audience is stored as NULL, which eventVisible() reads as "everyone in the company".
void Backend::appendEvent(const User& actor, const QString& type, const QString& resourceType,
                          qint64 resourceId, const QJsonObject& metadata,
                          const QVariant& audience) {
    run(DB(),
        u"INSERT INTO events(company_id, user_id, event_type, resource_type, resource_id, "
        u"metadata, created_at, audience)"
        " VALUES(?, ?, ?, ?, ?, ?, ?, ?)"_s,
        {actor.companyId, actor.id, type, resourceType, resourceId,
         QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)), now(),
         audience.isValid() ? audience : QVariant(QMetaType::fromType<QString>())});
}

// NULL when the company has no lists (everyone may see the folder), else the JSON ids of users who
// may VIEW it now, e.g. "[3,7]"; each user gets a full rules object of his own.
QVariant Backend::folderAudience(qint64 companyId, qint64 folderId) const {
    const QVariant everyone(QMetaType::fromType<QString>());
    auto any =
        run(DB(), u"SELECT EXISTS(SELECT 1 FROM acl_entries WHERE company_id = ?)"_s, {companyId});
    if (!any.next() || !any.value(0).toBool())
        return everyone;
    QJsonArray ids;
    auto q = run(DB(), u"SELECT id, company_id, name, email FROM users WHERE company_id = ?"_s,
                 {companyId});
    while (q.next()) {
        const User user{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(),
                        q.value(3).toString()};
        if (accessOf(user).may(Permission::View, folderId))
            ids.append(user.id);
    }
    return compactJson(ids);
}

// An event is shown where its resource is now (a file: its folder; a folder: itself), or,
// for a move, where it was before. Once that folder is gone, its events are shown to those
// who could see it when it was deleted.
bool Backend::eventVisible(const AccessRules& rules, const QJsonObject& event,
                           const std::function<std::optional<QVariant>(qint64)>& goneAudience) {
    // Example: a file event whose folder_id is 9, with folder 9 since deleted, goes by the
    // audience that folder 9's folder_deleted event stored, as does every event about files that
    // were inside it.
    const QString type = event.value(u"event_type"_s).toString();
    const QJsonObject meta = event.value(u"metadata"_s).toObject();
    const bool isFile = event.value(u"resource_type"_s).toString() == u"file"_s;
    const auto idOf = [](const QJsonValue& v) {
        return v.isDouble() ? OptionalId(v.toInteger()) : OptionalId();
    };
    // A file event with a null folder_id has no scope: it happened at the top level, which every
    // member sees.
    const OptionalId scope =
        isFile ? idOf(meta.value(u"folder_id"_s)) : idOf(event.value(u"resource_id"_s));
    if (!scope || (rules.exists(*scope) && rules.may(Permission::View, scope)))
        return true;
    // A move stays visible to whoever could see where it came from, so a client removes the item
    // it no longer sees at its new place.
    if (type.endsWith(u"_moved"_s)) {
        const OptionalId before =
            idOf(meta.value(isFile ? u"previous_folder_id"_s : u"previous_parent_id"_s));
        // For a folder, mayUnder() judges the folder itself as if still under its old parent,
        // since moving it may have changed what it inherits.
        if (isFile ? rules.may(Permission::View, before)
                   : rules.mayUnder(Permission::View, *scope, before))
            return true;
    }
    // Only a folder that no longer exists falls through to the audience stored at its deletion.
    if (rules.exists(*scope))
        return false;
    const auto audience = goneAudience(*scope);
    if (!audience)
        return false; // a folder gone without a trace
    if (audience->isNull() || rules.admin())
        return true;
    // Example: audience "[3,7]" shows the event to users 3 and 7 and to administrators only.
    const auto ids = QJsonDocument::fromJson(audience->toString().toUtf8()).array();
    return ids.contains(QJsonValue(rules.userId()));
}

// A rename and a move at once give two events, rename first, each with the whole new metadata plus
// the old value: name "a" to "b" under 1 to 2 gives *_renamed with previous_name "a" and *_moved
// with previous_<parentKey> 1.
void Backend::appendRelocationEvents(const User& actor, const QString& resourceType,
                                     const QString& parentKey, const QJsonObject& before,
                                     const QJsonObject& after) {
    const qint64 id = after.value(u"id"_s).toInteger();
    if (after.value(u"name"_s) != before.value(u"name"_s)) {
        auto meta = after;
        meta.insert(u"previous_name"_s, before.value(u"name"_s));
        appendEvent(actor, resourceType + u"_renamed"_s, resourceType, id, meta);
    }
    if (after.value(parentKey) != before.value(parentKey)) {
        auto meta = after;
        meta.insert(u"previous_"_s + parentKey, before.value(parentKey));
        appendEvent(actor, resourceType + u"_moved"_s, resourceType, id, meta);
    }
}

QString Backend::blobPath(const QString& relative) const {
    return QDir(_dataDir).filePath(relative);
}

QString Backend::partPath(const QString& uploadUuid) const {
    return QDir(_dataDir).filePath(u"uploads/"_s + uploadUuid + u".part"_s);
}

QString Backend::newBlob(const QString& uuid, int version) {
    // The random suffix gives two blobs of the same file and version number different names, e.g.
    // "blobs/<uuid>/v2-<hex>".
    const QString relative = u"blobs/%1/v%2-%3"_s.arg(uuid).arg(version).arg(randomHex(4));
    QDir(_dataDir).mkpath(u"blobs/"_s + uuid);
    return relative;
}

// QSaveFile writes to a temporary file and renames it on commit(), so a failed write leaves
// nothing at the blob's path.
QString Backend::writeBlob(const QString& uuid, int version, const QByteArray& content) {
    const QString relative = newBlob(uuid, version);
    QSaveFile out(blobPath(relative));
    if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size() || !out.commit())
        throw ApiError{500, u"No se pudo guardar el contenido"_s};
    return relative;
}

QList<Backend::FolderRow> Backend::childFolders(qint64 companyId, OptionalId parentId) const {
    QList<FolderRow> out;
    auto q = run(
        DB(),
        u"SELECT %1 FROM folders WHERE company_id = ? AND parent_id IS ? ORDER BY name, id"_s.arg(
            QLatin1StringView(kFolderColumns)),
        {companyId, idOrNull(parentId)});
    while (q.next())
        out.append(readFolder(q));
    return out;
}

QList<Backend::FileRow> Backend::filesIn(qint64 companyId, OptionalId folderId) const {
    QList<FileRow> out;
    auto q =
        run(DB(),
            u"SELECT %1 FROM files WHERE company_id = ? AND folder_id IS ? ORDER BY name, id"_s.arg(
                QLatin1StringView(kFileColumns)),
            {companyId, idOrNull(folderId)});
    while (q.next())
        out.append(readFile(q));
    return out;
}

// ---------------------------------------------------------------- folders

QJsonObject Backend::listFolder(const User& actor, OptionalId parentId) const {
    // The top level needs no check: it is always visible to members.
    const auto rules = accessOf(actor);
    if (parentId) {
        requireFolder(actor, *parentId);
        require(rules, Permission::View, parentId, u"No tienes permiso para ver esta carpeta"_s);
    }
    return folderContents(actor.companyId, parentId, &rules);
}

// With no rules (a public share listing) nothing is filtered and no my_permissions is added; files
// are never filtered one by one, as each follows the folder being listed.
QJsonObject Backend::folderContents(qint64 companyId, OptionalId folderId,
                                    const AccessRules* rules) const {
    QJsonArray folders, files;
    for (const auto& f : childFolders(companyId, folderId)) {
        if (rules && !rules->may(Permission::View, f.id))
            continue;
        QJsonObject record = folderRecord(f);
        if (rules)
            record.insert(u"my_permissions"_s, QJsonArray::fromStringList(rules->heldCodes(f.id)));
        folders.append(record);
    }
    for (const auto& f : filesIn(companyId, folderId))
        files.append(fileRecord(f));
    return QJsonObject{{u"folders"_s, folders}, {u"files"_s, files}};
}

// A flat list ordered by id; under rule 2 a listed folder's parent is always listed too, so the
// client can rebuild the tree from it.
QJsonArray Backend::folderTree(const User& actor) const {
    const auto rules = accessOf(actor);
    QJsonArray out;
    auto q = run(DB(),
                 u"SELECT %1 FROM folders WHERE company_id = ? ORDER BY id"_s.arg(
                     QLatin1StringView(kFolderColumns)),
                 {actor.companyId});
    while (q.next()) {
        const auto row = readFolder(q);
        if (!rules.may(Permission::View, row.id))
            continue;
        out.append(QJsonObject{
            {u"id"_s, row.id},
            {u"name"_s, row.name},
            {u"parent_id"_s, jsonId(row.parentId)},
            {u"my_permissions"_s, QJsonArray::fromStringList(rules.heldCodes(row.id))}});
    }
    return out;
}

QJsonObject Backend::createFolder(const User& actor, const QString& name, OptionalId parentId) {
    requireParent(actor, parentId, u"La carpeta superior no existe"_s);
    require(accessOf(actor), Permission::Upload, parentId,
            u"No tienes permiso para crear carpetas en esta carpeta"_s);
    // Checks run before the transaction opens; each of them throws without writing anything.
    checkFolderNameFree(actor.companyId, parentId, name, 0);
    Transaction tx(*this);
    const QString t = now();
    const qint64 id =
        run(DB(),
            u"INSERT INTO folders(company_id, parent_id, name, created_by, created_at, updated_at)"
            " VALUES(?, ?, ?, ?, ?, ?)"_s,
            {actor.companyId, idOrNull(parentId), name, actor.id, t, t})
            .lastInsertId()
            .toLongLong();
    // Read back so that the record carries the stored timestamps and id; the row was inserted just
    // above, so it exists.
    const auto row = *folderRow(actor.companyId, id);
    appendEvent(actor, u"folder_created"_s, u"folder"_s, id, folderMetadata(row));
    tx.commit();
    return folderRecord(row);
}

// Each argument has two levels: an empty outer optional leaves the value unchanged, while a
// present parentId holding an empty id moves the folder to the top level.
QJsonObject Backend::updateFolder(const User& actor, qint64 id, std::optional<QString> name,
                                  std::optional<OptionalId> parentId) {
    auto row = requireFolder(actor, id);
    if (!name && !parentId)
        throw ApiError{422, u"No hay nada que cambiar"_s};
    const QString newName = name.value_or(row.name);
    const OptionalId newParent = parentId.value_or(row.parentId);
    const auto rules = accessOf(actor);
    // EDIT is needed only when the name really changes; a move needs MOVE on the folder and UPLOAD
    // on the destination.
    if (name && *name != row.name)
        require(rules, Permission::Edit, id, u"No tienes permiso para modificar esta carpeta"_s);
    if (newParent != row.parentId) {
        require(rules, Permission::Move, id, u"No tienes permiso para mover esta carpeta"_s);
        requireParent(actor, newParent, u"La carpeta de destino no existe"_s);
        require(rules, Permission::Upload, newParent,
                u"No tienes permiso para crear carpetas en la carpeta de destino"_s);
    }
    // Example: moving folder 2 into folder 5, where 5's parent is 3 and 3's parent is 2, finds 2
    // on the way up and is refused.
    if (parentId && *parentId) {
        // The destination must not be the folder itself or one of its descendants.
        OptionalId cursor = *parentId;
        while (cursor) {
            if (*cursor == id)
                throw ApiError{422, u"No se puede mover una carpeta dentro de sí misma"_s};
            const auto up = folderRow(actor.companyId, *cursor);
            cursor = up ? up->parentId : OptionalId{};
        }
    }
    const bool renamed = newName != row.name;
    const bool moved = newParent != row.parentId;
    // Nothing changes: no write and no event, just the current record.
    if (!renamed && !moved)
        return folderRecord(row);
    // exceptId is the folder itself, so keeping its name while moving it does not count as a clash
    // with itself.
    checkFolderNameFree(actor.companyId, newParent, newName, id);
    Transaction tx(*this);
    run(DB(), u"UPDATE folders SET name = ?, parent_id = ?, updated_at = ? WHERE id = ?"_s,
        {newName, idOrNull(newParent), now(), id});
    const auto before = folderMetadata(row);
    row = *folderRow(actor.companyId, id);
    appendRelocationEvents(actor, u"folder"_s, u"parent_id"_s, before, folderMetadata(row));
    tx.commit();
    return folderRecord(row);
}

void Backend::deleteFolder(const User& actor, qint64 id) {
    const auto row = requireFolder(actor, id);
    const auto rules = accessOf(actor);
    require(rules, Permission::Delete, id, u"No tienes permiso para borrar esta carpeta"_s);
    // The whole subtree is checked before anything is deleted, so a refusal deep down deletes
    // nothing.
    requireDeletableTree(rules, actor.companyId, id);
    Transaction tx(*this);
    deleteFolderTree(actor, row);
    tx.commit();
}

void Backend::requireDeletableTree(const AccessRules& rules, qint64 companyId,
                                   qint64 folderId) const {
    for (const auto& child : childFolders(companyId, folderId)) {
        // The folder's name is not told: the user may not even see it.
        require(rules, Permission::Delete, child.id,
                u"No tienes permiso para borrar esta carpeta: contiene carpetas que no puedes "
                u"borrar"_s);
        // Files need no check of their own: DELETE on each folder already covers the files in it.
        requireDeletableTree(rules, companyId, child.id);
    }
}

void Backend::deleteFolderTree(const User& actor, const FolderRow& row) {
    // Depth first: the files, then every subfolder, then this folder, each with its own deleted
    // event in the one transaction of deleteFolder().
    for (const auto& file : filesIn(actor.companyId, row.id))
        deleteFileRow(actor, file);
    for (const auto& child : childFolders(actor.companyId, row.id))
        deleteFolderTree(actor, child);
    // The event first: who may see it is read while the folder and its access list remain.
    appendEvent(actor, u"folder_deleted"_s, u"folder"_s, row.id, folderMetadata(row),
                folderAudience(actor.companyId, row.id));
    run(DB(), u"DELETE FROM folders WHERE id = ?"_s, {row.id});
    run(DB(), u"DELETE FROM acl_entries WHERE folder_id = ?"_s, {row.id});
    run(DB(), u"DELETE FROM share_links WHERE resource_type = 'folder' AND resource_id = ?"_s,
        {row.id});
}

// ---------------------------------------------------------------- files

QJsonObject Backend::paginate(const QJsonArray& all, Page page) const {
    const int perPage = std::clamp(page.perPage, 1, 1000);
    const qint64 total = all.size();
    // Example: 25 items at 10 per page give last_page 3, and page 3 holds items 20 to 24; no items
    // still give last_page 1.
    const int lastPage = std::max<qint64>(1, (total + perPage - 1) / perPage);
    QJsonArray slice;
    const qint64 from = qint64(page.page - 1) * perPage;
    for (qint64 i = from; i < std::min<qint64>(total, from + perPage); ++i)
        slice.append(all.at(i));
    return QJsonObject{{u"data"_s, slice},
                       {u"current_page"_s, page.page},
                       {u"last_page"_s, lastPage},
                       {u"per_page"_s, perPage},
                       {u"total"_s, total}};
}

// The folder filter has two levels: outer empty means any folder, inner empty means the top level
// only.
QJsonObject Backend::listFiles(const User& actor, const QString& q,
                               std::optional<OptionalId> folderId, Page page) const {
    const auto rules = accessOf(actor);
    QJsonArray all;
    auto query = run(DB(),
                     u"SELECT %1 FROM files WHERE company_id = ? ORDER BY id"_s.arg(
                         QLatin1StringView(kFileColumns)),
                     {actor.companyId});
    while (query.next()) {
        const auto row = readFile(query);
        // The name search is a case-insensitive substring, done in C++ over every file of the
        // company rather than in SQL.
        if (!q.isEmpty() && !row.name.contains(q, Qt::CaseInsensitive))
            continue;
        if (folderId && row.folderId != *folderId)
            continue;
        // A file is listed when its folder can be viewed, since files follow the folder they are
        // in.
        if (!rules.may(Permission::View, row.folderId))
            continue;
        all.append(fileRecord(row));
    }
    return paginate(all, page);
}

QJsonObject Backend::fileRecordById(const User& actor, qint64 id) const {
    const auto row = requireFile(actor, id);
    require(accessOf(actor), Permission::View, row.folderId,
            u"No tienes permiso para ver este archivo"_s);
    return fileRecord(row);
}

QJsonObject Backend::createFile(const User& actor, OptionalId folderId, const QString& name,
                                const QByteArray& content) {
    requireParent(actor, folderId, u"La carpeta indicada no existe"_s);
    require(accessOf(actor), Permission::Upload, folderId,
            u"No tienes permiso para subir archivos a esta carpeta"_s);
    checkFileNameFree(actor.companyId, folderId, name, 0);
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The content is written before the transaction opens, and the hash is taken from the same
    // bytes.
    const QString blob = writeBlob(uuid, 1, content);
    const QString hash = QString::fromLatin1(sha256Hex(content));
    Transaction tx(*this);
    const auto row = insertFile(actor, uuid, folderId, name, qint64(content.size()),
                                inferMimeType(name, {}), hash, blob);
    tx.commit();
    return fileRecord(row);
}

QJsonObject Backend::replaceFileContent(const User& actor, const QString& uuid,
                                        const QByteArray& content) {
    const auto old = requireFileByUuid(actor, uuid);
    require(accessOf(actor), Permission::Edit, old.folderId,
            u"No tienes permiso para modificar este archivo"_s);
    // The new blob takes the next version number, so earlier versions' blobs stay in place beside
    // it.
    const QString blob = writeBlob(uuid, old.version + 1, content);
    const QString hash = QString::fromLatin1(sha256Hex(content));
    Transaction tx(*this);
    const auto row = addVersion(actor, old, qint64(content.size()), hash, blob);
    tx.commit();
    return fileRecord(row);
}

// Starts at version 1 with a matching file_versions row and a file_created event; the caller holds
// the transaction.
Backend::FileRow Backend::insertFile(const User& actor, const QString& uuid, OptionalId folderId,
                                     const QString& name, qint64 size, const QString& mimeType,
                                     const QString& hash, const QString& blob) {
    const QString t = now();
    const qint64 id =
        run(DB(),
            u"INSERT INTO files(uuid, company_id, folder_id, name, size, mime_type, hash_sha256, "
            u"version,"
            " blob, created_by, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)"_s,
            {uuid, actor.companyId, idOrNull(folderId), name, size, mimeType, hash, blob, actor.id,
             t, t})
            .lastInsertId()
            .toLongLong();
    run(DB(),
        u"INSERT INTO file_versions(file_id, version, size, hash_sha256, blob, created_by, "
        u"created_at)"
        " VALUES(?, 1, ?, ?, ?, ?, ?)"_s,
        {id, size, hash, blob, actor.id, t});
    const auto row = *fileRowById(actor.companyId, id);
    appendEvent(actor, u"file_created"_s, u"file"_s, id, fileMetadata(row));
    return row;
}

// Updates the current row and adds a history row for the new version; the version number is one
// more than the caller's row, so two replaces racing on the same old row would both compute the
// same number.
Backend::FileRow Backend::addVersion(const User& actor, const FileRow& old, qint64 size,
                                     const QString& hash, const QString& blob) {
    const QString t = now();
    const int version = old.version + 1;
    run(DB(),
        u"UPDATE files SET size = ?, hash_sha256 = ?, version = ?, blob = ?, updated_at = ? WHERE id = ?"_s,
        {size, hash, version, blob, t, old.id});
    run(DB(),
        u"INSERT INTO file_versions(file_id, version, size, hash_sha256, blob, created_by, "
        u"created_at)"
        " VALUES(?, ?, ?, ?, ?, ?, ?)"_s,
        {old.id, version, size, hash, blob, actor.id, t});
    const auto row = *fileRowById(actor.companyId, old.id);
    appendEvent(actor, u"file_updated"_s, u"file"_s, row.id, fileMetadata(row));
    return row;
}

QJsonObject Backend::updateFile(const User& actor, qint64 id, std::optional<QString> name,
                                std::optional<OptionalId> folderId) {
    auto row = requireFile(actor, id);
    if (!name && !folderId)
        throw ApiError{422, u"No hay nada que cambiar"_s};
    const QString newName = name.value_or(row.name);
    const OptionalId newFolder = folderId.value_or(row.folderId);
    const auto rules = accessOf(actor);
    // Renaming needs EDIT on the file's current folder; moving needs MOVE there and UPLOAD on the
    // destination.
    if (newName != row.name)
        require(rules, Permission::Edit, row.folderId,
                u"No tienes permiso para modificar este archivo"_s);
    if (newFolder != row.folderId)
        require(rules, Permission::Move, row.folderId,
                u"No tienes permiso para mover este archivo"_s);
    // The destination must exist whenever one is given, even when it equals the current folder.
    if (folderId)
        requireParent(actor, *folderId, u"La carpeta de destino no existe"_s);
    if (newFolder != row.folderId)
        require(rules, Permission::Upload, newFolder,
                u"No tienes permiso para subir archivos a la carpeta de destino"_s);
    const bool renamed = newName != row.name;
    const bool moved = newFolder != row.folderId;
    if (!renamed && !moved)
        return fileRecord(row);
    checkFileNameFree(actor.companyId, newFolder, newName, id);
    Transaction tx(*this);
    run(DB(), u"UPDATE files SET name = ?, folder_id = ?, updated_at = ? WHERE id = ?"_s,
        {newName, idOrNull(newFolder), now(), id});
    const auto before = fileMetadata(row);
    row = *fileRowById(actor.companyId, id);
    appendRelocationEvents(actor, u"file"_s, u"folder_id"_s, before, fileMetadata(row));
    tx.commit();
    return fileRecord(row);
}

void Backend::deleteFileByUuid(const User& actor, const QString& uuid) {
    const auto row = requireFileByUuid(actor, uuid);
    require(accessOf(actor), Permission::Delete, row.folderId,
            u"No tienes permiso para borrar este archivo"_s);
    Transaction tx(*this);
    deleteFileRow(actor, row);
    tx.commit();
}

// Every version's content goes together, since all of them live under blobs/<uuid>.
void Backend::deleteFileRow(const User& actor, const FileRow& row) {
    run(DB(), u"DELETE FROM files WHERE id = ?"_s, {row.id});
    run(DB(), u"DELETE FROM file_versions WHERE file_id = ?"_s, {row.id});
    run(DB(), u"DELETE FROM locks WHERE file_id = ?"_s, {row.id});
    run(DB(), u"DELETE FROM share_links WHERE resource_type = 'file' AND resource_id = ?"_s,
        {row.id});
    appendEvent(actor, u"file_deleted"_s, u"file"_s, row.id, fileMetadata(row));
    QDir(blobPath(u"blobs/"_s + row.uuid)).removeRecursively();
}

// Reading the content needs DOWNLOAD, which is more than the VIEW that listing it needs.
StoredFile Backend::storedFile(const User& actor, const QString& uuid) const {
    const auto row = requireFileByUuid(actor, uuid);
    require(accessOf(actor), Permission::Download, row.folderId,
            u"No tienes permiso para descargar este archivo"_s);
    return storedFile(row);
}

// Found by id alone, with neither company nor permission checks; it is up to the caller to decide
// who may reach it.
StoredFile Backend::storedFileById(qint64 fileId) const {
    auto q = run(DB(), u"SELECT %1 FROM files WHERE id = ?"_s.arg(QLatin1StringView(kFileColumns)),
                 {fileId});
    if (!q.next())
        throw ApiError{404, u"Archivo no encontrado"_s};
    return storedFile(readFile(q));
}

StoredFile Backend::storedFile(const FileRow& row) const {
    // The bytes on disk as they are, with their own length, even where they no longer match
    // the recorded size (overwriteContent).
    const QString path = blobPath(row.blob);
    const QFileInfo info(path);
    // A blob that is missing falls back to the recorded size.
    return StoredFile{path, info.exists() ? info.size() : row.size, row.name, row.mimeType};
}

qint64 Backend::fileIdByUuid(const User& actor, const QString& uuid) const {
    return requireFileByUuid(actor, uuid).id;
}

// False, rather than a throw, for a uuid unknown in the user's company.
bool Backend::mayViewFile(const User& actor, const QString& uuid) const {
    const auto row = fileRowByUuid(actor.companyId, uuid);
    return row && accessOf(actor).may(Permission::View, row->folderId);
}

// ---------------------------------------------------------------- change feed, devices

static const char kEventColumns[] =
    "id, event_type, resource_type, resource_id, metadata, user_id, created_at";

// The metadata is stored as compact JSON text and parsed back into an object here.
static QJsonObject readEvent(const QSqlQuery& q) {
    return QJsonObject{
        {u"id"_s, q.value(0).toLongLong()},
        {u"event_type"_s, q.value(1).toString()},
        {u"resource_type"_s, q.value(2).toString()},
        {u"resource_id"_s, jsonId(q.value(3))},
        {u"metadata"_s, QJsonDocument::fromJson(q.value(4).toString().toUtf8()).object()},
        {u"user_id"_s, jsonId(q.value(5))},
        {u"created_at"_s, q.value(6).toString()}};
}

QJsonArray Backend::changes(const User& actor, qint64 since, int limit) const {
    // Read on past the events the actor may not see, so that a page falls short of `limit`
    // only at the end of the feed.
    const auto rules = accessOf(actor);
    // Per call only: a nullopt is cached too, for a folder with no folder_deleted event, so each
    // id is queried once.
    QHash<qint64, std::optional<QVariant>> audiences; // of folders gone
    const auto goneAudience = [&](qint64 folderId) {
        auto it = audiences.find(folderId);
        if (it == audiences.end()) {
            auto q = run(DB(),
                         u"SELECT audience FROM events WHERE company_id = ? AND resource_type = "
                         u"'folder' AND resource_id = ? AND event_type = 'folder_deleted'"
                         u" ORDER BY id DESC LIMIT 1"_s,
                         {actor.companyId, folderId});
            it = audiences.insert(folderId, q.next() ? std::optional(q.value(0)) : std::nullopt);
        }
        return *it;
    };
    // Example: limit 50 reads 200 events at a time and keeps reading while rows are skipped, until
    // 50 are visible or a query comes back with fewer than 200 rows.
    const int batch = std::max(limit, 200);
    QJsonArray out;
    qint64 cursor = since;
    while (out.size() < limit) {
        auto q =
            run(DB(),
                u"SELECT %1 FROM events WHERE company_id = ? AND id > ? ORDER BY id LIMIT ?"_s.arg(
                    QLatin1StringView(kEventColumns)),
                {actor.companyId, cursor, batch});
        int read = 0;
        while (out.size() < limit && q.next()) {
            ++read;
            const auto event = readEvent(q);
            // The cursor passes hidden events as well, so the next query starts after the last row
            // read, not after the last one shown.
            cursor = event.value(u"id"_s).toInteger();
            if (eventVisible(rules, event, goneAudience))
                out.append(event);
        }
        if (read < batch)
            break;
    }
    return out;
}

QJsonArray Backend::allEvents() const {
    QJsonArray out;
    auto q =
        run(DB(), u"SELECT %1 FROM events ORDER BY id"_s.arg(QLatin1StringView(kEventColumns)));
    while (q.next())
        out.append(readEvent(q));
    return out;
}

// Keyed by (user, device uuid): a known device is updated and its last_seen_at refreshed,
// otherwise inserted; `created` must not be null.
QJsonObject Backend::registerDevice(const User& actor, const QString& deviceUuid,
                                    const QString& name, const QString& platform,
                                    const QString& version, bool* created) {
    if (deviceUuid.trimmed().isEmpty())
        throw ApiError{422, u"El identificador del dispositivo es obligatorio"_s};
    if (name.trimmed().isEmpty())
        throw ApiError{422, u"El nombre del dispositivo es obligatorio"_s};
    const QString t = now();
    auto existing = run(DB(), u"SELECT id FROM devices WHERE user_id = ? AND device_uuid = ?"_s,
                        {actor.id, deviceUuid});
    qint64 id;
    // A null version is stored as SQL NULL and comes back as JSON null.
    const QVariant versionValue =
        version.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(version);
    if (existing.next()) {
        id = existing.value(0).toLongLong();
        run(DB(),
            u"UPDATE devices SET name = ?, platform = ?, version = ?, last_seen_at = ? WHERE id = ?"_s,
            {name, platform, versionValue, t, id});
        *created = false;
    } else {
        id = run(DB(),
                 u"INSERT INTO devices(user_id, device_uuid, name, platform, version, created_at, "
                 u"last_seen_at)"
                 " VALUES(?, ?, ?, ?, ?, ?, ?)"_s,
                 {actor.id, deviceUuid, name, platform, versionValue, t, t})
                 .lastInsertId()
                 .toLongLong();
        *created = true;
    }
    auto q = run(
        DB(),
        u"SELECT id, device_uuid, name, platform, version, created_at, last_seen_at FROM devices"
        " WHERE id = ?"_s,
        {id});
    q.next();
    return QJsonObject{
        {u"id"_s, q.value(0).toLongLong()},
        {u"device_uuid"_s, q.value(1).toString()},
        {u"name"_s, q.value(2).toString()},
        {u"platform"_s, q.value(3).toString()},
        {u"version"_s, q.value(4).isNull() ? QJsonValue() : QJsonValue(q.value(4).toString())},
        {u"created_at"_s, q.value(5).toString()},
        {u"last_seen_at"_s, q.value(6).toString()}};
}

// ---------------------------------------------------------------- uploads

namespace {
struct UploadRow {
    QString uuid;
    qint64 userId = 0;
    qint64 companyId = 0;
    QString name;
    qint64 size = 0;
    QString mimeType;
    qint64 chunkSize = 0;
    qint64 totalChunks = 0;
    OptionalId folderId;
    QString fileUuid;
    QString state;

    // Every chunk holds chunkSize bytes but the last, which holds the remainder: 25 MiB in 10 MiB
    // chunks gives 10, 10 and 5; 20 MiB gives 10 and 10.
    qint64 expectedChunkSize(qint64 index) const {
        return index < totalChunks - 1 ? chunkSize : size - chunkSize * (totalChunks - 1);
    }
};

std::optional<UploadRow> loadUpload(const QSqlDatabase& db, const QString& uuid) {
    auto q = run(db,
                 u"SELECT uuid, user_id, company_id, name, size, mime_type, chunk_size, "
                 u"total_chunks, folder_id,"
                 " file_uuid, state FROM uploads WHERE uuid = ?"_s,
                 {uuid});
    if (!q.next())
        return std::nullopt;
    UploadRow r;
    r.uuid = q.value(0).toString();
    r.userId = q.value(1).toLongLong();
    r.companyId = q.value(2).toLongLong();
    r.name = q.value(3).toString();
    r.size = q.value(4).toLongLong();
    r.mimeType = q.value(5).toString();
    r.chunkSize = q.value(6).toLongLong();
    r.totalChunks = q.value(7).toLongLong();
    r.folderId = optionalId(q.value(8));
    r.fileUuid = q.value(9).toString();
    r.state = q.value(10).toString();
    return r;
}

// An upload of `actor` that still takes chunks.
UploadRow requireOpenUpload(const QSqlDatabase& db, const User& actor, const QString& uuid) {
    const auto upload = loadUpload(db, uuid);
    // Someone else's upload looks like a missing one (404); a completing one answers 409, so no
    // chunk can change a part file while it is being assembled.
    if (!upload || upload->userId != actor.id)
        throw ApiError{404, u"Subida no encontrada"_s};
    if (upload->state != u"open"_s)
        throw ApiError{409, u"La subida ya se está completando"_s};
    return *upload;
}
} // namespace

// With a file uuid the upload replaces that file and needs EDIT; without one it makes a new file
// and needs UPLOAD and a free name.
void Backend::checkUploadTarget(const User& actor, const QString& fileUuid, OptionalId folderId,
                                const QString& name) const {
    if (!fileUuid.isEmpty()) {
        if (!fileRowByUuid(actor.companyId, fileUuid))
            throw ApiError{422, u"El archivo indicado no existe"_s};
        requireUploadPermission(actor, fileUuid, folderId);
    } else {
        requireParent(actor, folderId, u"La carpeta indicada no existe"_s);
        requireUploadPermission(actor, fileUuid, folderId);
        checkFileNameFree(actor.companyId, folderId, name, 0);
    }
}

void Backend::requireUploadPermission(const User& actor, const QString& fileUuid,
                                      OptionalId folderId) const {
    const auto rules = accessOf(actor);
    // A file or folder that no longer exists skips the check here; checkUploadTarget() at
    // completion then refuses it with a 422.
    if (!fileUuid.isEmpty()) {
        if (const auto file = fileRowByUuid(actor.companyId, fileUuid))
            require(rules, Permission::Edit, file->folderId,
                    u"No tienes permiso para modificar este archivo"_s);
    } else if (!folderId || rules.exists(*folderId)) {
        require(rules, Permission::Upload, folderId,
                u"No tienes permiso para subir archivos a esta carpeta"_s);
    }
}

QJsonObject Backend::initiateUpload(const User& actor, const QJsonObject& body) {
    const auto nameValue = body.value(u"name"_s);
    if (!nameValue.isString())
        throw ApiError{422, u"El nombre es obligatorio"_s};
    const QString name = nameValue.toString();
    const auto size = jsonInteger(body.value(u"size"_s));
    // A size of 0 is accepted and gives totalChunks 0, so the upload can be completed with no
    // chunks at all.
    if (!size || *size < 0)
        throw ApiError{422, u"El tamaño no es válido"_s};
    qint64 chunkSize = kDefaultChunkSize;
    // An absent or null chunk_size takes the default; 0, negatives and anything above 100 MiB are
    // refused.
    if (body.contains(u"chunk_size"_s) && !body.value(u"chunk_size"_s).isNull()) {
        const auto c = jsonInteger(body.value(u"chunk_size"_s));
        if (!c || *c <= 0 || *c > kMaxChunkSize)
            throw ApiError{422, u"El tamaño de fragmento no es válido"_s};
        chunkSize = *c;
    }
    QString mime;
    if (body.value(u"mime_type"_s).isString())
        mime = body.value(u"mime_type"_s).toString();
    OptionalId folderId;
    const auto folderValue = body.value(u"folder_id"_s);
    if (!folderValue.isUndefined() && !folderValue.isNull()) {
        const auto f = jsonInteger(folderValue);
        if (!f)
            throw ApiError{422, u"La carpeta indicada no es válida"_s};
        folderId = *f;
    }
    QString fileUuid;
    const auto fileUuidValue = body.value(u"file_uuid"_s);
    if (!fileUuidValue.isUndefined() && !fileUuidValue.isNull()) {
        if (!fileUuidValue.isString() || fileUuidValue.toString().isEmpty())
            throw ApiError{422, u"El archivo indicado no existe"_s};
        fileUuid = fileUuidValue.toString();
    }
    checkUploadTarget(actor, fileUuid, folderId, name);
    // Rounds up: 25 MiB in 10 MiB chunks is 3 chunks.
    const qint64 totalChunks = (*size + chunkSize - 1) / chunkSize;
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run(DB(),
        u"INSERT INTO uploads(uuid, user_id, company_id, name, size, mime_type, chunk_size, "
        u"total_chunks, folder_id,"
        " file_uuid, state, created_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'open', ?)"_s,
        {uuid, actor.id, actor.companyId, name, *size, mime, chunkSize, totalChunks,
         idOrNull(folderId),
         fileUuid.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(fileUuid),
         now()});
    return QJsonObject{
        {u"upload_uuid"_s, uuid}, {u"chunk_size"_s, chunkSize}, {u"total_chunks"_s, totalChunks}};
}

// A SHA-256 built while chunks arrive in order, so completion can skip reading the whole file
// again.
struct Backend::RunningHash {
    Sha256 sha;
    // The next chunk index that can extend the hash; it equals the number of chunks hashed so far.
    qint64 nextIndex = 0;
};

Backend::RunningHash* Backend::runningHashFor(const QString& uploadUuid, qint64 index) {
    // Chunk 0 always starts a fresh hash, replacing any earlier one for this upload.
    if (index == 0) {
        auto& fresh = _runningHashes[uploadUuid];
        fresh = std::make_unique<RunningHash>();
        return fresh.get();
    }
    const auto it = _runningHashes.find(uploadUuid);
    if (it == _runningHashes.end())
        return nullptr;
    // Example: chunks 0, 1, 2 arrive in order and the hash reaches nextIndex 3; chunks 0 then 2
    // stop it at 1, and completion then gets no hash; chunk 1 sent twice erases it.
    if (index < it->second->nextIndex) {
        _runningHashes.erase(it); // a chunk already hashed is written again
        return nullptr;
    }
    // After a gap the hash stays true to the chunks before it, but can no longer grow.
    return index == it->second->nextIndex ? it->second.get() : nullptr;
}

QJsonObject Backend::storeChunk(const User& actor, const QString& uploadUuid, qint64 index,
                                const char* data, qint64 size) {
    const auto upload = requireOpenUpload(DB(), actor, uploadUuid);
    // Permissions taken away since the upload began stop it here.
    requireUploadPermission(actor, upload.fileUuid, upload.folderId);
    if (index < 0 || index >= upload.totalChunks)
        throw ApiError{422, u"Índice de fragmento fuera de rango"_s};
    // A short chunk is accepted here, but beginCompletion() counts only chunks of exactly the
    // expected size.
    if (size > upload.expectedChunkSize(index))
        throw ApiError{422, u"El fragmento es mayor de lo esperado"_s};
    RunningHash* running = runningHashFor(uploadUuid, index);
    // Chunks land at index × chunkSize in one part file, so they may arrive in any order.
    QFile part(partPath(uploadUuid));
    if (!part.open(QIODevice::ReadWrite | QIODevice::Unbuffered) ||
        !part.seek(index * upload.chunkSize) || part.write(data, size) != size)
        throw ApiError{500, u"No se pudo guardar el fragmento"_s};
    part.close();
    // The hash grows only after the write succeeded, so a failed chunk leaves it unchanged.
    if (running) {
        running->sha.add(data, size);
        ++running->nextIndex;
    }
    // INSERT OR REPLACE keeps one row per index, so a chunk sent again is counted once and its
    // latest size wins.
    run(DB(), u"INSERT OR REPLACE INTO upload_chunks(upload_uuid, idx, size) VALUES(?, ?, ?)"_s,
        {uploadUuid, index, size});
    auto q = run(DB(), u"SELECT COUNT(*) FROM upload_chunks WHERE upload_uuid = ?"_s, {uploadUuid});
    q.next();
    return QJsonObject{{u"upload_uuid"_s, uploadUuid},
                       {u"index"_s, index},
                       {u"received_chunks"_s, q.value(0).toLongLong()},
                       {u"total_chunks"_s, upload.totalChunks}};
}

UploadAssembly Backend::beginCompletion(const User& actor, const QString& uploadUuid) {
    const auto upload = requireOpenUpload(DB(), actor, uploadUuid);
    qint64 complete = 0;
    auto q =
        run(DB(), u"SELECT idx, size FROM upload_chunks WHERE upload_uuid = ?"_s, {uploadUuid});
    // A chunk counts only when its size is exactly the expected one for its index.
    while (q.next())
        if (q.value(1).toLongLong() == upload.expectedChunkSize(q.value(0).toLongLong()))
            ++complete;
    if (complete != upload.totalChunks)
        throw ApiError{422, u"El tamaño recibido no coincide con el declarado"_s};
    // The target is checked again, since the file or folder may have changed since
    // initiateUpload().
    checkUploadTarget(actor, upload.fileUuid, upload.folderId, upload.name);
    const QString path = partPath(uploadUuid);
    QFile part(path);
    // resize() leaves the part at exactly the declared size; for a zero-byte upload, opening it
    // also creates the empty file.
    if (!part.open(QIODevice::ReadWrite) || !part.resize(upload.size))
        throw ApiError{500, u"No se pudo preparar el archivo"_s};
    part.close();
    // From here on storeChunk() refuses this upload with 409, until abortCompletion() reopens it
    // or finishCompletion() removes it.
    run(DB(), u"UPDATE uploads SET state = 'completing' WHERE uuid = ?"_s, {uploadUuid});
    UploadAssembly assembly{uploadUuid, path, upload.size, {}};
    // Taken either way: should this completion fail, the upload takes chunks again.
    if (const auto node = _runningHashes.extract(uploadUuid);
        !node.empty() && node.mapped()->nextIndex == upload.totalChunks)
        assembly.hash = node.mapped()->sha.hexDigest();
    return assembly;
}

void Backend::abortCompletion(const QString& uploadUuid) {
    run(DB(), u"UPDATE uploads SET state = 'open' WHERE uuid = ?"_s, {uploadUuid});
}

QByteArray Backend::hashFile(const QString& path) {
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return {};
    Sha256 h;
    // Reads 1 MiB at a time; a read error or a file that cannot be opened gives an empty result.
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    while (true) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0)
            return {};
        if (n == 0)
            break;
        h.add(buffer.constData(), n);
    }
    return h.hexDigest();
}

QString Backend::takePart(const QString& uploadUuid, const QString& fileUuid, int version) {
    const QString blob = newBlob(fileUuid, version);
    // A rename within the data folder, which moves the part into the blob's place without copying
    // it.
    if (!QFile::rename(partPath(uploadUuid), blobPath(blob)))
        throw ApiError{500, u"No se pudo guardar el contenido"_s};
    return blob;
}

QJsonObject Backend::finishCompletion(const QString& uploadUuid, const QByteArray& hash,
                                      bool* created) {
    // Takes no actor: the user is the upload's owner, read from its row.
    const auto upload = loadUpload(DB(), uploadUuid);
    if (!upload)
        throw ApiError{404, u"Subida no encontrada"_s};
    const auto actorRow = userById(upload->userId);
    if (!actorRow)
        throw ApiError{404, u"Subida no encontrada"_s};
    const User& actor = *actorRow;
    const QString hashText = QString::fromLatin1(hash);

    Transaction tx(*this);
    FileRow row;
    // A replacement becomes a new version of the target file; otherwise the name is checked again
    // inside the transaction before a new file is inserted.
    if (!upload->fileUuid.isEmpty()) {
        const auto old = fileRowByUuid(actor.companyId, upload->fileUuid);
        if (!old)
            throw ApiError{422, u"El archivo indicado no existe"_s};
        const QString blob = takePart(uploadUuid, old->uuid, old->version + 1);
        row = addVersion(actor, *old, upload->size, hashText, blob);
        *created = false;
    } else {
        checkFileNameFree(actor.companyId, upload->folderId, upload->name, 0);
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString blob = takePart(uploadUuid, uuid, 1);
        row = insertFile(actor, uuid, upload->folderId, upload->name, upload->size,
                         inferMimeType(upload->name, upload->mimeType), hashText, blob);
        *created = true;
    }
    // The upload's rows go in the same transaction as the new file row, so a failed completion
    // keeps the upload.
    run(DB(), u"DELETE FROM upload_chunks WHERE upload_uuid = ?"_s, {uploadUuid});
    run(DB(), u"DELETE FROM uploads WHERE uuid = ?"_s, {uploadUuid});
    tx.commit();
    return fileRecord(row);
}

// ---------------------------------------------------------------- locks

QJsonObject Backend::lockRecord(qint64 fileId) const {
    // An empty object means no lock; locked_by repeats user_name.
    auto q = run(DB(),
                 u"SELECT l.file_id, l.user_id, u.name, l.expires_at_ms FROM locks l JOIN users u "
                 u"ON u.id = l.user_id"
                 " WHERE l.file_id = ?"_s,
                 {fileId});
    if (!q.next())
        return {};
    return QJsonObject{{u"file_id"_s, q.value(0).toLongLong()},
                       {u"user_id"_s, q.value(1).toLongLong()},
                       {u"user_name"_s, q.value(2).toString()},
                       {u"locked_by"_s, q.value(2).toString()},
                       {u"expires_at"_s, isoFromMs(q.value(3).toLongLong())}};
}

std::optional<qint64> Backend::lockHolder(qint64 fileId) const {
    auto q = run(DB(), u"SELECT user_id FROM locks WHERE file_id = ?"_s, {fileId});
    if (!q.next())
        return std::nullopt;
    return q.value(0).toLongLong();
}

// Example: a TTL of 120 seconds gives an expiry 120000 ms from now.
qint64 Backend::lockExpiry() const {
    return QDateTime::currentMSecsSinceEpoch() + qint64(_lockTtlSeconds) * 1000;
}

// broadcast is optional; without it, lock changes are still stored but announced to nobody. The
// channel is "presence-file." followed by the file's uuid.
void Backend::announceEditing(const QString& fileUuid, const QString& event, qint64 userId,
                              const QString& userName) {
    if (broadcast)
        broadcast(u"presence-file."_s + fileUuid, event,
                  QJsonObject{{u"user"_s, QJsonObject{{u"id"_s, userId}, {u"name"_s, userName}}}});
}

QJsonObject Backend::acquireLock(const User& actor, qint64 fileId) {
    // Due locks go first, so another user's lapsed lock no longer blocks this call.
    expireDueLocks();
    const auto file = requireFile(actor, fileId);
    require(accessOf(actor), Permission::Edit, file.folderId,
            u"No tienes permiso para editar este archivo"_s);
    const qint64 expires = lockExpiry();
    if (const auto holder = lockHolder(fileId)) {
        if (*holder != actor.id)
            throw ApiError{409, u"El documento está siendo editado por otro usuario"_s};
        // The holder taking the lock again only extends it, with no new FileEditingStarted.
        run(DB(), u"UPDATE locks SET expires_at_ms = ? WHERE file_id = ?"_s, {expires, fileId});
    } else {
        run(DB(),
            u"INSERT INTO locks(file_id, user_id, acquired_at, expires_at_ms) VALUES(?, ?, ?, ?)"_s,
            {fileId, actor.id, now(), expires});
        announceEditing(file.uuid, u"FileEditingStarted"_s, actor.id, actor.name);
    }
    scheduleLockTimer();
    return lockRecord(fileId);
}

QJsonObject Backend::renewLock(const User& actor, qint64 fileId) {
    expireDueLocks();
    const auto file = requireFile(actor, fileId);
    require(accessOf(actor), Permission::Edit, file.folderId,
            u"No tienes permiso para editar este archivo"_s);
    const auto holder = lockHolder(fileId);
    // Renewing a lock that is not held is a 409, unlike releaseLock(), which answers released:
    // false.
    if (!holder)
        throw ApiError{409, u"No tienes el bloqueo de este archivo"_s};
    if (*holder != actor.id)
        throw ApiError{409, u"El documento está siendo editado por otro usuario"_s};
    run(DB(), u"UPDATE locks SET expires_at_ms = ? WHERE file_id = ?"_s, {lockExpiry(), fileId});
    scheduleLockTimer();
    return lockRecord(fileId);
}

QJsonObject Backend::releaseLock(const User& actor, qint64 fileId) {
    expireDueLocks();
    const auto file = requireFile(actor, fileId);
    // Only the holder can give a lock back, and may do so with EDIT taken away since.
    require(accessOf(actor), Permission::View, file.folderId,
            u"No tienes permiso para ver este archivo"_s);
    const auto holder = lockHolder(fileId);
    if (!holder)
        return QJsonObject{{u"released"_s, false}};
    if (*holder != actor.id)
        throw ApiError{409, u"El bloqueo pertenece a otro usuario"_s};
    run(DB(), u"DELETE FROM locks WHERE file_id = ?"_s, {fileId});
    announceEditing(file.uuid, u"FileEditingStopped"_s, actor.id, actor.name);
    scheduleLockTimer();
    return QJsonObject{{u"released"_s, true}};
}

QJsonObject Backend::lockStatus(const User& actor, qint64 fileId) {
    expireDueLocks();
    const auto file = requireFile(actor, fileId);
    require(accessOf(actor), Permission::View, file.folderId,
            u"No tienes permiso para ver este archivo"_s);
    // owned_by_me compares the lock holder's id with the asking user's.
    const auto lock = lockRecord(fileId);
    if (lock.isEmpty())
        return QJsonObject{{u"locked"_s, false},
                           {u"locked_by"_s, QJsonValue()},
                           {u"owned_by_me"_s, false},
                           {u"expires_at"_s, QJsonValue()}};
    return QJsonObject{{u"locked"_s, true},
                       {u"locked_by"_s, lock.value(u"user_name"_s)},
                       {u"locked_by_id"_s, lock.value(u"user_id"_s)},
                       {u"owned_by_me"_s, lock.value(u"user_id"_s).toInteger() == actor.id},
                       {u"expires_at"_s, lock.value(u"expires_at"_s)}};
}

void Backend::expireDueLocks() {
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    auto q = run(
        DB(),
        u"SELECT l.file_id, l.user_id, u.name, f.uuid FROM locks l JOIN users u ON u.id = l.user_id"
        " JOIN files f ON f.id = l.file_id WHERE l.expires_at_ms <= ?"_s,
        {nowMs});
    // The due locks are collected first and deleted afterwards, each with its own FileLockExpired
    // announcement.
    QList<std::tuple<qint64, qint64, QString, QString>> due;
    while (q.next())
        due.append({q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(),
                    q.value(3).toString()});
    for (const auto& [fileId, userId, userName, uuid] : due) {
        run(DB(), u"DELETE FROM locks WHERE file_id = ?"_s, {fileId});
        announceEditing(uuid, u"FileLockExpired"_s, userId, userName);
    }
}

void Backend::expireAllLocks() {
    // An expiry of 0 makes every lock due, so the call below removes and announces all of them.
    run(DB(), u"UPDATE locks SET expires_at_ms = 0"_s);
    expireDueLocks();
    scheduleLockTimer();
}

// At least 1 second; the new TTL applies only to locks acquired or renewed afterwards.
void Backend::setLockTtlSeconds(int seconds) {
    _lockTtlSeconds = std::max(1, seconds);
}

void Backend::scheduleLockTimer() {
    auto q = run(DB(), u"SELECT MIN(expires_at_ms) FROM locks"_s);
    if (!q.next() || q.value(0).isNull()) {
        _lockTimer.stop();
        return;
    }
    // +1 ms wakes the timer just after the earliest expiry; the wait is clamped to a day because
    // QTimer takes an int, and a later lock is rescheduled on that wake. Example: an expiry 5000
    // ms away gives 5001.
    const qint64 wait = std::clamp<qint64>(
        q.value(0).toLongLong() - QDateTime::currentMSecsSinceEpoch() + 1, 0, 24 * 3600 * 1000);
    _lockTimer.start(int(wait));
}

QJsonArray Backend::allLocks() const {
    QJsonArray out;
    auto q = run(DB(), u"SELECT file_id FROM locks ORDER BY file_id"_s);
    while (q.next()) {
        auto lock = lockRecord(q.value(0).toLongLong());
        lock.remove(u"locked_by"_s);
        out.append(lock);
    }
    return out;
}

// ---------------------------------------------------------------- sharing

QString Backend::subjectName(const QString& type, qint64 id) const {
    // An empty name when the user or group no longer exists.
    auto q = type == u"user"_s ? run(DB(), u"SELECT name FROM users WHERE id = ?"_s, {id})
                               : run(DB(), u"SELECT name FROM user_groups WHERE id = ?"_s, {id});
    return q.next() ? q.value(0).toString() : QString();
}

static const char kAclColumns[] =
    "id, folder_id, subject_type, subject_id, permissions, created_at, updated_at";

QJsonArray Backend::aclEntries(const User& actor, qint64 folderId) const {
    requireFolder(actor, folderId);
    // VIEW on a folder is enough to read its access list.
    require(accessOf(actor), Permission::View, folderId,
            u"No tienes permiso para ver esta carpeta"_s);
    return aclRecords(folderId);
}

QJsonArray Backend::aclRecords(qint64 folderId) const {
    QJsonArray out;
    auto q = run(DB(),
                 u"SELECT %1 FROM acl_entries WHERE folder_id = ? ORDER BY id"_s.arg(
                     QLatin1StringView(kAclColumns)),
                 {folderId});
    while (q.next()) {
        const QString type = q.value(2).toString();
        out.append(QJsonObject{
            {u"id"_s, q.value(0).toLongLong()},
            {u"folder_id"_s, q.value(1).toLongLong()},
            {u"subject_type"_s, type},
            {u"subject_id"_s, q.value(3).toLongLong()},
            {u"subject_name"_s, subjectName(type, q.value(3).toLongLong())},
            {u"permissions"_s, QJsonDocument::fromJson(q.value(4).toString().toUtf8()).array()},
            {u"created_at"_s, q.value(5).toString()},
            {u"updated_at"_s, q.value(6).toString()}});
    }
    return out;
}

QJsonObject Backend::grantAcl(const User& actor, qint64 folderId, const QJsonObject& body,
                              bool* created) {
    requireFolder(actor, folderId);
    const auto rules = accessOf(actor);
    // Only MANAGE may change a list, and owners and administrators hold it (rules 1, 3 and 5).
    require(rules, Permission::Manage, folderId,
            u"No tienes permiso para cambiar los permisos de esta carpeta"_s);
    const QString type = body.value(u"subject_type"_s).toString();
    if (type != u"user"_s && type != u"group"_s)
        throw ApiError{422, u"El tipo de destinatario no es válido"_s};
    const auto subjectId = jsonInteger(body.value(u"subject_id"_s));
    if (!subjectId)
        throw ApiError{422, u"El destinatario es obligatorio"_s};
    auto exists =
        type == u"user"_s
            ? run(DB(), u"SELECT COUNT(*) FROM users WHERE id = ? AND company_id = ?"_s,
                  {*subjectId, actor.companyId})
            : run(DB(), u"SELECT COUNT(*) FROM user_groups WHERE id = ? AND company_id = ?"_s,
                  {*subjectId, actor.companyId});
    if (!exists.next() || exists.value(0).toLongLong() == 0)
        throw ApiError{422, u"El destinatario no existe"_s};
    const auto permissionsValue = body.value(u"permissions"_s);
    if (!permissionsValue.isArray() || permissionsValue.toArray().isEmpty())
        throw ApiError{422, u"Indica al menos un permiso"_s};
    QJsonArray permissions;
    for (const auto& p : permissionsValue.toArray()) {
        if (!p.isString() || !permissionFromCode(p.toString()))
            throw ApiError{422,
                           u"Permiso no válido: %1"_s.arg(p.isString() ? p.toString() : u"?"_s)};
        // Repeated codes are dropped, keeping the first order: ["VIEW","VIEW","EDIT"] is stored as
        // ["VIEW","EDIT"].
        if (!permissions.contains(p))
            permissions.append(p);
    }
    const QString permissionsText = compactJson(permissions);
    const QString t = now();
    Transaction tx(*this);
    // A folder's own list replaces the one it inherits: its first entry starts from a copy
    // of that one, so that nobody (the granter included) loses what he held there.
    if (const OptionalId inherited = rules.listFolder(folderId);
        inherited && *inherited != folderId)
        run(DB(),
            u"INSERT INTO acl_entries(company_id, folder_id, subject_type, subject_id, "
            u"permissions, granted_by, created_at, updated_at)"
            " SELECT company_id, ?, subject_type, subject_id, permissions, granted_by, ?, ?"
            " FROM acl_entries WHERE folder_id = ? ORDER BY id"_s,
            {folderId, t, t, *inherited});
    // The entry for this subject, if any, is replaced, including one just copied from the
    // inherited list, so the new codes take over for that subject.
    auto existing = run(
        DB(),
        u"SELECT id FROM acl_entries WHERE folder_id = ? AND subject_type = ? AND subject_id = ?"_s,
        {folderId, type, *subjectId});
    qint64 id;
    if (existing.next()) {
        id = existing.value(0).toLongLong();
        run(DB(), u"UPDATE acl_entries SET permissions = ?, updated_at = ? WHERE id = ?"_s,
            {permissionsText, t, id});
        *created = false;
    } else {
        id = run(DB(),
                 u"INSERT INTO acl_entries(company_id, folder_id, subject_type, subject_id, "
                 u"permissions, granted_by,"
                 " created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"_s,
                 {actor.companyId, folderId, type, *subjectId, permissionsText, actor.id, t, t})
                 .lastInsertId()
                 .toLongLong();
        *created = true;
    }
    tx.commit();
    // The entry as stored, told whether or not the grant leaves the granter able to read it.
    for (const auto& entry : aclRecords(folderId))
        if (entry.toObject().value(u"id"_s).toInteger() == id)
            return entry.toObject();
    return {};
}

void Backend::revokeAcl(const User& actor, qint64 entryId) {
    auto q = run(DB(), u"SELECT folder_id FROM acl_entries WHERE id = ? AND company_id = ?"_s,
                 {entryId, actor.companyId});
    if (!q.next())
        throw ApiError{404, u"Permiso no encontrado"_s};
    require(accessOf(actor), Permission::Manage, q.value(0).toLongLong(),
            u"No tienes permiso para cambiar los permisos de esta carpeta"_s);
    // Removing a folder's last entry makes it inherit the nearest list above it again (rule 4).
    run(DB(), u"DELETE FROM acl_entries WHERE id = ?"_s, {entryId});
}

QJsonObject Backend::shareLinkRecord(qint64 id) const {
    auto q =
        run(DB(),
            u"SELECT id, company_id, resource_type, resource_id, token, allow_download, created_by,"
            " created_at FROM share_links WHERE id = ?"_s,
            {id});
    if (!q.next())
        return {};
    const QString type = q.value(2).toString();
    const qint64 resourceId = q.value(3).toLongLong();
    auto nameQuery = type == u"folder"_s
                         ? run(DB(), u"SELECT name FROM folders WHERE id = ?"_s, {resourceId})
                         : run(DB(), u"SELECT name FROM files WHERE id = ?"_s, {resourceId});
    const QString token = q.value(4).toString();
    // expires_at is always null, and resource_name stays empty once the shared resource is gone.
    return QJsonObject{
        {u"id"_s, q.value(0).toLongLong()},
        {u"resource_type"_s, type},
        {u"resource_id"_s, resourceId},
        {u"resource_name"_s, nameQuery.next() ? nameQuery.value(0).toString() : QString()},
        {u"token"_s, token},
        {u"url"_s, _publicBaseUrl + u"/s/"_s + token},
        {u"allow_download"_s, q.value(5).toBool()},
        {u"expires_at"_s, QJsonValue()},
        {u"created_by"_s, q.value(6).toLongLong()},
        {u"created_at"_s, q.value(7).toString()}};
}

// A folder shares its own permissions; a file shares its folder's, where an empty inner id means
// the top level. nullopt means the resource does not exist.
std::optional<OptionalId> Backend::sharedFolder(qint64 companyId, const QString& type,
                                                qint64 resourceId) const {
    if (type == u"folder"_s) {
        if (!folderRow(companyId, resourceId))
            return std::nullopt;
        return OptionalId(resourceId);
    }
    const auto file = fileRowById(companyId, resourceId);
    if (!file)
        return std::nullopt;
    return file->folderId;
}

void Backend::requireSharing(const User& actor, const QString& type, qint64 resourceId) const {
    const auto folder = sharedFolder(actor.companyId, type, resourceId);
    if (!folder)
        throw ApiError{422, u"El recurso no existe"_s};
    require(accessOf(actor), Permission::Share, *folder,
            type == u"folder"_s ? u"No tienes permiso para compartir esta carpeta"_s
                                : u"No tienes permiso para compartir este archivo"_s);
}

QJsonObject Backend::shareLinks(const User& actor, const QString& q, Page page) const {
    const auto rules = accessOf(actor);
    QJsonArray all;
    auto query = run(DB(),
                     u"SELECT id, resource_type, resource_id FROM share_links WHERE company_id = ?"
                     " ORDER BY id"_s,
                     {actor.companyId});
    while (query.next()) {
        const auto folder =
            sharedFolder(actor.companyId, query.value(1).toString(), query.value(2).toLongLong());
        // Links to resources the user cannot see, or that no longer exist, are skipped before the
        // name search.
        if (!folder || !rules.may(Permission::View, *folder))
            continue;
        const auto link = shareLinkRecord(query.value(0).toLongLong());
        if (!q.isEmpty() &&
            !link.value(u"resource_name"_s).toString().contains(q, Qt::CaseInsensitive))
            continue;
        all.append(link);
    }
    return paginate(all, page);
}

QJsonObject Backend::createShareLink(const User& actor, const QJsonObject& body) {
    const QString type = body.value(u"resource_type"_s).toString();
    if (type != u"folder"_s && type != u"file"_s)
        throw ApiError{422, u"El tipo de recurso no es válido"_s};
    const auto resourceId = jsonInteger(body.value(u"resource_id"_s));
    if (!resourceId)
        throw ApiError{422, u"El recurso es obligatorio"_s};
    requireSharing(actor, type, *resourceId);
    const auto allow = body.value(u"allow_download"_s);
    // Only a JSON boolean is allowed; an absent or null allow_download defaults to true.
    if (!allow.isUndefined() && !allow.isNull() && !allow.isBool())
        throw ApiError{422, u"El valor de allow_download no es válido"_s};
    const qint64 id = run(DB(),
                          u"INSERT INTO share_links(company_id, resource_type, resource_id, token, "
                          u"allow_download,"
                          " created_by, created_at) VALUES(?, ?, ?, ?, ?, ?, ?)"_s,
                          {actor.companyId, type, *resourceId, randomHex(16),
                           allow.isBool() ? allow.toBool() : true, actor.id, now()})
                          .lastInsertId()
                          .toLongLong();
    return shareLinkRecord(id);
}

void Backend::deleteShareLink(const User& actor, qint64 id) {
    auto q =
        run(DB(),
            u"SELECT resource_type, resource_id FROM share_links WHERE id = ? AND company_id = ?"_s,
            {id, actor.companyId});
    if (!q.next())
        throw ApiError{404, u"Enlace no encontrado"_s};
    // Deleting a link needs the same SHARE permission that making it did.
    requireSharing(actor, q.value(0).toString(), q.value(1).toLongLong());
    run(DB(), u"DELETE FROM share_links WHERE id = ?"_s, {id});
}

std::optional<std::pair<QString, qint64>> Backend::shareLinkTarget(const QString& token) const {
    auto q =
        run(DB(),
            u"SELECT resource_type, resource_id, allow_download FROM share_links WHERE token = ?"_s,
            {token});
    if (!q.next())
        return std::nullopt;
    // A file link without download comes back under the type "file-nodownload"; folder links keep
    // "folder" whatever allow_download says.
    if (q.value(0).toString() == u"file"_s && !q.value(2).toBool())
        return std::pair{u"file-nodownload"_s, q.value(1).toLongLong()};
    return std::pair{q.value(0).toString(), q.value(1).toLongLong()};
}

QJsonObject Backend::publicFolderListing(qint64 folderId) const {
    auto q =
        run(DB(), u"SELECT %1 FROM folders WHERE id = ?"_s.arg(QLatin1StringView(kFolderColumns)),
            {folderId});
    if (!q.next())
        throw ApiError{404, u"Carpeta no encontrada"_s};
    const auto folder = readFolder(q);
    // Found by id alone, with no company or permission check, and the listing is not filtered.
    auto listing = folderContents(folder.companyId, folderId, nullptr);
    listing.insert(u"folder"_s, folderRecord(folder));
    return listing;
}

// ---------------------------------------------------------------- whole-state reads

QJsonArray Backend::allFolders() const {
    // This and the whole-state reads below span every company and check no permissions.
    QJsonArray out;
    auto q =
        run(DB(), u"SELECT %1 FROM folders ORDER BY id"_s.arg(QLatin1StringView(kFolderColumns)));
    while (q.next())
        out.append(folderRecord(readFolder(q)));
    return out;
}

QJsonArray Backend::allFiles() const {
    QJsonArray out;
    auto q = run(DB(), u"SELECT %1 FROM files ORDER BY id"_s.arg(QLatin1StringView(kFileColumns)));
    while (q.next())
        out.append(fileRecord(readFile(q)));
    return out;
}

std::optional<QByteArray> Backend::fileContent(const QString& uuid) const {
    auto q = run(DB(), u"SELECT blob FROM files WHERE uuid = ?"_s, {uuid});
    if (!q.next())
        return std::nullopt;
    // Only the current version's blob is read; nullopt also when that blob cannot be opened.
    QFile in(blobPath(q.value(0).toString()));
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    return in.readAll();
}

bool Backend::overwriteContent(const QString& uuid, const QByteArray& bytes) {
    auto q = run(DB(), u"SELECT blob FROM files WHERE uuid = ?"_s, {uuid});
    if (!q.next())
        return false;
    // The blob is rewritten in place; the row's size and hash stay as recorded.
    QSaveFile out(blobPath(q.value(0).toString()));
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit();
}

std::optional<QJsonObject> Backend::folderByPath(const QString& relPath) const {
    // Paths are resolved only within the first company.
    const qint64 company = firstCompanyId();
    OptionalId parent;
    std::optional<FolderRow> found;
    // Example: "A/B" finds A among the top-level folders, then B among A's children; an empty path
    // returns nullopt.
    for (const auto& segment : relPath.split(u'/', Qt::SkipEmptyParts)) {
        found.reset();
        for (const auto& child : childFolders(company, parent))
            if (child.name == segment) {
                found = child;
                break;
            }
        if (!found)
            return std::nullopt;
        parent = found->id;
    }
    if (!found)
        return std::nullopt;
    return folderRecord(*found);
}

std::optional<QJsonObject> Backend::fileByPath(const QString& relPath) const {
    const qint64 company = firstCompanyId();
    // With no slash the file is looked for at the top level: slash is -1, so mid(0) is the whole
    // path.
    const int slash = relPath.lastIndexOf(u'/');
    OptionalId folderId;
    if (slash >= 0) {
        const auto folder = folderByPath(relPath.left(slash));
        if (!folder)
            return std::nullopt;
        folderId = folder->value(u"id"_s).toInteger();
    }
    // Example: "A/B/x.txt" looks in folder "A/B" for the name "x.txt".
    const QString name = relPath.mid(slash + 1);
    for (const auto& f : filesIn(company, folderId))
        if (f.name == name)
            return fileRecord(f);
    return std::nullopt;
}

} // namespace ondrel::devserver
