// The file browser's dialogs (rename, new folder, delete confirmation) and the share
// dialog, used with the mouse and the keyboard against the in-process reference server;
// every case checks what was sent and what the server holds afterwards.

#include "files_world.h"

#include "api/json.h"
#include "platform/coroutines.h"
#include "ui/share_dialog.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

using namespace ondrel;
using namespace ondrel::testing;
using Action = FileListModel::Action;

namespace {

// "Proyectos" with two files, one named with surrounding spaces.
struct World : ServerWorld {
    // Id of the "Proyectos" folder; it stays 0 when the server did not start, which is why each
    // test checks started before using it.
    qint64 projects = 0;
    // Id of "informe.txt"; the share-link tests compare request bodies and injected link entries
    // against it.
    qint64 file = 0;

    // Builds the fixture only on a running server: "Proyectos" at the top level holding
    // "informe.txt" and a file whose name keeps its leading and trailing spaces, so the rename
    // tests can see an unedited name trimmed on save.
    World() {
        // With no server there is nothing to create; the ids stay 0 and the tests then fail on
        // QVERIFY(w.started).
        if (!started)
            return;
        const qint64 ana = server.ana().id;
        // No parent: the folder sits at the top level, so tests that open the root list find it as
        // a row.
        projects = id(server.createFolder(ana, QStringLiteral("Proyectos"), std::nullopt));
        file = id(server.createFile(ana, projects, QStringLiteral("informe.txt"), "texto"));
        // The spaces are kept on purpose: the "unedited name with spaces loses them" row expects
        // "espacios.txt" to be sent.
        server.createFile(ana, projects, QStringLiteral("  espacios.txt "), "e");
    }
    // Names of every file on the server, sorted so two snapshots compare equal whatever order the
    // server lists them in.
    QStringList fileNames() const {
        QStringList names;
        for (const auto& f : server.files())
            names.append(f.toObject().value(QStringLiteral("name")).toString());
        names.sort();
        return names;
    }
    // Names of the folders directly under parent, or of the top-level ones when parent is nullopt.
    QStringList folderNames(std::optional<qint64> parent) const {
        QStringList names;
        for (const auto& v : server.folders()) {
            const QJsonObject f = v.toObject();
            const QJsonValue p = f.value(QStringLiteral("parent_id"));
            // toInteger(-1) keeps a missing or non-numeric parent_id from matching a real id; at
            // the top level only an explicit JSON null counts, so a folder with no parent_id key
            // at all matches neither case.
            if ((parent && p.toInteger(-1) == *parent) || (!parent && p.isNull()))
                names.append(f.value(QStringLiteral("name")).toString());
        }
        return names;
    }
};

// Walks the application's accessibility tree from the top, as a screen reader does,
// and finds the dialog and a control of it by name.
bool reachableByScreenReader(QDialog* dialog, const QString& name) {
    // The application's root accessible object; its children are the top-level windows.
    QAccessibleInterface* app = QAccessible::queryAccessibleInterface(qApp);
    // Only the top-level child whose object is this dialog is searched, so a control of the same
    // name in another window does not count.
    for (int i = 0; app && i < app->childCount(); ++i) {
        QAccessibleInterface* top = app->child(i);
        if (!top || top->object() != dialog)
            continue;
        // Depth-first walk with an explicit stack: takeLast pops the node pushed most recently.
        QList<QAccessibleInterface*> pending{top};
        while (!pending.isEmpty()) {
            QAccessibleInterface* node = pending.takeLast();
            // The dialog's own node is skipped, so its title or name cannot satisfy the search;
            // only a descendant can.
            if (node->text(QAccessible::Name) == name && node != top)
                return true;
            for (int c = 0; c < node->childCount(); ++c) {
                if (QAccessibleInterface* sub = node->child(c))
                    pending.append(sub);
            }
        }
    }
    // False when the dialog is not among the application's accessible children or none of its
    // descendants carries the name.
    return false;
}

// The ways a user leaves a dialog; the data rows pick one and closeDialog performs it.
enum class Close { Accept, Cancel, Escape, Outside, ReturnOnField, KeyboardAccept };

// Closes an open dialog the way a user would.
void closeDialog(QDialog* dialog, Close how, QWidget* outside) {
    // Each case sends one user action and returns without waiting; callers wait with QTRY until
    // the dialog is gone.
    switch (how) {
    // The delete confirmation's affirmative button is "deleteButton"; every other dialog here uses
    // "acceptButton".
    case Close::Accept:
        QTest::mouseClick(
            child<QPushButton>(dialog, dialog->objectName() == QStringLiteral("confirmDialog")
                                           ? "deleteButton"
                                           : "acceptButton"),
            Qt::LeftButton);
        return;
    case Close::Cancel:
        QTest::mouseClick(child<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
        return;
    // Escape goes to the focused widget when there is one, as a real key press would, otherwise to
    // the dialog itself.
    case Close::Escape:
        QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Escape);
        return;
    case Close::Outside:
        // Through the window system, as a real click arrives: only then does the popup
        // learn that the press fell outside it.
        QTest::mouseClick(outside->window()->windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
        return;
    // Return in the name field; the rename row expects the dialog to stay open, so the caller
    // cancels it afterwards.
    case Close::ReturnOnField:
        QTest::keyClick(child<QLineEdit>(dialog, "nameField"), Qt::Key_Return);
        return;
    case Close::KeyboardAccept: {
        // Tab to the last button and press Space, as a keyboard user would.
        QWidget* focus = dialog->focusWidget();
        const char* target = dialog->objectName() == QStringLiteral("confirmDialog")
                                 ? "deleteButton"
                                 : "acceptButton";
        // At most four Tabs, stopping once the target button has focus; a dialog already focused
        // there gets no Tab at all.
        for (int i = 0; i < 4 && focus && focus->objectName() != QString::fromLatin1(target); ++i) {
            QTest::keyClick(focus, Qt::Key_Tab);
            focus = dialog->focusWidget();
        }
        // Fails when four Tabs did not reach the button; QVERIFY then returns from closeDialog and
        // Space is never pressed.
        QVERIFY(focus && focus->objectName() == QString::fromLatin1(target));
        // Space activates a focused push button, the keyboard user's click.
        QTest::keyClick(focus, Qt::Key_Space);
        return;
    }
    }
}

} // namespace

// Lets Close be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(Close)

class TestDialogs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void rename_data();
    void rename();
    void newFolder_data();
    void newFolder();
    void confirmDelete_data();
    void confirmDelete();

    void shareFileHasNoPermissions();
    void newLinkShownTwiceAndCopied();
    void linkAddressesAndOtherResources();
    void grant_data();
    void grant();
    void groupsAbsentLeaveNoRecipient();
    void aclLabelsAndRevoke();
    void aclRowNamesItsRecipient_data();
    void aclRowNamesItsRecipient();
    void failedLoadShowsOnlyTheError();
    void failedCreateIsShownAndContentStays();
    void shareClosesLikeTheOtherDialogs();
    void comboListClickKeepsShareOpen();
    void shareFitsItsWindow_data();
    void shareFitsItsWindow();
};

// Each row: the file to rename, what is typed over its selected name, how the dialog closes, and
// the name the PATCH body must carry.
void TestDialogs::rename_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("typed"); // "-": leave the field as it opened
    QTest::addColumn<Close>("close");
    QTest::addColumn<QString>("sent"); // "" when nothing may be sent
    QTest::newRow("new name") << "informe.txt"
                              << "final.txt" << Close::Accept << "final.txt";
    QTest::newRow("surrounding spaces are trimmed")
        << "informe.txt"
        << "  final.txt  " << Close::Accept << "final.txt";
    // "-" leaves the field as it opened; accepting an unchanged name must send no PATCH.
    QTest::newRow("unchanged name is not saved") << "informe.txt"
                                                 << "-" << Close::Accept << "";
    QTest::newRow("only spaces do nothing") << "informe.txt"
                                            << "   " << Close::Accept << "";
    // Opened on "  espacios.txt " and accepted untouched: the trimmed name differs from the stored
    // one, so a PATCH with "espacios.txt" is expected.
    QTest::newRow("unedited name with spaces loses them") << "  espacios.txt "
                                                          << "-" << Close::Accept << "espacios.txt";
    QTest::newRow("Cancelar") << "informe.txt"
                              << "otro.txt" << Close::Cancel << "";
    QTest::newRow("Escape is Cancelar") << "informe.txt"
                                        << "otro.txt" << Close::Escape << "";
    QTest::newRow("click outside is Cancelar") << "informe.txt"
                                               << "otro.txt" << Close::Outside << "";
    // Return in the field alone must not save; the test then cancels, so nothing is sent.
    QTest::newRow("Return in the field does not save") << "informe.txt"
                                                       << "otro.txt" << Close::ReturnOnField << "";
    QTest::newRow("keyboard only") << "informe.txt"
                                   << "teclado.txt" << Close::KeyboardAccept << "teclado.txt";
}

// Opens the rename dialog from the row's action, checks its title, prefilled name, accessible name
// and first focus, applies the row's edit and way of closing, then checks the PATCH requests and
// the server's file names.
void TestDialogs::rename() {
    QFETCH(QString, file);
    QFETCH(QString, typed);
    QFETCH(Close, close);
    QFETCH(QString, sent);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // Taken before the dialog opens, so the rows that send nothing can prove the server's files
    // did not change.
    const QStringList before = w.fileNames();
    QVERIFY(b.press(b.rowOf(file), Action::Rename));
    QDialog* dialog = openDialog(b.view.get(), "renameDialog");
    QVERIFY(dialog);
    QCOMPARE(child<QLabel>(dialog, "dialogTitle")->text(), QStringLiteral("Renombrar"));
    auto* field = child<QLineEdit>(dialog, "nameField");
    QCOMPARE(field->text(), file);
    QCOMPARE(field->accessibleName(), QStringLiteral("Nombre"));
    // Focus starts in the field, so typing works without a click first.
    QCOMPARE(dialog->focusWidget(), field);
    if (typed != QStringLiteral("-")) {
        // selectAll first, so keyClicks replaces the whole name instead of inserting at the
        // cursor.
        field->selectAll();
        QTest::keyClicks(field, typed);
    }
    // One screenshot only, for the plain "new name" row; the trimmed row types "  final.txt  " and
    // does not match.
    if (close == Close::Accept && typed == QStringLiteral("final.txt"))
        QVERIFY(saveShot(dialog, QStringLiteral("dialog-rename.png")));
    closeDialog(dialog, close, b.view.get());
    // Return must have left the dialog open; it is cancelled so the rest of the test sees a closed
    // dialog and no request.
    if (close == Close::ReturnOnField) {
        QVERIFY(dialog->isVisible());
        closeDialog(dialog, Close::Cancel, b.view.get());
    }
    // Waits until the view no longer finds the dialog, since closing may finish after further
    // events.
    QTRY_VERIFY(!openDialog(b.view.get(), "renameDialog"));
    const auto patches = [&] {
        return w.server.requests("PATCH", QStringLiteral("/api/v1/files/"));
    };
    // Nothing may be sent: one processEvents lets a request queued by the close reach the server
    // before counting, and the file list must equal the snapshot.
    if (sent.isEmpty()) {
        QCoreApplication::processEvents();
        QCOMPARE(patches().size(), 0);
        QCOMPARE(w.fileNames(), before);
        return;
    }
    // Exactly one PATCH; a second send would fail the comparison.
    QTRY_COMPARE(patches().size(), 1);
    // The PATCH body's "name" must be the expected, trimmed name, e.g. "final.txt" for "
    // final.txt  ".
    const auto body = json::asObject(json::parse(patches().at(0).body), QStringLiteral("body"));
    QCOMPARE(json::requireText(body, "name"), sent);
    // The list shows the new name once the change reaches the view.
    QTRY_VERIFY(b.rowOf(sent) >= 0);
    QVERIFY(w.fileNames().contains(sent));
}

// Rows: whether the browser is inside Proyectos, the text typed, how the dialog closes, and the
// folder name expected on the server ("" for none).
void TestDialogs::newFolder_data() {
    QTest::addColumn<bool>("inFolder");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Close>("close");
    QTest::addColumn<QString>("created"); // "" when nothing may be sent
    // Typed with spaces around it; the folder must be created as "Informes".
    QTest::newRow("in the folder in view") << true << "  Informes " << Close::Accept << "Informes";
    QTest::newRow("at the top level") << false << "Archivo" << Close::Accept << "Archivo";
    // An empty or blank field accepted sends no POST.
    QTest::newRow("empty field") << true << "" << Close::Accept << "";
    QTest::newRow("blank field") << true << "    " << Close::Accept << "";
    QTest::newRow("Cancelar") << true << "Informes" << Close::Cancel << "";
    QTest::newRow("click outside") << true << "Informes" << Close::Outside << "";
    QTest::newRow("Escape") << true << "Informes" << Close::Escape << "";
}

// Opens the new-folder dialog from the toolbar button, checks its empty field and that a screen
// reader can reach it, types, closes, then checks POST /api/v1/folders and where the folder
// landed.
void TestDialogs::newFolder() {
    QFETCH(bool, inFolder);
    QFETCH(QString, typed);
    QFETCH(Close, close);
    QFETCH(QString, created);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    // nullopt opens the top level, so the "Archivo" row creates a root folder.
    b.open(inFolder ? std::optional<qint64>(w.projects) : std::nullopt);
    QTest::mouseClick(child<QToolButton>(b.view.get(), "newFolderButton"), Qt::LeftButton);
    QDialog* dialog = openDialog(b.view.get(), "newFolderDialog");
    QVERIFY(dialog);
    QCOMPARE(child<QLabel>(dialog, "dialogTitle")->text(), QStringLiteral("Nueva carpeta"));
    auto* field = child<QLineEdit>(dialog, "nameField");
    QVERIFY(field->text().isEmpty());
    QCOMPARE(field->accessibleName(), QStringLiteral("Nombre de la carpeta"));
    QVERIFY2(reachableByScreenReader(dialog, QStringLiteral("Nombre de la carpeta")),
             "the dialog's field is not in the application's accessibility tree");
    QTest::keyClicks(field, typed);
    // Screenshots only for the top-level "Archivo" row: the view with the dialog over it, and the
    // dialog alone.
    if (created == QStringLiteral("Archivo"))
        QVERIFY(saveShot(b.view.get(), QStringLiteral("dialog-new-folder-over-view.png")) &&
                saveShot(dialog, QStringLiteral("dialog-new-folder.png")));
    closeDialog(dialog, close, b.view.get());
    QTRY_VERIFY(!openDialog(b.view.get(), "newFolderDialog"));
    const auto posts = [&] { return w.server.requests("POST", QStringLiteral("/api/v1/folders")); };
    if (created.isEmpty()) {
        QCoreApplication::processEvents();
        QCOMPARE(posts().size(), 0);
        return;
    }
    QTRY_COMPARE(posts().size(), 1);
    // The parent expected on the server: Proyectos when the browser was inside it, otherwise the
    // top level, a null parent_id.
    const std::optional<qint64> parent =
        inFolder ? std::optional<qint64>(w.projects) : std::nullopt;
    QTRY_VERIFY(w.folderNames(parent).contains(created));
    QTRY_VERIFY(b.rowOf(created) >= 0);
    // No browser messages: the creation reported no error.
    QVERIFY(b.messages.isEmpty());
}

// Rows: file or folder, how the dialog closes, and whether a DELETE must reach the server.
void TestDialogs::confirmDelete_data() {
    QTest::addColumn<bool>("folder");
    QTest::addColumn<Close>("close");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("file, Eliminar") << false << Close::Accept << true;
    QTest::newRow("folder, Eliminar") << true << Close::Accept << true;
    QTest::newRow("file, keyboard") << false << Close::KeyboardAccept << true;
    QTest::newRow("file, Cancelar") << false << Close::Cancel << false;
    QTest::newRow("folder, click outside") << true << Close::Outside << false;
    QTest::newRow("file, Escape") << false << Close::Escape << false;
}

// Asks to delete Proyectos from the top level or informe.txt from inside it, checks the title and
// the message that names the item and the trash, closes, then checks the DELETE requests and the
// row.
void TestDialogs::confirmDelete() {
    QFETCH(bool, folder);
    QFETCH(Close, close);
    QFETCH(bool, deleted);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    // A folder is deleted from the root list and a file from inside Proyectos, so the named row is
    // in view either way.
    b.open(folder ? std::nullopt : std::optional<qint64>(w.projects));
    const QString name = folder ? QStringLiteral("Proyectos") : QStringLiteral("informe.txt");
    QVERIFY(b.press(b.rowOf(name), Action::Delete));
    QDialog* dialog = openDialog(b.view.get(), "confirmDialog");
    QVERIFY(dialog);
    QCOMPARE(child<QLabel>(dialog, "dialogTitle")->text(),
             folder ? QStringLiteral("Eliminar carpeta") : QStringLiteral("Eliminar archivo"));
    QCOMPARE(child<QLabel>(dialog, "confirmMessage")->text(),
             QStringLiteral("¿Eliminar \"%1\"? Se moverá a la papelera.").arg(name));
    if (folder && close == Close::Accept)
        QVERIFY(saveShot(dialog, QStringLiteral("dialog-confirm-delete.png")));
    closeDialog(dialog, close, b.view.get());
    QTRY_VERIFY(!openDialog(b.view.get(), "confirmDialog"));
    // A folder's DELETE carries Proyectos' id in its path; a file's goes under
    // /api/v1/sync/files/.
    const QString path = folder ? QStringLiteral("/api/v1/folders/%1").arg(w.projects)
                                : QStringLiteral("/api/v1/sync/files/");
    if (!deleted) {
        QCoreApplication::processEvents();
        QCOMPARE(w.count("DELETE", path), 0);
        QVERIFY(b.rowOf(name) >= 0);
        return;
    }
    QTRY_COMPARE(w.count("DELETE", path), 1);
    // -1: the view no longer has a row with that name.
    QTRY_COMPARE(b.rowOf(name), -1);
    if (folder)
        QVERIFY(!w.folderNames(std::nullopt).contains(name));
    else
        QVERIFY(!w.fileNames().contains(name));
}

// A file's share dialog has links only: no separator, recipient kind or grant button, and on
// opening it asks for share links once and never for the company's people or the folders.
void TestDialogs::shareFileHasNoPermissions() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // Cleared after the browser's own listing, so the counts below cover only the dialog's
    // requests.
    w.server.clearRequests();
    ShareDialog* dialog = openShare(b, QStringLiteral("informe.txt"));
    QVERIFY(dialog);
    QCOMPARE(child<QLabel>(dialog, "dialogTitle")->text(),
             QStringLiteral("Compartir \"informe.txt\""));
    QVERIFY(!child(dialog, "shareSeparator"));
    QVERIFY(!child(dialog, "subjectTypeBox"));
    QVERIFY(!child(dialog, "grantButton"));
    QCOMPARE(w.count("GET", QStringLiteral("/api/v1/share-links")), 1);
    QCOMPARE(w.count("GET", QStringLiteral("/api/v1/company/people")), 0);
    QCOMPARE(w.count("GET", QStringLiteral("/api/v1/folders")), 0);
    QVERIFY(saveShot(dialog, QStringLiteral("share-file.png")));
}

// A new link's address shows twice, as the link just made and in the list, with a single copy
// button; copying puts it on the clipboard, and deleting the link empties the list but keeps the
// created address.
void TestDialogs::newLinkShownTwiceAndCopied() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    ShareDialog* dialog = openShare(b, QStringLiteral("informe.txt"));
    QVERIFY(dialog);
    QVERIFY(labels(dialog, "linkUrl").isEmpty());
    QTest::mouseClick(child<QPushButton>(dialog, "createLinkButton"), Qt::LeftButton);
    QTRY_VERIFY(!labels(dialog, "createdUrl").isEmpty() && !labels(dialog, "linkUrl").isEmpty());
    // Waits for the reload after creation, so the requests and labels below are final.
    QTRY_VERIFY(!dialog->_loading);

    const auto posts = w.server.requests("POST", QStringLiteral("/api/v1/share-links"));
    QCOMPARE(posts.size(), 1);
    // The exact body: informe.txt as a file resource, with downloads allowed.
    QCOMPARE(posts.at(0).body, QByteArray(R"({"resource_type":"file","resource_id":)") +
                                   QByteArray::number(w.file) + R"(,"allow_download":true})");
    const QString created = labels(dialog, "createdUrl").at(0);
    QCOMPARE(labels(dialog, "linkUrl"), QStringList{created});
    QVERIFY(created.contains(QStringLiteral("/s/")));
    // The listed link has no copy button of its own.
    QCOMPARE(visibleButtons(dialog, "copyButton").size(), 1);
    QVERIFY(saveShot(dialog, QStringLiteral("share-file-link.png")));

    pressVisible(dialog, "copyButton");
    QCOMPARE(QGuiApplication::clipboard()->text(), created);
    // The copy is confirmed through the browser's messages, once.
    QCOMPARE(b.messages, QStringList{QStringLiteral("Enlace copiado")});

    // Deleting the listed link sends one DELETE and reloads the list.
    pressVisible(dialog, "deleteLinkButton");
    QTRY_COMPARE(w.count("DELETE", QStringLiteral("/api/v1/share-links/")), 1);
    QTRY_VERIFY(labels(dialog, "linkUrl").isEmpty() && !dialog->_loading);
    // The address stays with its copy button until the dialog is closed.
    QCOMPARE(labels(dialog, "createdUrl"), QStringList{created});
    QCOMPARE(visibleButtons(dialog, "copyButton").size(), 1);
}

// Replaces the server's link list: only entries of type "file" whose numeric resource_id is
// informe.txt's are listed; an empty or null url is built as the server base plus "/s/" and the
// token, and a given url is shown as it is.
void TestDialogs::linkAddressesAndOtherResources() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // Entry 4 (type folder), entry 5 (id as a string) and entry 6 (another file's id) must not
    // show.
    const QByteArray id = QByteArray::number(w.file);
    w.server.injectFault("GET", QStringLiteral("/api/v1/share-links"),
                         {200, R"({"data":{"data":[)"
                               R"({"id":1,"resource_type":"file","resource_id":)" +
                                   id +
                                   R"(,"url":"","token":"vacia1"},)"
                                   R"({"id":2,"resource_type":"file","resource_id":)" +
                                   id +
                                   R"(,"url":null,"token":"nula2"},)"
                                   R"({"id":3,"resource_type":"file","resource_id":)" +
                                   id +
                                   R"(,"url":"https://x.test/s/propia","token":"t3"},)"
                                   R"({"id":4,"resource_type":"folder","resource_id":)" +
                                   id +
                                   R"(,"url":"","token":"carpeta"},)"
                                   R"({"id":5,"resource_type":"file","resource_id":")" +
                                   id +
                                   R"(","url":"","token":"texto"},)"
                                   R"({"id":6,"resource_type":"file","resource_id":)" +
                                   QByteArray::number(w.file + 100) +
                                   R"(,"url":"","token":"otro"})"
                                   R"(]}})"});
    ShareDialog* dialog = openShare(b, QStringLiteral("informe.txt"));
    QVERIFY(dialog);
    // Base of the expected addresses for entries 1 and 2, whose url is empty or null.
    const QString base = w.server.baseUrl();
    QCOMPARE(labels(dialog, "linkUrl"),
             (QStringList{base + QStringLiteral("/s/vacia1"), base + QStringLiteral("/s/nula2"),
                          QStringLiteral("https://x.test/s/propia")}));
}

// Rows: recipient kind, chips clicked in order, the expected ACL POST body with %ID% for the
// recipient's id, and the message expected when nothing is sent.
void TestDialogs::grant_data() {
    QTest::addColumn<QString>("kind"); // "user" or "group"
    QTest::addColumn<QStringList>("chips");
    QTest::addColumn<QByteArray>("body"); // "" when nothing may be sent; %ID% is the recipient
    QTest::addColumn<QString>("message");
    QTest::newRow("no chip") << "user" << QStringList() << QByteArray()
                             << "Selecciona un destinatario y al menos un permiso";
    QTest::newRow("user, in the order chosen")
        << "user" << QStringList{QStringLiteral("EDIT"), QStringLiteral("VIEW")}
        << QByteArray(R"({"subject_type":"user","subject_id":%ID%,"permissions":["EDIT","VIEW"]})")
        << "";
    QTest::newRow("group")
        << "group" << QStringList{QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")}
        << QByteArray(
               R"({"subject_type":"group","subject_id":%ID%,"permissions":["VIEW","DOWNLOAD"]})")
        << "";
    // MANAGE clicked twice is off again, so only VIEW is sent.
    QTest::newRow("chip toggled off again")
        << "user"
        << QStringList{QStringLiteral("VIEW"), QStringLiteral("MANAGE"), QStringLiteral("MANAGE")}
        << QByteArray(R"({"subject_type":"user","subject_id":%ID%,"permissions":["VIEW"]})") << "";
}

// Shares Proyectos from the top level, where the dialog has its access section; picks user or
// group by keyboard, checks the default recipient, clicks the chips and grants, then checks the
// POST body, that the chips reset while the recipient stays, and the new row's name.
void TestDialogs::grant() {
    QFETCH(QString, kind);
    QFETCH(QStringList, chips);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);
    ShareDialog* dialog = openShare(b, QStringLiteral("Proyectos"));
    QVERIFY(dialog);
    // A folder's dialog shows the access section, with its empty-state text while there are no
    // entries.
    QVERIFY(child(dialog, "shareSeparator")->isVisible());
    QCOMPARE(labels(dialog, "aclEmpty"),
             QStringList{QStringLiteral("Aún no hay accesos configurados.")});
    auto* kindBox = child<QComboBox>(dialog, "subjectTypeBox");
    QCOMPARE(kindBox->currentText(), QStringLiteral("Usuario"));
    if (kind == QStringLiteral("group")) {
        // Focus and then Down: the combo moves to the next item without opening its list.
        kindBox->setFocus();
        QTest::keyClick(kindBox, Qt::Key_Down);
        QCOMPARE(kindBox->currentText(), QStringLiteral("Grupo"));
    }
    auto* recipient = child<QComboBox>(dialog, "subjectBox");
    const QString expectedName =
        kind == QStringLiteral("group") ? QStringLiteral("Diseño") : QStringLiteral("Ana Torres");
    QCOMPARE(recipient->currentText(), expectedName);
    // The recipient's id comes from the combo item's data and must be Ana's or the group Diseño's
    // on the server.
    const qint64 recipientId = recipient->currentData().toLongLong();
    QCOMPARE(recipientId,
             kind == QStringLiteral("group") ? w.server.groupId(expectedName) : w.server.ana().id);

    // The chip buttons are named "chip_" plus the permission code, e.g. "chip_EDIT".
    for (const QString& code : chips)
        QTest::mouseClick(child<QPushButton>(dialog, ("chip_" + code.toLatin1()).constData()),
                          Qt::LeftButton);
    // Screenshots only for the two-chip rows, one for each kind.
    if (chips.size() == 2)
        QVERIFY(saveShot(dialog, QStringLiteral("share-folder-%1.png").arg(kind)));
    QTest::mouseClick(child<QPushButton>(dialog, "grantButton"), Qt::LeftButton);
    const QString aclPath = QStringLiteral("/api/v1/folders/%1/acl").arg(w.projects);
    // No body expected: the grant is refused with the message through the browser, and no POST
    // reaches the server.
    if (body.isEmpty()) {
        QCOMPARE(b.messages, QStringList{message});
        QCoreApplication::processEvents();
        QCOMPARE(w.count("POST", aclPath), 0);
        return;
    }
    QTRY_COMPARE(w.count("POST", aclPath), 1);
    QCOMPARE(w.server.requests("POST", aclPath).at(0).body,
             body.replace("%ID%", QByteArray::number(recipientId)));
    // Waits for the reload after the grant; the list then has the new row.
    QTRY_VERIFY(!dialog->_loading && !labels(dialog, "aclName").isEmpty());
    // The chips are cleared; the recipient stays chosen.
    for (const QString& code : ShareDialog::permissionCodes())
        QVERIFY(!child<QPushButton>(dialog, ("chip_" + code.toLatin1()).constData())->isChecked());
    QCOMPARE(child<QComboBox>(dialog, "subjectTypeBox")->currentText(),
             kind == QStringLiteral("group") ? QStringLiteral("Grupo") : QStringLiteral("Usuario"));
    QCOMPARE(child<QComboBox>(dialog, "subjectBox")->currentText(), expectedName);
    QCOMPARE(labels(dialog, "aclName"), QStringList{expectedName});
    QVERIFY(b.messages.isEmpty());
}

// With a people reply that has users only, switching to groups leaves the recipient combo empty
// with its placeholder, and granting with a chip ticked is refused with a message and no POST.
void TestDialogs::groupsAbsentLeaveNoRecipient() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);
    // The people reply holds Ana alone and no "groups" key.
    const QByteArray anaId = QByteArray::number(w.server.ana().id);
    w.server.injectFault(
        "GET", QStringLiteral("/api/v1/company/people"),
        {200, R"({"data":{"users":[{"id":)" + anaId + R"(,"name":"Ana Torres"}]}})"});
    ShareDialog* dialog = openShare(b, QStringLiteral("Proyectos"));
    QVERIFY(dialog);
    auto* kindBox = child<QComboBox>(dialog, "subjectTypeBox");
    kindBox->setFocus();
    QTest::keyClick(kindBox, Qt::Key_Down);
    auto* recipient = child<QComboBox>(dialog, "subjectBox");
    QCOMPARE(recipient->currentIndex(), -1);
    QCOMPARE(recipient->count(), 0);
    QCOMPARE(recipient->placeholderText(), QStringLiteral("Destinatario"));
    // No recipient is chosen, so nothing can name one in a grant.
    QVERIFY(!dialog->_subjectId.has_value());
    QVERIFY(saveShot(dialog, QStringLiteral("share-folder-no-groups.png")));
    // A permission is chosen, so only the missing recipient blocks the grant.
    QTest::mouseClick(child<QPushButton>(dialog, "chip_VIEW"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(dialog, "grantButton"), Qt::LeftButton);
    QCOMPARE(b.messages,
             QStringList{QStringLiteral("Selecciona un destinatario y al menos un permiso")});
    QCOMPARE(w.count("POST", QStringLiteral("/api/v1/folders/%1/acl").arg(w.projects)), 0);
    // The chip choice survives the change of recipient kind.
    QVERIFY(child<QPushButton>(dialog, "chip_VIEW")->isChecked());
}

// Access rows from a fixed reply: known codes are translated (VIEW to Ver, EDIT to Editar, SHARE
// to Compartir), ARCHIVE is shown as it is, a null name reads "Destinatario desconocido", and null
// permissions give empty text.
void TestDialogs::aclLabelsAndRevoke() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);
    w.server.injectFault(
        "GET", QStringLiteral("/api/v1/folders/%1/acl").arg(w.projects),
        {200, R"({"data":[{"id":91,"subject_name":"Diseño","permissions":["VIEW","EDIT"]},)"
              R"({"id":92,"subject_name":null,"permissions":["ARCHIVE","SHARE"]},)"
              R"({"id":93,"subject_name":"Bruno Díaz","permissions":null}]})"});
    ShareDialog* dialog = openShare(b, QStringLiteral("Proyectos"));
    QVERIFY(dialog);
    QCOMPARE(labels(dialog, "aclName"),
             (QStringList{QStringLiteral("Diseño"), QStringLiteral("Destinatario desconocido"),
                          QStringLiteral("Bruno Díaz")}));
    QCOMPARE(labels(dialog, "aclPermissions"),
             (QStringList{QStringLiteral("Ver, Editar"), QStringLiteral("ARCHIVE, Compartir"),
                          QString()}));
    QVERIFY(labels(dialog, "aclEmpty").isEmpty());
    QVERIFY(saveShot(dialog, QStringLiteral("share-folder-acl.png")));
    // Index 1: the second row's revoke button, entry 92.
    pressVisible(dialog, "revokeButton", 1);
    // The revoke goes to /api/v1/acl/ with the entry's id.
    QTRY_COMPARE(w.count("DELETE", QStringLiteral("/api/v1/acl/92")), 1);
    // Reloaded: the real list of the server, which is empty.
    QTRY_VERIFY(!dialog->_loading && !labels(dialog, "aclEmpty").isEmpty());
}

void TestDialogs::aclRowNamesItsRecipient_data() {
    // The access entry in the server's reply; %ANA%, %BRUNO% and %GROUP% stand for the
    // ids of the company's people, which come from the server as they are.
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QString>("shown");
    // A name from the server is shown as given.
    QTest::newRow("named by the server")
        << QByteArray(R"({"id":1,"subject_type":"user","subject_id":%BRUNO%,)"
                      R"("subject_name":"Bruno Díaz","permissions":["VIEW"]})")
        << "Bruno Díaz";
    // A null, empty or blank name falls back to the company's person or group with that type and
    // id.
    QTest::newRow("null name, user of the company")
        << QByteArray(R"({"id":1,"subject_type":"user","subject_id":%BRUNO%,)"
                      R"("subject_name":null,"permissions":["VIEW"]})")
        << "Bruno Díaz";
    QTest::newRow("empty name, group of the company")
        << QByteArray(R"({"id":1,"subject_type":"group","subject_id":%GROUP%,)"
                      R"("subject_name":"","permissions":["VIEW"]})")
        << "Diseño";
    QTest::newRow("blank name, user of the company")
        << QByteArray(R"({"id":1,"subject_type":"user","subject_id":%ANA%,)"
                      R"("subject_name":"  ","permissions":["VIEW"]})")
        << "Ana Torres";
    // An id the company no longer has is shown by kind and number, e.g. "Usuario #987654".
    QTest::newRow("user no longer in the company")
        << QByteArray(R"({"id":1,"subject_type":"user","subject_id":987654,)"
                      R"("subject_name":"","permissions":["VIEW"]})")
        << "Usuario #987654";
    QTest::newRow("group no longer in the company")
        << QByteArray(R"({"id":1,"subject_type":"group","subject_id":4321,)"
                      R"("subject_name":null,"permissions":["VIEW"]})")
        << "Grupo #4321";
    // Neither type, id nor name: the generic label.
    QTest::newRow("nothing about the recipient")
        << QByteArray(R"({"id":1,"permissions":["VIEW"]})") << "Destinatario desconocido";
}

void TestDialogs::aclRowNamesItsRecipient() {
    QFETCH(QByteArray, entry);
    QFETCH(QString, shown);
    World w;
    QVERIFY(w.started);
    // The placeholders are replaced in both the reply and the expected text before the reply is
    // injected.
    const QList<std::pair<QByteArray, qint64>> ids = {
        {"%ANA%", w.server.ana().id},
        {"%BRUNO%", w.server.bruno().id},
        {"%GROUP%", w.server.groupId(QStringLiteral("Diseño"))}};
    for (const auto& [placeholder, id] : ids) {
        entry.replace(placeholder, QByteArray::number(id));
        shown.replace(QString::fromLatin1(placeholder), QString::number(id));
    }
    // Injected before the browser connects, so the dialog's first access load already gets this
    // reply.
    w.server.injectFault("GET", QStringLiteral("/api/v1/folders/%1/acl").arg(w.projects),
                         {200, R"({"data":[)" + entry + "]}"});
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);
    ShareDialog* dialog = openShare(b, QStringLiteral("Proyectos"));
    QVERIFY(dialog);
    QCOMPARE(labels(dialog, "aclName"), QStringList{shown});
    QCOMPARE(labels(dialog, "aclPermissions"), QStringList{QStringLiteral("Ver")});
    // One screenshot, for the row whose user is gone.
    if (QByteArray(QTest::currentDataTag()) == "user no longer in the company")
        QVERIFY(saveShot(dialog, QStringLiteral("share-folder-acl-unnamed.png")));
}

// A 500 on the people list: the dialog shows only the server's message, with no link controls, and
// keeps "Cerrar" so it can be left.
void TestDialogs::failedLoadShowsOnlyTheError() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);
    w.server.injectFault("GET", QStringLiteral("/api/v1/company/people"),
                         {500, R"({"message":"Servidor en mantenimiento"})"});
    ShareDialog* dialog = openShare(b, QStringLiteral("Proyectos"));
    QVERIFY(dialog);
    QCOMPARE(labels(dialog, "shareError"),
             QStringList{QStringLiteral("Servidor en mantenimiento")});
    // The create button is absent or hidden.
    QVERIFY(!child(dialog, "createLinkButton") || !child(dialog, "createLinkButton")->isVisible());
    QVERIFY(child<QPushButton>(dialog, "closeButton")->isVisible());
    QVERIFY(saveShot(dialog, QStringLiteral("share-error.png")));
}

// A 403 on creating a link: the server's message reaches the browser, no address appears, and the
// create button stays for another try.
void TestDialogs::failedCreateIsShownAndContentStays() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    ShareDialog* dialog = openShare(b, QStringLiteral("informe.txt"));
    QVERIFY(dialog);
    // Injected after the dialog opened, so only the creation fails, not the first load.
    w.server.injectFault("POST", QStringLiteral("/api/v1/share-links"),
                         {403, R"({"message":"Sin permiso para compartir"})"});
    QTest::mouseClick(child<QPushButton>(dialog, "createLinkButton"), Qt::LeftButton);
    QTRY_COMPARE(b.messages, QStringList{QStringLiteral("Sin permiso para compartir")});
    QVERIFY(labels(dialog, "createdUrl").isEmpty());
    QVERIFY(child<QPushButton>(dialog, "createLinkButton")->isVisible());
}

// "Cerrar", Escape and a click outside each close the share dialog, and none of them makes the
// browser list the folders again.
void TestDialogs::shareClosesLikeTheOtherDialogs() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // The listing count before any dialog, compared again at the end.
    const int listings = w.count("GET", QStringLiteral("/api/v1/folders"));
    for (const Close how : {Close::Cancel, Close::Escape, Close::Outside}) {
        ShareDialog* dialog = openShare(b, QStringLiteral("informe.txt"));
        QVERIFY(dialog);
        // The share dialog has "closeButton" rather than "cancelButton", so it is clicked directly
        // instead of through closeDialog.
        if (how == Close::Cancel)
            QTest::mouseClick(child<QPushButton>(dialog, "closeButton"), Qt::LeftButton);
        else
            closeDialog(dialog, how, b.view.get());
        QTRY_VERIFY(!openDialog<ShareDialog>(b.view.get(), "shareDialog"));
    }
    // Nothing is reloaded after the dialog closes.
    QCoreApplication::processEvents();
    QCOMPARE(w.count("GET", QStringLiteral("/api/v1/folders")), listings);
}

void TestDialogs::comboListClickKeepsShareOpen() {
    // A combo box's list opens in a window of its own: a click in it is inside the
    // dialog, not outside.
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);
    ShareDialog* dialog = openShare(b, QStringLiteral("Proyectos"));
    QVERIFY(dialog);
    // QPointer turns null when the dialog is deleted, so the final check proves the outside click
    // destroyed it.
    QPointer<ShareDialog> alive(dialog);
    auto* kindBox = child<QComboBox>(dialog, "subjectTypeBox");
    kindBox->showPopup();
    QAbstractItemView* list = kindBox->view();
    QTRY_VERIFY(list->isVisible());
    // Row 1 is "Grupo", the item after "Usuario".
    const QRect group = list->visualRect(list->model()->index(1, 0));
    QWidget* viewport = list->viewport();
    // Clicked through the popup's own window, at the item's centre mapped into that window.
    QTest::mouseClick(viewport->window()->windowHandle(), Qt::LeftButton, {},
                      viewport->mapTo(viewport->window(), group.center()));
    QTRY_COMPARE(kindBox->currentText(), QStringLiteral("Grupo"));
    QVERIFY(alive && alive->isVisible());
    // A click outside, after the popup closed, still ends the dialog.
    closeDialog(dialog, Close::Outside, b.view.get());
    QTRY_VERIFY(!alive);
}

void TestDialogs::shareFitsItsWindow_data() {
    // The file browser's size in a window of 800×600, and at scale 2 on a 1024×700 screen.
    QTest::addColumn<QSize>("size");
    // At 800×600 the browser itself is 569×600.
    QTest::newRow("800x600") << QSize(569, 600);
    QTest::newRow("scale 2") << QSize(281, 350);
}

// Shrinks the browser, opens Proyectos' share dialog, adds links until its scroll area can scroll,
// then checks the dialog stays within the view, "Cerrar" lies inside it, and the copy message
// shows above "Cerrar".
void TestDialogs::shareFitsItsWindow() {
    QFETCH(QSize, size);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    for (int i = 0; i < 2; ++i) {
        b.view->resize(size);
        QCoreApplication::processEvents();
    }
    b.open(std::nullopt);
    // (A narrow row may leave its "Compartir" button to the context menu.)
    startDetached(
        b.view->_openShare(QStringLiteral("folder"), w.projects, QStringLiteral("Proyectos")),
        QStringLiteral("test: compartir"));
    ShareDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog<ShareDialog>(b.view.get(), "shareDialog")));
    QTRY_VERIFY(!dialog->_loading);
    // Links (one at least) until the content is taller than the window can show.
    auto* scroll = child<QScrollArea>(dialog, "shareScroll");
    // One link at least, then more until the scroll bar has a range, ten at most; if three links
    // overflow, passes 0, 1 and 2 run and the loop stops.
    for (int i = 0; i == 0 || (i < 10 && !(scroll && scroll->verticalScrollBar()->maximum() > 0));
         ++i) {
        QTest::mouseClick(child<QPushButton>(dialog, "createLinkButton"), Qt::LeftButton);
        // Each click adds one listed link: i + 1 after the i-th pass.
        QTRY_COMPARE(labels(dialog, "linkUrl").size(), qsizetype(i + 1));
        QTRY_VERIFY(!dialog->_loading);
        QCoreApplication::processEvents();
        // Looked up again each pass rather than kept from before the reload.
        scroll = child<QScrollArea>(dialog, "shareScroll");
    }
    QVERIFY(scroll && scroll->verticalScrollBar()->maximum() > 0);

    // Never taller than the window; "Cerrar" inside it; the sections scroll.
    QVERIFY(dialog->height() <= b.view->height());
    // Global y coordinates put the view and the dialog in the same space for comparison.
    const int windowTop = b.view->mapToGlobal(QPoint(0, 0)).y();
    const int dialogTop = dialog->mapToGlobal(QPoint(0, 0)).y();
    QVERIFY(dialogTop >= windowTop);
    QVERIFY(dialogTop + dialog->height() <= windowTop + b.view->height());
    auto* close = child<QPushButton>(dialog, "closeButton");
    const QRect closeRect(close->mapTo(dialog, QPoint(0, 0)), close->size());
    QVERIFY(close->isVisible() && dialog->rect().contains(closeRect));

    // Its own message shows in it, above "Cerrar".
    pressVisible(dialog, "copyButton");
    auto* message = child<QLabel>(dialog, "shareMessage");
    QTRY_VERIFY(message->isVisible());
    QCOMPARE(message->text(), QStringLiteral("Enlace copiado"));
    const QRect messageRect(message->mapTo(dialog, QPoint(0, 0)), message->size());
    QVERIFY(dialog->rect().contains(messageRect));
    // bottom() < top(): strictly above, with no overlap.
    QVERIFY(messageRect.bottom() < closeRect.top());
    QVERIFY(saveShot(dialog, QStringLiteral("share-small-window-%1.png").arg(size.height())));
}

// QTEST_MAIN creates the application and runs every private slot in order.
QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
