// What a user who may only look at a folder sees when he tries to change it, against the
// reference server enforcing its access lists: the server's own words as a message, and
// neither the listing, the share dialog nor the server showing the change as made.

#include "files_world.h"

#include "api/api_client.h"
#include "ui/upload_queue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace ondrel;
using namespace ondrel::testing;
using Action = FileListModel::Action;

namespace {

// Ana's folder "Normativa" (a file, a sub-folder, a public link), which Bruno may see and
// download and nothing more.
struct World : ServerWorld {
    qint64 rules = 0;
    qint64 minutes = 0;
    qint64 timetable = 0;
    qint64 link = 0;
    qint64 entry = 0;
    std::shared_ptr<ApiClient> ana;

    World() {
        if (!started)
            return;
        const qint64 owner = server.ana().id;
        rules = id(server.createFolder(owner, QStringLiteral("Normativa"), std::nullopt));
        minutes = id(server.createFolder(owner, QStringLiteral("Actas"), rules));
        timetable =
            id(server.createFile(owner, rules, QStringLiteral("horario.txt"), "lunes a viernes"));
        entry = id(server.grantAccess(owner, rules, QStringLiteral("user"), server.bruno().id,
                                      {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")}));
        ana = std::make_shared<ApiClient>(server.baseUrl(), server.ana().token);
        const ShareLink created = wait(ana->createShareLink(rules, QStringLiteral("folder")));
        link = created.id.value_or(0);
    }

    // What the server holds, to compare before and after a refusal.
    QByteArray state() const {
        QJsonObject all{{QStringLiteral("folders"), server.folders()},
                        {QStringLiteral("files"), server.files()},
                        {QStringLiteral("locks"), server.locks()}};
        return QJsonDocument(all).toJson(QJsonDocument::Compact);
    }
    QStringList links() const {
        QStringList out;
        for (const ShareLink& l : wait(ana->shareLinks()))
            out.append(l.token);
        return out;
    }
    QStringList acl() const {
        QStringList out;
        for (const AccessEntry& e : wait(ana->aclEntries(rules)))
            out.append(e.subjectName.value_or(QString()) + QLatin1Char(':') +
                       e.permissions.join(QLatin1Char(',')));
        return out;
    }
};

} // namespace

class TestRefusals : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void browserShowsTheRefusal_data();
    void browserShowsTheRefusal();
    void shareDialogShowsTheRefusal_data();
    void shareDialogShowsTheRefusal();
};

void TestRefusals::browserShowsTheRefusal_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path"); // %FILE% / %FOLDER%: the ids
    QTest::addColumn<QString>("message");
    QTest::newRow("new folder") << "create" << QByteArray("POST") << "/api/v1/folders"
                                << "No tienes permiso para crear carpetas en esta carpeta";
    QTest::newRow("rename a file") << "rename file" << QByteArray("PATCH") << "/api/v1/files/%FILE%"
                                   << "No tienes permiso para modificar este archivo";
    QTest::newRow("rename a folder")
        << "rename folder" << QByteArray("PATCH") << "/api/v1/folders/%FOLDER%"
        << "No tienes permiso para modificar esta carpeta";
    QTest::newRow("delete a file") << "delete file" << QByteArray("DELETE") << "/api/v1/sync/files/"
                                   << "No tienes permiso para borrar este archivo";
    QTest::newRow("delete a folder")
        << "delete folder" << QByteArray("DELETE") << "/api/v1/folders/%FOLDER%"
        << "No tienes permiso para borrar esta carpeta";
    QTest::newRow("upload") << "upload" << QByteArray("POST") << "/api/v1/files/upload/initiate"
                            << "No tienes permiso para subir archivos a esta carpeta";
    QTest::newRow("lock") << "lock" << QByteArray("POST") << "/api/v1/files/%FILE%/lock"
                          << "No tienes permiso para editar este archivo";
}

// Each change the listing offers, refused: the server's message is told once, the rows stay
// as they were (no new, renamed or missing row, no lock shown as held) and the server has
// changed nothing.
void TestRefusals::browserShowsTheRefusal() {
    QFETCH(QString, operation);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, message);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.bruno());
    b.connect();
    b.open(w.rules);
    const QStringList rows = b.titles();
    QCOMPARE(rows, (QStringList{QStringLiteral("Actas"), QStringLiteral("horario.txt")}));
    const int file = b.rowOf(QStringLiteral("horario.txt"));
    const int folder = b.rowOf(QStringLiteral("Actas"));
    const QString badge = b.text(file, FileListModel::BadgeRole);
    const QByteArray before = w.state();
    path.replace(QStringLiteral("%FILE%"), QString::number(w.timetable));
    path.replace(QStringLiteral("%FOLDER%"), QString::number(w.minutes));

    QTemporaryDir local;
    b.host.nextFile = writeFile(local, QStringLiteral("nuevo.bin"), 3000);
    const auto rename = [&](int row) {
        QVERIFY(b.press(row, Action::Rename));
        QDialog* dialog = openDialog(b.view.get(), "renameDialog");
        QVERIFY(dialog);
        auto* field = child<QLineEdit>(dialog, "nameField");
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("cambiado"));
        QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
    };
    const auto remove = [&](int row) {
        QVERIFY(b.press(row, Action::Delete));
        QDialog* dialog = openDialog(b.view.get(), "confirmDialog");
        QVERIFY(dialog);
        QTest::mouseClick(child<QPushButton>(dialog, "deleteButton"), Qt::LeftButton);
    };
    if (operation == QStringLiteral("create")) {
        QTest::mouseClick(child<QToolButton>(b.view.get(), "newFolderButton"), Qt::LeftButton);
        QDialog* dialog = openDialog(b.view.get(), "newFolderDialog");
        QVERIFY(dialog);
        QTest::keyClicks(child<QLineEdit>(dialog, "nameField"), QStringLiteral("Propia"));
        QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
    } else if (operation == QStringLiteral("rename file")) {
        rename(file);
    } else if (operation == QStringLiteral("rename folder")) {
        rename(folder);
    } else if (operation == QStringLiteral("delete file")) {
        remove(file);
    } else if (operation == QStringLiteral("delete folder")) {
        remove(folder);
    } else if (operation == QStringLiteral("upload")) {
        QTest::mouseClick(child<QToolButton>(b.view.get(), "uploadButton"), Qt::LeftButton);
    } else {
        QVERIFY(b.press(file, Action::Lock));
    }
    if (QTest::currentTestFailed())
        return;

    // The request went out (once: a refusal is not tried again).
    QTRY_COMPARE(w.count(method, path), 1);
    // Told once, in the server's words: by the view, or for a lock by the service's
    // notifications that the main window shows.
    if (operation == QStringLiteral("lock")) {
        QTRY_VERIFY(b.service().notifications().contains(message));
        QVERIFY(b.messages.isEmpty());
    } else {
        QTRY_COMPARE(b.messages, QStringList{message});
    }
    QTRY_VERIFY(!b.view->uploads()->busy());
    QCoreApplication::processEvents();
    QCOMPARE(b.titles(), rows);
    QCOMPARE(b.text(b.rowOf(QStringLiteral("horario.txt")), FileListModel::BadgeRole), badge);
    QCOMPARE(w.state(), before);
    QVERIFY(saveShot(b.view.get(),
                     QStringLiteral("refused-%1.png").arg(operation.replace(u' ', u'-'))));
}

void TestRefusals::shareDialogShowsTheRefusal_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("message");
    QTest::newRow("link to the folder") << "create link"
                                        << "Actas" << QByteArray("POST") << "/api/v1/share-links"
                                        << "No tienes permiso para compartir esta carpeta";
    QTest::newRow("link to a file") << "create link"
                                    << "horario.txt" << QByteArray("POST") << "/api/v1/share-links"
                                    << "No tienes permiso para compartir este archivo";
    QTest::newRow("delete a link") << "delete link"
                                   << "" << QByteArray("DELETE") << "/api/v1/share-links/"
                                   << "No tienes permiso para compartir esta carpeta";
    QTest::newRow("grant") << "grant"
                           << "" << QByteArray("POST") << "/api/v1/folders/%RULES%/acl"
                           << "No tienes permiso para cambiar los permisos de esta carpeta";
    QTest::newRow("revoke") << "revoke"
                            << "" << QByteArray("DELETE") << "/api/v1/acl/"
                            << "No tienes permiso para cambiar los permisos de esta carpeta";
}

// The share dialog's changes, refused: the message in the server's words, no "created"
// address, the links and entries shown as before, and the server unchanged.
void TestRefusals::shareDialogShowsTheRefusal() {
    QFETCH(QString, operation);
    QFETCH(QString, row);
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QString, message);
    World w;
    QVERIFY(w.started);
    QVERIFY(w.link > 0 && w.entry > 0);
    Browser b(w.server, w.server.bruno());
    b.connect();
    ShareDialog* dialog = nullptr;
    if (row.isEmpty()) {
        // The folder itself, shared from the level above.
        b.open(std::nullopt);
        dialog = openShare(b, QStringLiteral("Normativa"));
    } else {
        b.open(w.rules);
        dialog = openShare(b, row);
    }
    QVERIFY(dialog);
    path.replace(QStringLiteral("%RULES%"), QString::number(w.rules));
    const QStringList linksShown = labels(dialog, "linkUrl");
    const QStringList aclShown = labels(dialog, "aclName");
    const QStringList links = w.links();
    const QStringList acl = w.acl();
    QCOMPARE(links.size(), 1);

    if (operation == QStringLiteral("create link")) {
        QTest::mouseClick(child<QPushButton>(dialog, "createLinkButton"), Qt::LeftButton);
    } else if (operation == QStringLiteral("delete link")) {
        QCOMPARE(visibleButtons(dialog, "deleteLinkButton").size(), 1);
        pressVisible(dialog, "deleteLinkButton");
    } else if (operation == QStringLiteral("grant")) {
        QTest::mouseClick(child<QPushButton>(dialog, "chip_EDIT"), Qt::LeftButton);
        QTest::mouseClick(child<QPushButton>(dialog, "grantButton"), Qt::LeftButton);
    } else {
        QCOMPARE(aclShown, QStringList{QStringLiteral("Bruno Díaz")});
        QCOMPARE(visibleButtons(dialog, "revokeButton").size(), 1);
        pressVisible(dialog, "revokeButton");
    }

    QTRY_COMPARE(w.count(method, path), 1);
    QTRY_COMPARE(b.messages, QStringList{message});
    QTRY_VERIFY(!dialog->_loading);
    QVERIFY(!dialog->_createdUrl);
    QVERIFY(labels(dialog, "createdUrl").isEmpty());
    QCOMPARE(labels(dialog, "linkUrl"), linksShown);
    QCOMPARE(labels(dialog, "aclName"), aclShown);
    QCOMPARE(w.links(), links);
    QCOMPARE(w.acl(), acl);
    QVERIFY(saveShot(dialog,
                     QStringLiteral("refused-share-%1.png")
                         .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'))));
}

QTEST_MAIN(TestRefusals)
#include "test_refusals.moc"
