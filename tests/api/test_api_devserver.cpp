// The REST client against the reference server: one signed-in user goes through every
// endpoint, and the server's own state confirms what each call did.

#include "api/api_client.h"
#include "api/errors.h"
#include "api/records.h"
#include "api/upload.h"
#include "api_wire.h"

#include <devserver/dev_server.h>

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace ondrel;
using namespace ondrel::testing;
namespace dev = ondrel::devserver;

namespace {

QString nameOf(const RemoteFolder& f) {
    return f.displayName();
}
QString nameOf(const RemoteFile& f) {
    return f.name;
}
QString nameOf(const Person& p) {
    return p.name;
}

template <typename T> bool hasName(const std::vector<T>& list, const QString& name) {
    return std::any_of(list.cbegin(), list.cend(),
                       [&](const T& item) { return nameOf(item) == name; });
}

template <typename T> std::optional<T> findById(const std::vector<T>& list, qint64 id) {
    for (const T& item : list)
        if (item.id == id)
            return item;
    return std::nullopt;
}

QString apiError(QCoro::Task<QByteArray> task) {
    const Outcome outcome = outcomeOf(std::move(task));
    return outcome.kind + QStringLiteral(": ") + outcome.text;
}

// Runs one step of the story; an error the step did not expect fails it with its text.
template <typename Step> void step(Step&& body) {
    // The try block catches only exceptions. A failed QVERIFY or QCOMPARE inside the body records
    // the failure and returns from the private story method itself, so nothing propagates here.
    try {
        body();
    } catch (const std::exception& e) {
        // errorText turns whatever wait threw into readable text. QFAIL records it as the slot's
        // failure and returns, so a story that throws stops at the step that threw.
        QFAIL(qPrintable(errorText(e)));
    }
}

} // namespace

// Qt Test runs private slots in declaration order. signIn creates the _ana client, and every later
// slot depends on it. If signIn fails, _ana stays null: the data-driven slot then fails at
// QVERIFY(_ana), and foldersAndFiles fails through step on the first call it makes through _ana.
class ApiDevServerTest : public QObject {
    Q_OBJECT

    std::unique_ptr<dev::DevServer> _server;
    // Held in a shared_ptr because uploadSequence takes the client by shared pointer. Null until
    // _signIn constructs it.
    std::shared_ptr<ApiClient> _ana;
    // Holds the upload source file and the download target. It must be valid before any slot
    // writes there, which initTestCase checks.
    QTemporaryDir _dir;

private Q_SLOTS:
    // Starts one server for every slot. If start fails it fills error, and QVERIFY2 aborts the
    // whole run with that text.
    void initTestCase() {
        _server = std::make_unique<dev::DevServer>();
        QString error;
        QVERIFY2(_server->start(&error), qPrintable(error));
        QVERIFY(_dir.isValid());
    }
    // Releases the client before the server it talks to.
    void cleanupTestCase() {
        _ana.reset();
        _server.reset();
    }

    void signIn() {
        step([this] { _signIn(); });
    }
    void foldersAndFiles() {
        step([this] { _foldersAndFiles(); });
    }

    // The server assembles an upload before it answers its completion; the silence
    // allowed grows with the file's size.
    void completionWaitsLongerForLargerFiles_data() {
        QTest::addColumn<qint64>("declaredSize"); // the size handed to completeUpload
        QTest::addColumn<QString>("outcome");
        // With a declared size of 0 there is no extra allowance, so the 700 ms delay below
        // outlasts the 250 ms inactivity timeout and the call fails with the client's timeout
        // text.
        QTest::newRow("size not given: the plain limit")
            << qint64(0) << QStringLiteral("TimeoutError: El servidor no respondió en 1 segundo");
        // Declaring the 5 bytes actually uploaded earns the extra allowance, so the same 700 ms
        // delay is tolerated.
        QTest::newRow("one chunk: a second more") << qint64(5) << QStringLiteral("ok");
    }
    void completionWaitsLongerForLargerFiles() {
        QFETCH(qint64, declaredSize);
        QFETCH(QString, outcome);
        QVERIFY(_ana);
        const QString name = QStringLiteral("ensamblado-%1.txt").arg(declaredSize);
        // No parent folder is given. The declared size of 5 matches the single chunk "hola!" sent
        // next, and the name includes the row's size so the two rows do not collide.
        const QString upload = wait(_ana->initiateUpload(std::nullopt, name, 5));
        wait(_ana->uploadChunk(upload, 0, QByteArray("hola!")));
        dev::Fault slow;
        slow.delayMs = 700;
        // The delay applies only to the completion route of this upload, so the initiate and chunk
        // calls above were not slowed.
        _server->injectFault("POST", QStringLiteral("/api/v1/files/upload/%1/complete").arg(upload),
                             slow);
        // 250 ms is far below the injected 700 ms, so only a size-based allowance can keep the
        // call alive.
        _ana->setInactivityTimeout(std::chrono::milliseconds(250));
        const Outcome result = outcomeOf(asBytes(_ana->completeUpload(upload, declaredSize)));
        // Restoring the timeout and clearing the fault come before any comparison, because a
        // failed QCOMPARE returns at once and would leave the next row with the short timeout and
        // the delay still injected.
        _ana->setInactivityTimeout(ApiClient::defaultInactivityTimeout);
        _server->clearFaults();
        // Success is compared by kind alone. A failure is compared as "kind: text", the same form
        // apiError builds.
        QCOMPARE(result.kind == QStringLiteral("ok")
                     ? result.kind
                     : result.kind + QStringLiteral(": ") + result.text,
                 outcome);
        // A reply of ok is not enough on its own: the server must also hold the assembled file
        // under its name.
        if (outcome == QStringLiteral("ok"))
            QCOMPARE(_server->fileByPath(name).has_value(), true);
    }

private:
    // The refused login comes first and must leave no token behind. A client that kept a token
    // after a failed login would pass the later checks for the wrong reason.
    void _signIn() {
        const dev::Account ana = _server->ana();
        _ana = std::make_shared<ApiClient>(_server->baseUrl());
        QCOMPARE(apiError(asBytes(_ana->login(QStringLiteral("mac-ana"), ana.email,
                                              QStringLiteral("no es la clave")))),
                 QStringLiteral("ApiException: Credenciales incorrectas"));
        QVERIFY(!_ana->token());

        // A successful login stores the token and the realtime settings on the client itself,
        // which the checks after it read back.
        const auto user = wait(_ana->login(QStringLiteral("mac-ana"), ana.email, ana.password));
        QCOMPARE(user.name, std::optional<QString>(ana.name));
        QCOMPARE(user.id, std::optional<qint64>(ana.id));
        QVERIFY(_ana->token() && !_ana->token()->isEmpty());
        QVERIFY(_ana->realtimeSettings());
        QCOMPARE(_ana->realtimeSettings()->port, std::optional<qint64>(_server->wsPort()));

        const auto me = wait(_ana->me());
        QVERIFY(me.realtime);
        wait(_ana->registerDevice(QStringLiteral("0f8c2b1e-device"), QStringLiteral("mac-ana")));

        // A client built directly from a made-up token, without logging in, must be refused by
        // me().
        ApiClient stranger(_server->baseUrl(), QStringLiteral("token-falso"));
        QCOMPARE(apiError(asBytes(stranger.me())), QStringLiteral("ApiException: No autenticado"));
    }

    // One continuous story in which each stage uses ids, uuids and files from earlier stages, so
    // the stages cannot be reordered or run separately.
    void _foldersAndFiles() {
        const qint64 top = wait(_ana->createFolder(QStringLiteral("Proyectos"), std::nullopt)).id;
        const qint64 child = wait(_ana->createFolder(QStringLiteral("Año 2024"), top)).id;
        wait(_ana->renameFolder(child, QStringLiteral("Año 2025")));

        // folderTree returns a flat list. The renamed folder is found by id, and its parentId
        // proves it still sits under top.
        const auto tree = wait(_ana->folderTree());
        const auto renamed = findById(tree, child);
        QVERIFY(renamed);
        QCOMPARE(renamed->name, std::optional<QString>(QStringLiteral("Año 2025")));
        QCOMPARE(renamed->parentId, std::optional<qint64>(top));
        QVERIFY(hasName(wait(_ana->folders()).folders, QStringLiteral("Proyectos")));
        QVERIFY(hasName(wait(_ana->folders(top)).folders, QStringLiteral("Año 2025")));

        // Upload from memory, then from a file in two chunks.
        BytesUploadSource note(QByteArray("hola, año nuevo\n"));
        // An empty optional becomes an empty uuid, so the content check below fails instead of
        // dereferencing nothing.
        const QString noteUuid =
            wait(uploadSequence(_ana, note, QStringLiteral("nota.txt"), child, std::nullopt))
                .value_or(QString());
        QCOMPARE(_server->fileContent(noteUuid), std::optional<QByteArray>("hola, año nuevo\n"));

        // chunkSize + 1000 bytes forces exactly two chunks: one full chunk, then 1000 bytes.
        const QByteArray big = pattern(ApiClient::chunkSize + 1000, 5);
        const QString bigPath = _dir.filePath(QStringLiteral("plano.bin"));
        {
            QFile file(bigPath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(big), big.size());
        }
        FileUploadSource plan(bigPath, big.size());
        QCryptographicHash sent(QCryptographicHash::Sha256);
        // Hashing the chunks as the source reads them lets the server's reported hash be checked
        // against what was actually sent.
        plan.onRead = [&](const QByteArray& chunk) { sent.addData(chunk); };
        const QString planUuid =
            wait(uploadSequence(_ana, plan, QStringLiteral("plano.bin"), top, std::nullopt))
                .value_or(QString());
        QVERIFY(_server->fileContent(planUuid) == big);

        // Replacing the content keeps the file.
        BytesUploadSource newer(QByteArray("versión 2"));
        // Passing noteUuid as the last argument replaces the content of the existing file. The
        // uuid stays the same, which is why the same noteUuid is checked right after.
        wait(uploadSequence(_ana, newer, QStringLiteral("nota.txt"), child, noteUuid));
        QCOMPARE(_server->fileContent(noteUuid), std::optional<QByteArray>("versión 2"));

        // Listing and search.
        const auto all = wait(_ana->files());
        QVERIFY(hasName(all, QStringLiteral("nota.txt")) &&
                hasName(all, QStringLiteral("plano.bin")));
        for (const RemoteFile& file : all) {
            if (file.uuid == planUuid) {
                // The server's hash must equal the lowercase hex SHA-256 of the bytes read during
                // the upload.
                QCOMPARE(file.hash,
                         std::optional<QString>(QString::fromLatin1(sent.result().toHex())));
                QCOMPARE(file.size, qint64(big.size()));
            }
        }
        // Searching for "nota" must match only the note, giving its numeric id for the rename,
        // lock and share calls below.
        const auto found = wait(_ana->files(QStringLiteral("nota")));
        QCOMPARE(found.size(), size_t(1));
        const qint64 noteId = found.at(0).id;
        wait(_ana->renameFile(noteId, QStringLiteral("nota final.txt")));
        QVERIFY(hasName(wait(_ana->files(QStringLiteral("nota final"))),
                        QStringLiteral("nota final.txt")));
        // allFiles must count the same files as the unfiltered files() listing.
        QCOMPARE(wait(_ana->allFiles()).size(), all.size());

        // Both download forms.
        QCOMPARE(wait(_ana->download(noteUuid)), QByteArray("versión 2"));
        // QSaveFile writes to a temporary file and only renames it onto the target at commit(), so
        // the copy is read after the commit.
        QSaveFile target(_dir.filePath(QStringLiteral("descargado.bin")));
        QVERIFY(target.open(QIODevice::WriteOnly));
        // downloadTo returns the number of bytes it wrote, which must equal the uploaded size.
        QCOMPARE(wait(_ana->downloadTo(planUuid, &target)), qint64(big.size()));
        QVERIFY(target.commit());
        QFile copy(_dir.filePath(QStringLiteral("descargado.bin")));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == big);
        QCOMPARE(apiError(asBytes(_ana->download(QStringLiteral("no-existe")))),
                 QStringLiteral("ApiException: Error al descargar"));

        // The change feed tells the same story, after a cursor and from the start.
        const auto events = wait(_ana->changes(0));
        QVERIFY(!events.empty());
        const qint64 cursor = events.back().id;
        QVERIFY(wait(_ana->changes(cursor)).empty());
        bool sawFolder = false;
        for (const ChangeEvent& event : events) {
            if (event.isFolderEvent() && event.name)
                sawFolder = true;
        }
        QVERIFY(sawFolder);

        // Locks: Ana takes, Bruno is refused and sees who holds it.
        auto bruno = std::make_shared<ApiClient>(_server->baseUrl(), _server->bruno().token);
        wait(_ana->acquireLock(noteId));
        const auto mine = wait(_ana->lockStatus(noteId));
        QVERIFY(mine.locked && mine.ownedByMe);
        QCOMPARE(apiError(asBytes(bruno->acquireLock(noteId))),
                 QStringLiteral("ApiException: El documento está siendo editado por otro usuario"));
        const auto theirs = wait(bruno->lockStatus(noteId));
        QVERIFY(theirs.locked && !theirs.ownedByMe);
        QCOMPARE(theirs.lockedBy, std::optional<QString>(_server->ana().name));
        wait(_ana->renewLock(noteId));
        // A release by someone who does not hold the lock completes without error, so the next
        // line proves the lock is still held.
        wait(bruno->releaseLock(noteId)); // refused by the server, not reported
        QVERIFY(wait(_ana->lockStatus(noteId)).locked);
        wait(_ana->releaseLock(noteId));
        QVERIFY(!wait(_ana->lockStatus(noteId)).locked);

        // Share links.
        const auto link = wait(_ana->createShareLink(noteId, QStringLiteral("file")));
        QVERIFY(link.id);
        const qint64 linkId = *link.id;
        QVERIFY(findById(wait(_ana->shareLinks()), linkId));
        QVERIFY(wait(_ana->deleteShareLink(linkId)).done());
        QVERIFY(!findById(wait(_ana->shareLinks()), linkId));
        // Deleting an already deleted link still reports done, the same as a first delete.
        QVERIFY(wait(_ana->deleteShareLink(linkId)).done()); // gone already: not a refusal

        // Access list for a group of the company.
        const auto people = wait(_ana->companyPeople());
        QVERIFY(hasName(people.users, _server->bruno().name));
        QVERIFY(hasName(people.groups, QStringLiteral("Diseño")));
        // The group's id is taken from the server's own state, since companyPeople is only checked
        // by name.
        const qint64 group = _server->groupId(QStringLiteral("Diseño"));
        // The grant is made on the top folder, and the single entry listed afterwards must keep
        // both permissions in the order they were given.
        wait(_ana->grantAcl(top, {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")}, group,
                            QStringLiteral("group")));
        const auto entries = wait(_ana->aclEntries(top));
        QCOMPARE(entries.size(), size_t(1));
        const AccessEntry& entry = entries.at(0);
        QCOMPARE(entry.subjectName, std::optional<QString>(QStringLiteral("Diseño")));
        QCOMPARE(entry.permissions,
                 (QStringList{QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")}));
        QVERIFY(entry.id);
        QVERIFY(wait(_ana->revokeAcl(*entry.id)).done());
        QVERIFY(wait(_ana->aclEntries(top)).empty());
        QVERIFY(wait(_ana->revokeAcl(*entry.id)).done()); // gone already: not a refusal

        // Deletes.
        wait(_ana->deleteFile(planUuid));
        QVERIFY(!hasName(wait(_ana->files()), QStringLiteral("plano.bin")));
        wait(_ana->deleteFolder(top));
        QVERIFY(!hasName(wait(_ana->folders()).folders, QStringLiteral("Proyectos")));
        // Deleting the same folder a second time must return without throwing.
        wait(_ana->deleteFolder(top)); // gone already: not reported
    }
};

// Runs the tests without a GUI application. The moc include that follows is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(ApiDevServerTest)
#include "test_api_devserver.moc"
