// The file browser driven like a user would, against the in-process reference server:
// the listing and its filter, the buttons of each row by lock state, the search results,
// the layouts, the breadcrumb and banner, uploads (picked, dropped, cancelled), and two
// users who see each other's edit locks live.

#include "files_world.h"

#include "api/json.h"
#include "platform/coroutines.h"
#include "realtime/presence_channels.h"
#include "realtime/realtime_test_access.h"
#include "ui/theme.h"
#include "ui/upload_queue.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolTip>
#include <QUrl>

using namespace ondrel;
using namespace ondrel::testing;
using Action = FileListModel::Action;

namespace {

// The store the tests browse: "Proyectos" with a sub-folder and three files, an empty
// folder, and a file at the top level.
struct World : ServerWorld {
    qint64 projects = 0;
    qint64 abcFolder = 0;
    qint64 emptyFolder = 0;

    World() {
        if (!started)
            return;
        const qint64 ana = server.ana().id;
        // Each folder is created with `std::nullopt` as its parent, which puts it at the top
        // level. "Abc Carpeta" is created further down because it needs the id of "Proyectos" as
        // its parent.
        projects = id(server.createFolder(ana, QStringLiteral("Proyectos"), std::nullopt));
        emptyFolder = id(server.createFolder(ana, QStringLiteral("Vacía"), std::nullopt));
        server.createFile(ana, std::nullopt, QStringLiteral("leeme.txt"), "hola");
        abcFolder = id(server.createFolder(ana, QStringLiteral("Abc Carpeta"), projects));
        server.createFile(ana, abcFolder, QStringLiteral("abc-2.txt"), "dos");
        server.createFile(ana, abcFolder, QStringLiteral("otro.txt"), "otro");
        // "xabcx.txt" holds the single byte "x", so its row reads "1 B". It contains "abc" inside
        // its name, so the case-blind filter "ABC" matches it.
        server.createFile(ana, projects, QStringLiteral("xabcx.txt"), "x");
        // 1536 bytes is exactly 1.5 × 1024. This is the same value the "one and a half" row of
        // formatBytes_data expects to read "1.5 KB".
        server.createFile(ana, projects, QStringLiteral("a.txt"), QByteArray(1536, 'a'));
        server.createFile(ana, projects, QStringLiteral("Informe.pdf"), "pdf");
    }
    // The server's record of the file of that name (empty when there is none).
    QJsonObject file(const QString& name) const {
        // Scans every file the server holds, in any folder, and returns the first one whose name
        // matches. A name used in two folders gives whichever the server lists first.
        for (const auto& f : server.files())
            if (f.toObject().value(QStringLiteral("name")).toString() == name)
                return f.toObject();
        return {};
    }
    // -1 is the "no such file" value. fileExists and lockTestFile test for it.
    qint64 fileId(const QString& name) const {
        const QJsonObject record = file(name);
        return record.isEmpty() ? -1 : record.value(QStringLiteral("id")).toInteger();
    }
    bool fileExists(const QString& name) const { return fileId(name) >= 0; }
    // The edit lock of "xabcx.txt" as `holder` says: "" nobody's, "self" Ana's, "other"
    // Bruno's, "nameless" held by someone the server does not name. The file's id, or -1
    // when the lock could not be taken.
    qint64 lockTestFile(const QString& holder) {
        // The id is looked up before any lock is taken. When the name is missing, `file` is -1 and
        // no branch below can succeed for "self" or "other".
        const qint64 file = fileId(QStringLiteral("xabcx.txt"));
        if (holder == QStringLiteral("self"))
            return server.acquireLock(server.ana().id, file) ? file : -1;
        if (holder == QStringLiteral("other"))
            return server.acquireLock(server.bruno().id, file) ? file : -1;
        // "nameless" takes no real lock. It installs a fault that answers this file's lock read
        // with locked true, not owned by the caller, and no holder name. Any other `holder`, ""
        // included, falls through with the file untouched.
        if (holder == QStringLiteral("nameless"))
            server.injectFault("GET", QStringLiteral("/api/v1/files/%1/lock").arg(file),
                               {200, R"({"data":{"locked":true,"owned_by_me":false}})"});
        return file;
    }
};

// Pixels near the accent colour (the marks of the keyboard's place) in `area` of the
// list's viewport.
int accentPixels(FileListView* list, const QRect& area) {
    // Only `area` of the viewport is grabbed, so the count covers just that rectangle in viewport
    // coordinates.
    const QImage image = list->viewport()->grab(area).toImage();
    const QColor accent = theme::accent();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when its summed red, green and blue distance from the accent is under
            // 60. For example, an accent of (0,120,215) and a pixel of (10,130,225) differ by 30
            // and count.
            if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                    std::abs(c.blue() - accent.blue()) <
                60)
                ++count;
        }
    return count;
}

// Simulates dragging local files onto `target`: an enter event first, then the drop, both at the
// widget's centre. The file paths travel as file URLs in the MIME data.
void drop(QWidget* target, const QStringList& paths) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls.append(QUrl::fromLocalFile(p));
    mime.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    // QVERIFY returns from this void function on failure. A refused enter therefore stops before
    // any drop is sent.
    QVERIFY(enter.isAccepted());
    // Unlike the enter event, QDropEvent takes a floating-point position, hence the QPointF.
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
    QVERIFY(dropped.isAccepted());
}

} // namespace

// QTest runs these private slots in the order declared. Each `_data` slot fills the rows its
// same-named test fetches, and every row runs against a fresh World.
class TestFilesView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void formatBytes_data();
    void formatBytes();
    void fileIcon_data();
    void fileIcon();

    void filter_data();
    void filter();
    void filterStaysAfterOpeningAnotherFolder();
    void actionsByLockState_data();
    void actionsByLockState();
    void lockButtonsTakeAndGiveBack();
    void searchResults();
    void layouts_data();
    void layouts();
    void breadcrumb();
    void bannerAndStrip_data();
    void bannerAndStrip();
    void reloadKeepsScrollAndHover();
    void keyboardOpensFolderAndPressesButtons();

    void pickedFileIsStreamedInChunks();
    void emptyFileUploadsNothing();
    void failuresAreShownSuccessIsSilent_data();
    void failuresAreShownSuccessIsSilent();
    void droppedFilesUploadOneAfterAnother();
    void cancelStopsAfterTheCurrentChunk();

    void secondUsersLockIsSeenLive();

    void bigFolderWatchesTheRowsOnScreenFirst();
    void smallFolderWatchesEveryFileOnScreenFirst();
    void loadingAndFailedListing();
    void sortOrder_data();
    void sortOrder();
    void longNamesKeepTheirEnd();
    void othersChangesShowWithoutReload();
    void keyboard_data();
    void keyboard();
    void rowContextMenu();
    void rowActionsForAssistiveTechnology_data();
    void rowActionsForAssistiveTechnology();
    void layoutHoldsAtEverySize_data();
    void layoutHoldsAtEverySize();
};

// Sizes step by 1024 and keep one decimal. MB is the largest unit, and the unit is chosen from the
// raw byte count, not the rounded text.
void TestFilesView::formatBytes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 B";
    QTest::newRow("largest in bytes") << qint64(1023) << "1023 B";
    QTest::newRow("one KB") << qint64(1024) << "1.0 KB";
    // 1280 / 1024 = 1.25, which rounds up to 1.3. By the next row, 1279 / 1024 ≈ 1.249 stays at
    // 1.2.
    QTest::newRow("halfway rounds up") << qint64(1280) << "1.3 KB";
    QTest::newRow("just under halfway") << qint64(1279) << "1.2 KB";
    QTest::newRow("one and a half") << qint64(1536) << "1.5 KB";
    // 1048575 / 1024 ≈ 1023.999 rounds to 1024.0 but stays in KB, because it is still below
    // 1048576 bytes.
    QTest::newRow("largest in KB") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("one MB") << qint64(1048576) << "1.0 MB";
    // 104857 / 2 is 52428 in integer division, so this is 1048576 + 52429 = 1101005 bytes. Divided
    // by 1048576 that is just over 1.05, which rounds to 1.1.
    QTest::newRow("MB halfway") << qint64(1048576 + 104857 / 2 + 1) << "1.1 MB";
    // The qint64(5) comes first so the product is computed in 64 bits. 5 × 1024³ = 5368709120
    // would overflow int, and divided by 1048576 it gives 5120.0 MB.
    QTest::newRow("five GiB has no larger unit") << qint64(5) * 1024 * 1024 * 1024 << "5120.0 MB";
}

void TestFilesView::formatBytes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    // _formatBytes is static, so no model instance or server is needed for these rows.
    QCOMPARE(FileListModel::_formatBytes(bytes), text);
}

// The rows pin the rules of the kind chooser. The extension is compared without case and only the
// last one counts. A pdf extension wins over an image MIME, the MIME prefix test is
// case-sensitive, and a spreadsheet extension ignores the MIME.
void TestFilesView::fileIcon_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("mime"); // "-" for none
    QTest::addColumn<int>("kind");
    const auto k = [](FileKind kind) { return int(kind); };
    QTest::newRow("no dot") << "Makefile"
                            << "-" << k(FileKind::Generic);
    QTest::newRow("ends with a dot") << "notas."
                                     << "-" << k(FileKind::Generic);
    QTest::newRow("upper-case extension") << "photo.JPG"
                                          << "-" << k(FileKind::Image);
    QTest::newRow("pdf by MIME") << "data.bin"
                                 << "application/x-pdf" << k(FileKind::Pdf);
    QTest::newRow("pdf by extension beats image MIME") << "x.pdf"
                                                       << "image/png" << k(FileKind::Pdf);
    QTest::newRow("MIME test is case-sensitive") << "x.bin"
                                                 << "Image/png" << k(FileKind::Generic);
    QTest::newRow("video by MIME") << "clip"
                                   << "video/mp4" << k(FileKind::Video);
    QTest::newRow("video by extension") << "clip.MKV"
                                        << "-" << k(FileKind::Video);
    QTest::newRow("audio") << "voz.ogg"
                           << "-" << k(FileKind::Audio);
    QTest::newRow("spreadsheet ignores MIME") << "t.csv"
                                              << "text/plain" << k(FileKind::Spreadsheet);
    QTest::newRow("text document") << "r.md"
                                   << "-" << k(FileKind::TextDocument);
    QTest::newRow("last extension counts") << "copia.tar.gz"
                                           << "-" << k(FileKind::Archive);
    QTest::newRow("archive before generic") << "x.7z"
                                            << "application/octet-stream" << k(FileKind::Archive);
}

void TestFilesView::fileIcon() {
    QFETCH(QString, name);
    QFETCH(QString, mime);
    QFETCH(int, kind);
    // Turns the "-" marker into a missing MIME type, so rows without one call _fileIcon with
    // std::nullopt.
    const std::optional<QString> type =
        mime == QStringLiteral("-") ? std::nullopt : std::optional<QString>(mime);
    // _fileIcon returns the kind and its colour as a pair, which is unpacked here.
    const auto [found, color] = FileListModel::_fileIcon(name, type);
    QCOMPARE(int(found), kind);
    // Every kind has a colour of its own.
    const auto [other, otherColor] =
        FileListModel::_fileIcon(QStringLiteral("x.zip"), std::nullopt);
    // Every row is measured against the colour of "x.zip", an archive. The colours must match
    // exactly when the kinds match: archive rows share it, and every other kind must differ from
    // it.
    QCOMPARE(color == otherColor, found == other);
}

// `emptyFolder` chooses between "Vacía" and "Proyectos". `rows` lists the titles shown in display
// order.
void TestFilesView::filter_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<bool>("emptyFolder");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("emptyText"); // when no row passes

    // Every folder and file of the folder: folders first, each by name.
    const QStringList all = {QStringLiteral("Abc Carpeta"), QStringLiteral("a.txt"),
                             QStringLiteral("Informe.pdf"), QStringLiteral("xabcx.txt")};
    QTest::newRow("no filter") << "" << false << all << "";
    // A filter of blanks only is treated as no filter in a folder that has rows.
    QTest::newRow("blanks only show everything") << "   " << false << all << "";
    QTest::newRow("upper case matches inside a name")
        << "ABC" << false << QStringList{QStringLiteral("Abc Carpeta"), QStringLiteral("xabcx.txt")}
        << "";
    // " a" keeps its leading space. None of the names has a space followed by "a", so nothing
    // passes, and the message quotes the text exactly as typed.
    QTest::newRow("the filter is not trimmed")
        << " a" << false << QStringList() << "Sin resultados para \" a\".";
    // In an empty folder the blanks-only filter still counts as a filter. The "no results" text
    // wins over the "folder is empty" text.
    QTest::newRow("blanks in an empty folder keep their spaces")
        << "   " << true << QStringList() << "Sin resultados para \"   \".";
    QTest::newRow("empty folder") << "" << true << QStringList() << "Esta carpeta está vacía.";
}

void TestFilesView::filter() {
    QFETCH(QString, filter);
    QFETCH(bool, emptyFolder);
    QFETCH(QStringList, rows);
    QFETCH(QString, emptyText);

    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(emptyFolder ? w.emptyFolder : w.projects);
    // b.type enters the text into the child widget of that object name, as a user typing would.
    b.type("filterField", filter);
    // The view reports the filter exactly as typed, untrimmed, matching the rows above.
    QCOMPARE(b.view->filter(), filter);
    QCOMPARE(b.titles(), rows);
    auto* empty = child<QLabel>(b.view.get(), "emptyLabel");
    // The empty label and the list are shown exclusively: one or the other, never both.
    QCOMPARE(empty->isVisible(), rows.isEmpty());
    QCOMPARE(b.list()->isVisible(), !rows.isEmpty());
    if (rows.isEmpty())
        QCOMPARE(empty->text(), emptyText);
}

// The filter belongs to the view, not to the folder. Opening a folder from a filtered row keeps
// "abc" applied to the new listing.
void TestFilesView::filterStaysAfterOpeningAnotherFolder() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    b.type("filterField", QStringLiteral("abc"));
    const int folderRow = b.rowOf(QStringLiteral("Abc Carpeta"));
    QVERIFY(folderRow >= 0);
    b.click(b.list(), folderRow);
    // Clicking starts an asynchronous load, so both the folder id and the titles are polled with
    // QTRY rather than checked at once.
    QTRY_COMPARE(b.service().currentFolderId(), std::optional<qint64>(w.abcFolder));
    // "Abc Carpeta" holds "abc-2.txt" and "otro.txt". Only the first passes "abc", which shows the
    // filter still applies.
    QTRY_COMPARE(b.titles(), QStringList{QStringLiteral("abc-2.txt")});
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-filtered.png")));
}

// The `holder` values are the ones World::lockTestFile understands. `actions` lists the button
// texts in drawing order.
void TestFilesView::actionsByLockState_data() {
    QTest::addColumn<QString>("holder"); // "", "self", "other", "nameless"
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QStringList>("actions");
    const QString rn = QStringLiteral("Renombrar"), sh = QStringLiteral("Compartir"),
                  del = QStringLiteral("Eliminar"), open = QStringLiteral("Abrir");
    QTest::newRow("available") << ""
                               << "Disponible"
                               << "1 B"
                               << QStringList{rn, sh, del, open, QStringLiteral("Bloquear")};
    QTest::newRow("edited by this user")
        << "self"
        << "Editando"
        << "1 B" << QStringList{rn, sh, del, open, QStringLiteral("Dejar de editar")};
    // When another user holds the lock, "Abrir" and any lock button are gone. The subtitle shows
    // who is editing instead of the size.
    QTest::newRow("locked by another user") << "other"
                                            << "Bloqueado"
                                            << "Editando: Bruno Díaz" << QStringList{rn, sh, del};
    // With no holder name from the server, the subtitle falls back to "otro usuario".
    QTest::newRow("locked by another user without a name")
        << "nameless"
        << "Bloqueado"
        << "Editando: otro usuario" << QStringList{rn, sh, del};
}

void TestFilesView::actionsByLockState() {
    QFETCH(QString, holder);
    QFETCH(QString, badge);
    QFETCH(QString, subtitle);
    QFETCH(QStringList, actions);

    World w;
    QVERIFY(w.started);
    // The lock is taken before the browser connects, so the first listing already reads the state
    // under test.
    const qint64 file = w.lockTestFile(holder);
    QVERIFY(file >= 0);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    const int row = b.rowOf(QStringLiteral("xabcx.txt"));
    QVERIFY(row >= 0);
    QCOMPARE(b.text(row, FileListModel::BadgeRole), badge);
    // The size of the one-byte file, or who holds the lock.
    QCOMPARE(b.text(row, FileListModel::SubtitleRole), subtitle);
    QCOMPARE(b.actions(row), actions);
    // The buttons drawn are the ones offered.
    const QModelIndex index = b.model()->index(row);
    const QRect rect = b.list()->visualRect(index);
    // Each of the six actions must have a non-empty drawn rect exactly when its text is among the
    // offered actions. This ties the delegate's drawing to the model's list.
    for (const Action a : {Action::Rename, Action::Share, Action::Delete, Action::Open,
                           Action::Lock, Action::Unlock})
        QCOMPARE(!b.list()->delegate()->actionRect(index, rect, a).isEmpty(),
                 actions.contains(FileListModel::actionText(a)));
    // An empty holder is saved under the name "available", so each row writes its own screenshot.
    QVERIFY(
        saveShot(b.view.get(), QStringLiteral("files-lock-%1.png")
                                   .arg(holder.isEmpty() ? QStringLiteral("available") : holder)));
}

void TestFilesView::lockButtonsTakeAndGiveBack() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    const qint64 file = w.fileId(QStringLiteral("xabcx.txt"));
    int row = b.rowOf(QStringLiteral("xabcx.txt"));
    // press returns whether the row offered that button. A false result fails the test before any
    // lock request.
    QVERIFY(b.press(row, Action::Lock));
    // Exactly one lock must exist on the server, on this file and held by the browsing user.
    QTRY_COMPARE(w.server.locks().size(), 1);
    QCOMPARE(w.server.locks().at(0).toObject().value(QStringLiteral("file_id")).toInteger(), file);
    QCOMPARE(w.server.locks().at(0).toObject().value(QStringLiteral("user_id")).toInteger(),
             w.server.ana().id);
    // The row is looked up again rather than reused, so the badge check does not depend on the row
    // number surviving the lock change.
    row = b.rowOf(QStringLiteral("xabcx.txt"));
    QTRY_COMPARE(b.text(row, FileListModel::BadgeRole), QStringLiteral("Editando"));
    QVERIFY(b.press(row, Action::Unlock));
    // The server side is checked first, then the badge, each polled, because both follow the
    // asynchronous unlock request.
    QTRY_COMPARE(w.server.locks().size(), 0);
    QTRY_COMPARE(b.text(b.rowOf(QStringLiteral("xabcx.txt")), FileListModel::BadgeRole),
                 QStringLiteral("Disponible"));
}

void TestFilesView::searchResults() {
    World w;
    QVERIFY(w.started);
    // Locked on the server: a search result shows no lock all the same.
    QVERIFY(w.server.acquireLock(w.server.bruno().id, w.fileId(QStringLiteral("xabcx.txt"))));
    Browser b(w.server, w.server.ana());
    b.connect();
    // The empty folder is opened so the listing behind the search has no rows of its own.
    b.open(w.emptyFolder);
    QSignalSpy opened(b.view.get(), &FilesView::searchFolderOpened);

    // Search mode is switched on before the search runs, so the results page is showing when they
    // arrive.
    b.view->setShowingSearch(true);
    wait(b.service().search(QStringLiteral("abc")));
    QCOMPARE(child<QLabel>(b.view.get(), "filesTitle")->text(),
             QStringLiteral("Resultados de búsqueda"));
    // In search mode the controls that act on the current folder are hidden, while the connection
    // controls stay.
    for (const char* hidden : {"newFolderButton", "uploadButton", "filterField", "layoutToggle"})
        QVERIFY2(!child(b.view.get(), hidden)->isVisible(), hidden);
    for (const char* shown : {"connectedIndicator", "reloadButton", "reconnectButton"})
        QVERIFY2(child(b.view.get(), shown)->isVisible(), shown);
    QVERIFY(b.searchList()->isVisible());

    FileListModel* results = b.view->searchModel();
    const int fileRow = b.rowOf(QStringLiteral("xabcx.txt"), results);
    const int folderRow = b.rowOf(QStringLiteral("Abc Carpeta"), results);
    QVERIFY(fileRow >= 0 && folderRow >= 0);
    QCOMPARE(results->data(results->index(fileRow), FileListModel::BadgeRole).toString(),
             QStringLiteral("Disponible"));
    // The last two buttons of the file result are "Abrir" and "Bloquear". A result offers the lock
    // as if the file were free.
    QCOMPARE(b.actions(fileRow, results).mid(3),
             (QStringList{QStringLiteral("Abrir"), QStringLiteral("Bloquear")}));
    // A folder result offers no buttons; clicking it opens the folder, as tested below.
    QVERIFY(b.actions(folderRow, results).isEmpty());
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-search.png")));

    // Clicking a folder result emits searchFolderOpened once and opens that folder. It also
    // empties the service's results and restores the "Archivos" title.
    b.click(b.searchList(), folderRow);
    QCOMPARE(opened.size(), 1);
    QTRY_COMPARE(b.service().currentFolderId(), std::optional<qint64>(w.abcFolder));
    QVERIFY(b.service().searchResults().empty());
    QCOMPARE(child<QLabel>(b.view.get(), "filesTitle")->text(), QStringLiteral("Archivos"));
    QTRY_COMPARE(b.titles(),
                 (QStringList{QStringLiteral("abc-2.txt"), QStringLiteral("otro.txt")}));

    // Nothing found.
    b.view->setShowingSearch(true);
    wait(b.service().search(QStringLiteral("nada-parecido")));
    QVERIFY(child(b.view.get(), "searchEmpty")->isVisible());
    QCOMPARE(child<QLabel>(b.view.get(), "searchEmpty")->text(), QStringLiteral("Sin resultados."));
}

// Section titles appear only in the grid. "Carpetas" appears only when the folder has sub-folders,
// and "Abc Carpeta" holds files only.
void TestFilesView::layouts_data() {
    QTest::addColumn<bool>("grid");
    QTest::addColumn<bool>("withFolders");
    QTest::addColumn<QStringList>("titles"); // section titles among the rows
    QTest::newRow("list with folders") << false << true << QStringList();
    QTest::newRow("grid with folders and files")
        << true << true << QStringList{QStringLiteral("Carpetas"), QStringLiteral("Archivos")};
    QTest::newRow("grid with files only")
        << true << false << QStringList{QStringLiteral("Archivos")};
    QTest::newRow("list with files only") << false << false << QStringList();
}

void TestFilesView::layouts() {
    QFETCH(bool, grid);
    QFETCH(bool, withFolders);
    QFETCH(QStringList, titles);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(withFolders ? w.projects : w.abcFolder);
    auto* toggle = child<QToolButton>(b.view.get(), "layoutToggle");
    // The tooltip names the layout the toggle switches to, so in list mode it offers the grid.
    QCOMPARE(toggle->toolTip(), QStringLiteral("Vista de cuadrícula"));
    if (grid) {
        QTest::mouseClick(toggle, Qt::LeftButton);
        QCOMPARE(toggle->toolTip(), QStringLiteral("Vista de lista"));
        // The accessible name follows the tooltip, so screen readers hear the same text.
        QCOMPARE(toggle->accessibleName(), toggle->toolTip());
    }
    QCOMPARE(b.view->listMode(), !grid);
    QStringList sections;
    // Only rows of kind SectionTitle are collected, in row order, so the expected titles are
    // order-sensitive.
    for (int i = 0; i < b.model()->rowCount(); ++i)
        if (b.model()->row(i).kind == FileListModel::RowKind::SectionTitle)
            sections.append(b.model()->row(i).title);
    QCOMPARE(sections, titles);
    if (grid && withFolders) {
        const int card = b.rowOf(QStringLiteral("Abc Carpeta"));
        // In the grid a folder is drawn as a card rather than a list row.
        QCOMPARE(b.model()->row(card).kind, FileListModel::RowKind::FolderCard);
        // A card offers no buttons; clicking it opens the folder.
        QVERIFY(b.actions(card).isEmpty());
        QVERIFY(saveShot(b.view.get(), QStringLiteral("files-grid.png")));
        b.click(b.list(), card);
        QTRY_COMPARE(b.service().currentFolderId(), std::optional<qint64>(w.abcFolder));
    } else if (!grid && withFolders) {
        QVERIFY(saveShot(b.view.get(), QStringLiteral("files-list.png")));
    }
}

// At the top level the home crumb is highlighted and no chevron separators exist, since there are
// no folder crumbs to separate.
void TestFilesView::breadcrumb() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);
    auto* home = child<QToolButton>(b.view.get(), "breadcrumbHome");
    QVERIFY(home->property("highlighted").toBool());
    QVERIFY(b.view->findChildren<QLabel*>(QStringLiteral("breadcrumbChevron")).isEmpty());
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-top.png")));

    // Deeper in, home loses its highlight, and the crumbs list each folder from the top level down
    // to the open one, home excluded.
    b.open(w.abcFolder);
    QTRY_VERIFY(
        !child<QToolButton>(b.view.get(), "breadcrumbHome")->property("highlighted").toBool());
    QStringList crumbs;
    for (auto* item : b.view->findChildren<QToolButton*>(QStringLiteral("breadcrumbItem")))
        crumbs.append(item->text());
    QCOMPARE(crumbs, (QStringList{QStringLiteral("Proyectos"), QStringLiteral("Abc Carpeta")}));
    // The loop clicks whichever crumb reads "Proyectos". Only one crumb has that text here.
    for (auto* item : b.view->findChildren<QToolButton*>(QStringLiteral("breadcrumbItem")))
        if (item->text() == QStringLiteral("Proyectos"))
            QTest::mouseClick(item, Qt::LeftButton);
    QTRY_COMPARE(b.service().currentFolderId(), std::optional<qint64>(w.projects));
    // Home opens the top level, whose folder id is std::nullopt, and gets its highlight back.
    QTest::mouseClick(child<QToolButton>(b.view.get(), "breadcrumbHome"), Qt::LeftButton);
    QTRY_VERIFY(!b.service().currentFolderId().has_value());
    QTRY_VERIFY(
        child<QToolButton>(b.view.get(), "breadcrumbHome")->property("highlighted").toBool());
}

// `error` "-" means no error is set, and `banner` "" means the banner must be hidden. `syncFolder`
// is passed to the Browser and decides whether the setup strip shows.
void TestFilesView::bannerAndStrip_data() {
    QTest::addColumn<bool>("connect");
    QTest::addColumn<QString>("error"); // "-" for none
    QTest::addColumn<bool>("syncFolder");
    QTest::addColumn<QString>("banner"); // "" when hidden
    QTest::addColumn<QString>("shot");
    QTest::newRow("not connected, no error") << false << "-" << true << "Tiempo real desconectado"
                                             << "files-banner.png";
    // With an error set, the banner text is the error after the "Tiempo real: " prefix, not the
    // plain "disconnected" text.
    QTest::newRow("not connected, error")
        << false << "Tiempo de espera agotado" << false << "Tiempo real: Tiempo de espera agotado"
        << "files-banner-error-no-sync.png";
    QTest::newRow("connected") << true << "-" << false << ""
                               << "files-no-sync-folder.png";
}

void TestFilesView::bannerAndStrip() {
    QFETCH(bool, connect);
    QFETCH(QString, error);
    QFETCH(bool, syncFolder);
    QFETCH(QString, banner);
    QFETCH(QString, shot);
    World w;
    QVERIFY(w.started);
    // The third argument says whether the Browser has a sync folder configured. The strip must
    // show exactly when it has none.
    Browser b(w.server, w.server.ana(), syncFolder);
    if (connect)
        b.connect();
    b.open(std::nullopt);
    // The error is set after the folder is open, so the banner reacts to a later call, not only to
    // the startup state.
    if (error != QStringLiteral("-"))
        b.view->setRealtimeError(error);
    QCOMPARE(child(b.view.get(), "realtimeBanner")->isVisible(), !banner.isEmpty());
    if (!banner.isEmpty())
        QCOMPARE(child<QLabel>(b.view.get(), "bannerText")->text(), banner);
    // The connected indicator follows whether b.connect() ran.
    QCOMPARE(child(b.view.get(), "connectedIndicator")->isVisible(), connect);
    QCOMPARE(child(b.view.get(), "syncInfoStrip")->isVisible(), !syncFolder);

    QSignalSpy configure(b.view.get(), &FilesView::configureRequested);
    QSignalSpy reconnect(b.view.get(), &FilesView::reconnectRequested);
    // The configure button is clicked only when the strip holds it, that is, without a sync
    // folder.
    if (!syncFolder) {
        QTest::mouseClick(child<QPushButton>(b.view.get(), "configureButton"), Qt::LeftButton);
        QCOMPARE(configure.size(), 1);
    }
    // The reconnect button emits reconnectRequested in every row, the connected one included.
    QTest::mouseClick(child<QToolButton>(b.view.get(), "reconnectButton"), Qt::LeftButton);
    QCOMPARE(reconnect.size(), 1);
    // Every tool button that has a tooltip must carry it as its accessible name.
    for (auto* button : b.view->findChildren<QToolButton*>())
        if (!button->toolTip().isEmpty())
            QCOMPARE(button->accessibleName(), button->toolTip());
    QVERIFY(saveShot(b.view.get(), shot));
}

void TestFilesView::reloadKeepsScrollAndHover() {
    World w;
    QVERIFY(w.started);
    const qint64 ana = w.server.ana().id;
    const qint64 big =
        World::id(w.server.createFolder(ana, QStringLiteral("Muchos"), std::nullopt));
    // Sixty files are created with their number zero-padded to three digits. Name order then
    // follows the numbers, and "archivo-030.txt" sits in the middle.
    for (int i = 0; i < 60; ++i)
        w.server.createFile(ana, big,
                            QStringLiteral("archivo-%1.txt").arg(i, 3, 10, QLatin1Char('0')), "x");
    const qint64 target = w.fileId(QStringLiteral("archivo-030.txt"));
    Browser b(w.server, w.server.ana());
    // A second Browser for the second user on the same server supplies the lock changes from
    // outside.
    Browser bruno(w.server, w.server.bruno());
    b.connect();
    bruno.connect();
    b.open(big);
    bruno.open(big);
    // Only the first user's window is on screen, where the mouse is.
    bruno.view->hide();

    FileListView* list = b.list();
    const int row = b.rowOf(QStringLiteral("archivo-030.txt"));
    // The row is centred in the list. A non-zero scroll value proves the list actually moved, so
    // "kept" below means something.
    list->scrollTo(b.model()->index(row), QAbstractItemView::PositionAtCenter);
    const int scroll = list->verticalScrollBar()->value();
    QVERIFY(scroll > 0);
    const QPoint over = list->visualRect(b.model()->index(row)).center();
    // The mouse is placed over the row so the list draws it as hovered.
    QTest::mouseMove(list->viewport(), over);
    // Whether the row is drawn as the one under the mouse: its background, left of its tile.
    const auto drawnHovered = [&] {
        const QRect r = list->visualRect(b.model()->index(row));
        return list->viewport()->grab().toImage().pixel(r.left() + 4, r.top() + 4) ==
               theme::tone(80, 246).rgb();
    };
    QVERIFY(drawnHovered());
    // No model reset may happen at any point. dataChanged must fire, showing that rows change in
    // place.
    QSignalSpy resets(b.model(), &QAbstractItemModel::modelReset);
    QSignalSpy changes(b.model(), &QAbstractItemModel::dataChanged);
    QSignalSpy notified(&b.service(), &RealtimeService::changed);

    // Another user's lock changes the row in place.
    wait(bruno.service().acquire(
        bruno.service().files().at(bruno.rowOf(QStringLiteral("archivo-030.txt")))));
    QTRY_COMPARE(b.text(row, FileListModel::BadgeRole), QStringLiteral("Bloqueado"));
    QVERIFY(changes.size() > 0);
    // The scroll position and hover survive the in-place update.
    QCOMPARE(list->verticalScrollBar()->value(), scroll);
    QVERIFY(drawnHovered());
    // And back when the lock is given up.
    const FileRef held = bruno.service().files().at(bruno.rowOf(QStringLiteral("archivo-030.txt")));
    wait(bruno.service().release(held));
    QTRY_COMPARE(b.text(row, FileListModel::BadgeRole), QStringLiteral("Disponible"));
    QCOMPARE(list->verticalScrollBar()->value(), scroll);
    QVERIFY(drawnHovered());
    wait(bruno.service().acquire(held));
    QTRY_COMPARE(b.text(row, FileListModel::BadgeRole), QStringLiteral("Bloqueado"));
    // A reload of the same folder makes new records of the same files: also in place.
    const int before = int(notified.size());
    QTest::mouseClick(child<QToolButton>(b.view.get(), "reloadButton"), Qt::LeftButton);
    QTRY_VERIFY(notified.size() > before);
    QCOMPARE(b.text(row, FileListModel::BadgeRole), QStringLiteral("Bloqueado"));
    // The lock kept through the reload is still the one on "archivo-030.txt".
    QCOMPARE(w.server.locks().at(0).toObject().value(QStringLiteral("file_id")).toInteger(),
             target);
    // Even the reload, which makes new records of the same files, produced no model reset.
    QCOMPARE(resets.size(), 0);
    QCOMPARE(list->verticalScrollBar()->value(), scroll);
    // The point under the mouse still maps to the same row, so the hover is on the same file.
    QCOMPARE(list->indexAt(over).row(), row);
}

void TestFilesView::keyboardOpensFolderAndPressesButtons() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // The window must be active for setFocus and the key clicks to reach the list.
    QVERIFY(b.activate());
    FileListView* list = b.list();
    list->setFocus();
    list->setCurrentIndex(b.model()->index(b.rowOf(QStringLiteral("xabcx.txt"))));
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-focused-row.png")));
    // The row the keyboard is on is ringed (its top edge in the accent colour), its
    // buttons are not; once Right reaches a button, the button is ringed instead.
    const QModelIndex current = list->currentIndex();
    const QRect rect = list->visualRect(current);
    // A 5-pixel strip along the row's top edge is where the focus ring is sampled.
    const QRect topEdge(rect.left(), rect.top(), rect.width(), 5);
    const QRect share = list->delegate()->actionRect(current, rect, Action::Share);
    // More than half the strip's width in accent pixels counts as the row being ringed.
    QVERIFY(accentPixels(list, topEdge) > rect.width() / 2);
    QCOMPARE(accentPixels(list, share), 0);
    // Right walks the buttons: Renombrar, Compartir, Eliminar, Abrir, Bloquear.
    for (int i = 0; i < 5; ++i) {
        QTest::keyClick(list, Qt::Key_Right);
        if (i == 1) {
            QVERIFY(saveShot(b.view.get(), QStringLiteral("files-focused-button.png")));
            QVERIFY(accentPixels(list, share) > share.width());
            QVERIFY(accentPixels(list, topEdge) < rect.width() / 10);
        }
    }
    // After five Rights the focus is on "Bloquear", and Space presses it, which makes the server
    // hold one lock.
    QTest::keyClick(list, Qt::Key_Space);
    QTRY_COMPARE(w.server.locks().size(), 1);

    // Without the keyboard in the list, no row is marked.
    child(b.view.get(), "filterField")->setFocus();
    QCOMPARE(accentPixels(list, topEdge), 0);
    list->setFocus();

    // Return on the row of a folder opens it.
    list->setCurrentIndex(b.model()->index(b.rowOf(QStringLiteral("Abc Carpeta"))));
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_COMPARE(b.service().currentFolderId(), std::optional<qint64>(w.abcFolder));
}

void TestFilesView::pickedFileIsStreamedInChunks() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    QTemporaryDir local;
    // Two full chunks plus 12345 bytes needs exactly three chunk requests, the last carrying 12345
    // bytes.
    const qint64 size = 2 * ApiClient::chunkSize + 12345;
    const QString path = writeFile(local, QStringLiteral("video.mp4"), size);
    QFile source(path);
    QVERIFY(source.open(QIODevice::ReadOnly));
    // The file's bytes are read back so the stored content can be compared byte for byte.
    const QByteArray expected = source.readAll();
    // host.nextFile is the path the browser's file chooser answers with when the upload button
    // asks.
    b.host.nextFile = path;
    QTest::mouseClick(child<QToolButton>(b.view.get(), "uploadButton"), Qt::LeftButton);
    // The upload may take up to sixty seconds before the server lists the file.
    QTRY_VERIFY_WITH_TIMEOUT(w.fileExists(QStringLiteral("video.mp4")), 60000);
    QTRY_VERIFY(b.rowOf(QStringLiteral("video.mp4")) >= 0);
    // Only the chunk requests are counted among the upload POSTs. Each must carry no more than one
    // chunk plus a 4096-byte allowance.
    const auto chunks = w.server.requests("POST", QStringLiteral("/api/v1/files/upload/"));
    int chunkRequests = 0;
    for (const auto& r : chunks)
        if (r.path.endsWith(QStringLiteral("/chunk"))) {
            ++chunkRequests;
            QVERIFY(r.bodySize <= ApiClient::chunkSize + 4096);
        }
    QCOMPARE(chunkRequests, 3);
    // The server's path joins folder and file names, and the stored record's uuid reads back its
    // content.
    const QJsonObject stored = *w.server.fileByPath(QStringLiteral("Proyectos/video.mp4"));
    QCOMPARE(w.server.fileContent(stored.value(QStringLiteral("uuid")).toString()), expected);
    // A successful upload shows no message.
    QVERIFY(b.messages.isEmpty());
}

void TestFilesView::emptyFileUploadsNothing() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    QTemporaryDir local;
    b.host.nextFile = writeFile(local, QStringLiteral("vacio.txt"), 0);
    // _pickAndUpload is awaited directly, so everything it started is done before the checks.
    wait(b.view->_pickAndUpload());
    // Pending events are processed so that any change to the upload bar would already show.
    QCoreApplication::processEvents();
    QCOMPARE(w.count("POST", QStringLiteral("/api/v1/files/upload/")), 0);
    QVERIFY(!child(b.view.get(), "uploadBar")->isVisible());
    QVERIFY(b.messages.isEmpty());
    // A cancelled chooser does nothing either.
    b.host.nextFile.reset();
    wait(b.view->_pickAndUpload());
    QCOMPARE(w.count("POST", QStringLiteral("/api/v1/files/upload/")), 0);
}

void TestFilesView::failuresAreShownSuccessIsSilent_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("fail");
    // Each of the four operations gets a failing row and a succeeding row.
    for (const char* op : {"create", "rename", "delete", "upload"}) {
        QTest::addRow("%s fails", op) << QString::fromLatin1(op) << true;
        QTest::addRow("%s succeeds", op) << QString::fromLatin1(op) << false;
    }
}

void TestFilesView::failuresAreShownSuccessIsSilent() {
    QFETCH(QString, operation);
    QFETCH(bool, fail);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // The id of "a.txt" goes into the rename path, as its PATCH targets that file.
    const qint64 file = w.fileId(QStringLiteral("a.txt"));
    QByteArray method;
    QString path;
    // Each branch names the first request its operation sends. That is where the fault is placed
    // and what the wait below counts. An upload fails at its initiate step.
    if (operation == QStringLiteral("create")) {
        method = "POST";
        path = QStringLiteral("/api/v1/folders");
    } else if (operation == QStringLiteral("rename")) {
        method = "PATCH";
        path = QStringLiteral("/api/v1/files/%1").arg(file);
    } else if (operation == QStringLiteral("delete")) {
        // The delete acts on the folder "Abc Carpeta", removed through the folders path.
        method = "DELETE";
        path = QStringLiteral("/api/v1/folders/%1").arg(w.abcFolder);
    } else {
        method = "POST";
        path = QStringLiteral("/api/v1/files/upload/initiate");
    }
    // A refused delete is not reported by the server's status (the reload shows the
    // folder still there): a delete fails when its connection is lost.
    const bool deleting = operation == QStringLiteral("delete");
    if (fail && deleting)
        w.server.injectFault(method, path, {0, {}, 0, false, false, true, false, -1});
    else if (fail)
        w.server.injectFault(method, path, {422, R"({"message":"No permitido aquí"})"});

    QTemporaryDir local;
    // This is the chooser's answer, a 3000-byte file. Only the upload branch presses a button that
    // reads it.
    b.host.nextFile = writeFile(local, QStringLiteral("nuevo.bin"), 3000);
    if (operation == QStringLiteral("create")) {
        QTest::mouseClick(child<QToolButton>(b.view.get(), "newFolderButton"), Qt::LeftButton);
        QDialog* dialog = openDialog(b.view.get(), "newFolderDialog");
        QVERIFY(dialog);
        QTest::keyClicks(child<QLineEdit>(dialog, "nameField"), QStringLiteral("Informes"));
        QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
    } else if (operation == QStringLiteral("rename")) {
        QVERIFY(b.press(b.rowOf(QStringLiteral("a.txt")), Action::Rename));
        QDialog* dialog = openDialog(b.view.get(), "renameDialog");
        QVERIFY(dialog);
        auto* field = child<QLineEdit>(dialog, "nameField");
        // The field's text is selected first so the typed name replaces it instead of adding to
        // it.
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("b.txt"));
        QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
    } else if (operation == QStringLiteral("delete")) {
        QVERIFY(b.press(b.rowOf(QStringLiteral("Abc Carpeta")), Action::Delete));
        QDialog* dialog = openDialog(b.view.get(), "confirmDialog");
        QVERIFY(dialog);
        QTest::mouseClick(child<QPushButton>(dialog, "deleteButton"), Qt::LeftButton);
    } else {
        QTest::mouseClick(child<QToolButton>(b.view.get(), "uploadButton"), Qt::LeftButton);
    }
    // The check waits until the server has received the operation's request at least once.
    QTRY_VERIFY(w.count(method, path) >= 1);
    if (fail) {
        // A failure shows exactly one message. For delete only its presence is checked, since its
        // text does not come from a 422 body.
        QTRY_COMPARE(b.messages.size(), 1);
        if (!deleting)
            QCOMPARE(b.messages.at(0), QStringLiteral("No permitido aquí"));
        QVERIFY(!b.messages.at(0).isEmpty());
    } else {
        // The change shows in the reloaded listing; nothing is said.
        const QString expected = operation == QStringLiteral("create") ? QStringLiteral("Informes")
                                 : operation == QStringLiteral("rename") ? QStringLiteral("b.txt")
                                 : operation == QStringLiteral("upload")
                                     ? QStringLiteral("nuevo.bin")
                                     : QString();
        if (expected.isEmpty())
            QTRY_COMPARE(b.rowOf(QStringLiteral("Abc Carpeta")), -1);
        else
            QTRY_VERIFY(b.rowOf(expected) >= 0);
        // The upload queue must be idle before the silence check, so a late message cannot slip in
        // after it.
        QTRY_VERIFY(!b.view->uploads()->busy());
        QVERIFY(b.messages.isEmpty());
    }
}

void TestFilesView::droppedFilesUploadOneAfterAnother() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.abcFolder);
    QTemporaryDir local;
    // Three local files: two with content and one of zero bytes, which is expected to be skipped.
    const QStringList paths = {writeFile(local, QStringLiteral("uno.bin"), 5000),
                               writeFile(local, QStringLiteral("dos.bin"), 7000),
                               writeFile(local, QStringLiteral("vacio.bin"), 0)};
    // The files are dropped onto the list's viewport, which is where the drop target must accept
    // them.
    drop(b.list()->viewport(), paths);
    QTRY_VERIFY(b.rowOf(QStringLiteral("uno.bin")) >= 0 && b.rowOf(QStringLiteral("dos.bin")) >= 0);
    QTRY_VERIFY(!b.view->uploads()->busy());
    // Into the folder in view, in order, each completed before the next began; the empty
    // file sent nothing.
    QStringList sequence;
    // Lists the initiate and complete requests in the order the server got them. An initiate's
    // body names its file.
    for (const auto& r : w.server.requests("POST", QStringLiteral("/api/v1/files/upload/"))) {
        if (r.path.endsWith(QStringLiteral("/initiate")))
            sequence.append(r.body.contains("uno.bin") ? QStringLiteral("initiate uno")
                                                       : QStringLiteral("initiate dos"));
        else if (r.path.endsWith(QStringLiteral("/complete")))
            sequence.append(QStringLiteral("complete"));
    }
    // "complete" coming between the two initiates shows the second upload began only after the
    // first finished.
    QCOMPARE(sequence, (QStringList{QStringLiteral("initiate uno"), QStringLiteral("complete"),
                                    QStringLiteral("initiate dos"), QStringLiteral("complete")}));
    // Both files land in the folder that was open when they were dropped.
    QVERIFY(w.server.fileByPath(QStringLiteral("Proyectos/Abc Carpeta/uno.bin")).has_value());
    QVERIFY(w.server.fileByPath(QStringLiteral("Proyectos/Abc Carpeta/dos.bin")).has_value());
    QVERIFY(!w.fileExists(QStringLiteral("vacio.bin")));
}

void TestFilesView::cancelStopsAfterTheCurrentChunk() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    QTemporaryDir local;
    // The file is exactly three chunks long, so "a third" means one chunk done.
    b.host.nextFile = writeFile(local, QStringLiteral("grande.mov"), 3 * ApiClient::chunkSize);
    // Each chunk is answered late enough for the bar to be seen and cancelled.
    w.server.injectFault("POST", QStringLiteral("/api/v1/files/upload/*"),
                         {0, {}, 1000, false, false, false, false, -1});
    UploadQueue* uploads = b.view->uploads();
    QTest::mouseClick(child<QToolButton>(b.view.get(), "uploadButton"), Qt::LeftButton);
    // The wait ensures the upload is running before the bar and name are checked.
    QTRY_VERIFY(uploads->busy());
    auto* bar = child(b.view.get(), "uploadBar");
    QVERIFY(bar->isVisible());
    QCOMPARE(child<QLabel>(b.view.get(), "uploadName")->text(), QStringLiteral("grande.mov"));
    // After the first chunk was answered the bar says a third.
    QTRY_COMPARE_WITH_TIMEOUT(child<QProgressBar>(b.view.get(), "uploadProgress")->value(), 33,
                              60000);
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-uploading.png")));
    // "Cancelar" is pressed while later chunks are still pending.
    QTest::mouseClick(child<QPushButton>(b.view.get(), "uploadCancelButton"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!uploads->busy(), 60000);
    QVERIFY(!bar->isVisible());
    int chunks = 0;
    int completes = 0;
    for (const auto& r : w.server.requests("POST", QStringLiteral("/api/v1/files/upload/"))) {
        chunks += r.path.endsWith(QStringLiteral("/chunk"));
        completes += r.path.endsWith(QStringLiteral("/complete"));
    }
    // Of three chunks at most the one on the wire when "Cancelar" was pressed went out
    // (none when it was still being read from disk), and the upload was not completed.
    QVERIFY2(chunks >= 1 && chunks < 3, qPrintable(QString::number(chunks)));
    QCOMPARE(completes, 0);
    QVERIFY(!w.fileExists(QStringLiteral("grande.mov")));
    // The folder is reloaded explicitly, so the check reads the server's listing rather than
    // earlier state.
    wait(b.service().loadFolder(w.projects));
    QCOMPARE(b.rowOf(QStringLiteral("grande.mov")), -1);
    QVERIFY(b.messages.isEmpty());
}

void TestFilesView::secondUsersLockIsSeenLive() {
    World w;
    QVERIFY(w.started);
    Browser ana(w.server, w.server.ana());
    Browser bruno(w.server, w.server.bruno());
    ana.connect();
    bruno.connect();
    ana.open(w.projects);
    bruno.open(w.projects);
    // The row is looked up once and reused through both changes. The other user's lock updates the
    // existing row.
    int row = ana.rowOf(QStringLiteral("Informe.pdf"));
    QCOMPARE(ana.text(row, FileListModel::BadgeRole), QStringLiteral("Disponible"));
    QVERIFY(ana.actions(row).contains(QStringLiteral("Abrir")));

    // Bruno presses "Bloquear" in his own browser.
    QVERIFY(bruno.press(bruno.rowOf(QStringLiteral("Informe.pdf")), Action::Lock));
    QTRY_COMPARE(ana.text(row, FileListModel::BadgeRole), QStringLiteral("Bloqueado"));
    QCOMPARE(ana.text(row, FileListModel::SubtitleRole), QStringLiteral("Editando: Bruno Díaz"));
    QVERIFY(!ana.actions(row).contains(QStringLiteral("Abrir")));
    // press refuses a button the row does not offer, so no open happens.
    QVERIFY(!ana.press(row, Action::Open));
    QVERIFY(saveShot(ana.view.get(), QStringLiteral("files-two-users-locked.png")));

    QVERIFY(bruno.press(bruno.rowOf(QStringLiteral("Informe.pdf")), Action::Unlock));
    QTRY_COMPARE(ana.text(row, FileListModel::BadgeRole), QStringLiteral("Disponible"));
    QVERIFY(ana.actions(row).contains(QStringLiteral("Abrir")));
    // After the other user releases, no lock is left on the server.
    QCOMPARE(w.server.locks().size(), 0);
}

namespace {

// The file ids whose lock state was asked for, in the order the server got the requests.
QList<qint64> lockReads(const devserver::DevServer& server) {
    QList<qint64> ids;
    const QRegularExpression lock(QStringLiteral("^/api/v1/files/(\\d+)/lock$"));
    for (const auto& request : server.requests("GET", QStringLiteral("/api/v1/files/")))
        if (const auto m = lock.match(request.path); m.hasMatch())
            ids.append(m.captured(1).toLongLong());
    return ids;
}

// A folder of `count` files "doc-0000.txt" ... at the top level; its id.
qint64 folderOfFiles(devserver::DevServer& server, const QString& name, int count) {
    const qint64 ana = server.ana().id;
    const qint64 folder = ServerWorld::id(server.createFolder(ana, name, std::nullopt));
    for (int i = 0; i < count; ++i)
        server.createFile(ana, folder, QStringLiteral("doc-%1.txt").arg(i, 4, 10, QLatin1Char('0')),
                          QByteArray::number(i));
    return folder;
}

// The rows of the listing whose file id is in `ids`.
QSet<int> rowsOf(const FileListModel* model, const QList<qint64>& ids) {
    QSet<int> rows;
    for (int row = 0; row < model->rowCount(); ++row)
        if (const FileRef& file = model->row(row).file; file && ids.contains(file->id))
            rows.insert(row);
    return rows;
}

// Both ends are included, and first > last gives an empty set.
QSet<int> range(int first, int last) {
    QSet<int> rows;
    for (int row = first; row <= last; ++row)
        rows.insert(row);
    return rows;
}

// Dereferences each row's file without a test, so every row from first to last must hold a file.
// The first row still at Checking ends the scan with false.
bool rowsKnown(const FileListModel* model, int first, int last) {
    for (int row = first; row <= last; ++row)
        if (model->row(row).file->lockState() == FileLockState::Lock::Checking)
            return false;
    return true;
}

} // namespace

void TestFilesView::bigFolderWatchesTheRowsOnScreenFirst() {
    ServerWorld w;
    QVERIFY(w.started);
    // The count is set 100 above PresenceChannels::windowFrom, so the folder is large enough to be
    // watched in windows rather than whole.
    const int count = PresenceChannels::windowFrom + 100;
    const qint64 big = folderOfFiles(w.server, QStringLiteral("Grande"), count);
    // Bruno edits the last file: once scrolled to, it shows as his.
    const qint64 lastId =
        w.server.files().last().toObject().value(QStringLiteral("id")).toInteger();
    QVERIFY(w.server.acquireLock(w.server.bruno().id, lastId));

    Browser b(w.server, w.server.ana());
    b.connect();
    // Requests are cleared after connecting, so the reads counted below are only those made by
    // opening the folder.
    w.server.clearRequests();
    b.open(big);
    QCOMPARE(b.model()->rowCount(), count);
    // rowsOnScreen gives the first and last rows on screen, both included. At the top the first is
    // 0.
    const auto [first, last] = b.list()->rowsOnScreen();
    QCOMPARE(first, 0);
    QVERIFY(last > 3);
    const int onScreen = last - first + 1;

    // The rows on screen were asked for first, then the rows below them; nothing further.
    const QList<qint64> reads = lockReads(w.server);
    // The first `onScreen` lock reads are exactly the rows on screen. All the reads together cover
    // those plus nearbyRows rows below and nothing further.
    QCOMPARE(rowsOf(b.model(), reads.mid(0, onScreen)), range(first, last));
    QCOMPARE(rowsOf(b.model(), reads), range(first, last + FilesView::nearbyRows));
    // One channel is subscribed and one broadcasting auth request made per row in that window.
    QCOMPARE(RealtimeTestAccess::presence(b.service()).subscribed().size(),
             qsizetype(onScreen + FilesView::nearbyRows));
    QCOMPARE(w.count("POST", QStringLiteral("/api/broadcasting/auth")),
             onScreen + FilesView::nearbyRows);
    QVERIFY(rowsKnown(b.model(), first, last));
    // The first row past the window was never read and still shows "Comprobando…".
    QCOMPARE(b.text(last + FilesView::nearbyRows + 1, FileListModel::BadgeRole),
             QStringLiteral("Comprobando…"));
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-big-folder-top.png")));

    // At the bottom the rows on screen get their state, Bruno's lock included, and the
    // channels far above are left.
    b.list()->scrollToBottom();
    const auto [bottomFirst, bottomLast] = b.list()->rowsOnScreen();
    QCOMPARE(bottomLast, count - 1);
    QTRY_VERIFY(rowsKnown(b.model(), bottomFirst, bottomLast));
    // rowsOf finds the row of the locked file. It must be on screen at the bottom for its badge to
    // have been read.
    const int lockedRow = *rowsOf(b.model(), {lastId}).begin();
    QVERIFY(lockedRow >= bottomFirst);
    QCOMPARE(b.text(lockedRow, FileListModel::BadgeRole), QStringLiteral("Bloqueado"));
    const QString topUuid = b.model()->row(0).file->uuid;
    // The top row's channel is left once it is far from the screen, and its badge goes back to
    // "Comprobando…".
    QTRY_VERIFY(!RealtimeTestAccess::presence(b.service()).subscribed().contains(topUuid));
    QCOMPARE(b.text(0, FileListModel::BadgeRole), QStringLiteral("Comprobando…"));
    // Subscriptions stay within the bottom screen plus nearbyRows, so channels do not pile up
    // while scrolling.
    QVERIFY(RealtimeTestAccess::presence(b.service()).subscribed().size() <=
            qsizetype(bottomLast - bottomFirst + 1 + FilesView::nearbyRows));
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-big-folder-bottom.png")));

    // Back at the top, the first row is watched again.
    b.list()->scrollToTop();
    QTRY_VERIFY(RealtimeTestAccess::presence(b.service()).subscribed().contains(topUuid));
    QTRY_COMPARE(b.text(0, FileListModel::BadgeRole), QStringLiteral("Disponible"));
}

void TestFilesView::smallFolderWatchesEveryFileOnScreenFirst() {
    ServerWorld w;
    QVERIFY(w.started);
    // Forty files is below the size that triggers windowing, so every file is watched.
    const int count = 40;
    const qint64 folder = folderOfFiles(w.server, QStringLiteral("Mediana"), count);
    Browser b(w.server, w.server.ana());
    b.connect();
    // The top level is opened first so the filter can be typed. The filter then carries into the
    // folder.
    b.open(std::nullopt);
    // The filter shows ten files from the middle of the server's order.
    b.type("filterField", QStringLiteral("doc-003"));
    w.server.clearRequests();
    b.open(folder);
    QCOMPARE(b.model()->rowCount(), 10);

    // Those ten were read first; then every other file of the folder, which is small
    // enough to be watched whole.
    const QList<qint64> reads = lockReads(w.server);
    // Each of the forty files is read once, filtered out or not.
    QCOMPARE(reads.size(), qsizetype(count));
    // The first ten reads are the ten visible filtered rows. The rest come after them.
    QCOMPARE(rowsOf(b.model(), reads.mid(0, 10)), range(0, 9));
    QCOMPARE(RealtimeTestAccess::presence(b.service()).subscribed().size(), qsizetype(count));
    QCOMPARE(w.count("POST", QStringLiteral("/api/broadcasting/auth")), count);
}

void TestFilesView::loadingAndFailedListing() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(std::nullopt);

    // While the listing is on its way the loading indicator replaces the previous folder.
    devserver::Fault hold;
    hold.hold = true;
    w.server.injectFault("GET", QStringLiteral("/api/v1/folders"), hold);
    bool done = false;
    // The coroutine logs any exception instead of letting it escape, then sets `done`. `done`
    // refers to the local below, so the test waits for it before returning.
    const auto load = [](RealtimeService& s, qint64 id, bool& done) -> QCoro::Task<> {
        try {
            auto loading = s.loadFolder(id);
            co_await std::move(loading);
        } catch (const std::exception& e) {
            qWarning("load: %s", e.what());
        }
        done = true;
    };
    // startDetached runs the load without waiting, so the test can inspect the view while the
    // listing is held.
    startDetached(load(b.service(), w.projects, done), QStringLiteral("test: carpeta"));
    // heldCount reaching 1 shows the listing request reached the server and is being held.
    QTRY_COMPARE(w.server.heldCount(), 1);
    QVERIFY(child(b.view.get(), "loadingIndicator")->isVisible());
    QVERIFY(!b.list()->isVisible());
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-loading.png")));
    // Faults are cleared before the release, so the listing sent after it is not held again.
    w.server.clearFaults();
    w.server.releaseHeld();
    QTRY_VERIFY(done);
    QVERIFY(b.list()->isVisible());
    QVERIFY(b.titles().contains(QStringLiteral("Informe.pdf")));

    // A listing that cannot be read says so, never "empty", and "Reintentar" reads it again.
    devserver::Fault broken;
    // A 500 status whose message field the error text below quotes.
    broken.status = 500;
    broken.body = R"({"message":"Base de datos caída"})";
    w.server.injectFault("GET", QStringLiteral("/api/v1/folders"), broken);
    // loadFolder rethrows the failure to its caller. The view shows its error page as well.
    QVERIFY_THROWS_EXCEPTION(std::exception, wait(b.service().loadFolder(w.emptyFolder)));
    // Pending events are processed so the error page is up before the checks.
    QCoreApplication::processEvents();
    QVERIFY(child(b.view.get(), "loadErrorPage")->isVisible());
    QCOMPARE(child<QLabel>(b.view.get(), "loadErrorText")->text(),
             QStringLiteral("No se pudo abrir la carpeta: Base de datos caída"));
    QVERIFY(!child(b.view.get(), "emptyLabel")->isVisible());
    // The path is the one of the folder that could not be read.
    QTRY_COMPARE(visibleButtons(b.view.get(), "breadcrumbItem").size(), qsizetype(1));
    QCOMPARE(visibleButtons(b.view.get(), "breadcrumbItem").first()->text(),
             QStringLiteral("Vacía"));
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-load-failed.png")));
    // Counts requests whose path is exactly "/api/v1/folders". Sub-paths under the same prefix are
    // not counted.
    const auto listings = [&w] {
        int n = 0;
        for (const auto& request : w.server.requests("GET", QStringLiteral("/api/v1/folders")))
            n += request.path == QStringLiteral("/api/v1/folders") ? 1 : 0;
        return n;
    };
    const int before = listings();
    // "Reintentar" sends exactly one more listing request. This time the empty-folder text shows
    // in place of the error page.
    QTest::mouseClick(child<QPushButton>(b.view.get(), "retryButton"), Qt::LeftButton);
    QTRY_VERIFY(child(b.view.get(), "emptyLabel")->isVisible());
    QCOMPARE(listings(), before + 1);
    QCOMPARE(child<QLabel>(b.view.get(), "emptyLabel")->text(),
             QStringLiteral("Esta carpeta está vacía."));
    QCOMPARE(b.service().currentFolderId(), std::optional<qint64>(w.emptyFolder));
}

void TestFilesView::sortOrder_data() {
    // Builds the expected names from UTF-8 literals, so the accented names compare equal to the
    // server's.
    const auto names = [](std::initializer_list<const char*> list) {
        QStringList out;
        for (const char* name : list)
            out.append(QString::fromUtf8(name));
        return out;
    };
    QTest::addColumn<QString>("menuText");
    QTest::addColumn<QStringList>("shown");
    // Folders first; names as people read them: accents and capitals do not set words
    // apart, ñ after n, numbers by value. Sizes keep names in order among equals.
    QTest::newRow("name") << QString() // as the view starts
                          << names({"Álamo", "alfa", "beta", "Alfa.txt", "Árbol.txt", "banana.txt",
                                    "doc2.txt", "doc10.txt", "Nube.txt", "ñu.txt", "zeta.txt"});
    // Reversing the name order reverses the folders as well, but folders still come first.
    QTest::newRow("name, backwards")
        << QStringLiteral("Nombre (Z-A)")
        << names({"beta", "alfa", "Álamo", "zeta.txt", "ñu.txt", "Nube.txt", "doc10.txt",
                  "doc2.txt", "banana.txt", "Árbol.txt", "Alfa.txt"});
    // Folders stay first in name order. Files go by size: Nube 4000, Árbol 300, then Alfa and
    // banana at 20 in name order, doc2 and doc10 at 7, zeta 5, ñu 1.
    QTest::newRow("largest first")
        << QStringLiteral("Tamaño (mayor primero)")
        << names({"Álamo", "alfa", "beta", "Nube.txt", "Árbol.txt", "Alfa.txt", "banana.txt",
                  "doc2.txt", "doc10.txt", "zeta.txt", "ñu.txt"});
    // Ties keep ascending name order in this direction too: doc2 before doc10 at 7 bytes, Alfa
    // before banana at 20.
    QTest::newRow("smallest first")
        << QStringLiteral("Tamaño (menor primero)")
        << names({"Álamo", "alfa", "beta", "ñu.txt", "zeta.txt", "doc2.txt", "doc10.txt",
                  "Alfa.txt", "banana.txt", "Árbol.txt", "Nube.txt"});
}

void TestFilesView::sortOrder() {
    QFETCH(QString, menuText);
    QFETCH(QStringList, shown);
    ServerWorld w;
    QVERIFY(w.started);
    const qint64 ana = w.server.ana().id;
    const qint64 top =
        ServerWorld::id(w.server.createFolder(ana, QStringLiteral("Orden"), std::nullopt));
    // Three sub-folders are created out of name order, so their shown order comes from the view's
    // sort.
    for (const char* name : {"beta", "Álamo", "alfa"})
        w.server.createFolder(ana, QString::fromUtf8(name), top);
    // File sizes in bytes, with two pairs of equal sizes to test that ties fall back to name
    // order.
    const std::pair<const char*, int> files[] = {
        {"zeta.txt", 5}, {"Árbol.txt", 300}, {"banana.txt", 20}, {"Alfa.txt", 20},
        {"ñu.txt", 1},   {"Nube.txt", 4000}, {"doc10.txt", 7},   {"doc2.txt", 7}};
    for (const auto& [name, size] : files)
        w.server.createFile(ana, top, QString::fromUtf8(name), QByteArray(size, 'x'));

    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(top);
    // The sort menu entry is found by its text and triggered, as a click on it would.
    if (!menuText.isEmpty()) {
        auto* menu = child<QMenu>(b.view.get(), "sortMenu");
        QAction* chosen = nullptr;
        for (QAction* action : menu->actions())
            if (action->text() == menuText)
                chosen = action;
        QVERIFY(chosen);
        chosen->trigger();
        // The chosen entry shows as checked, marking the active sort.
        QVERIFY(chosen->isChecked());
    }
    QCOMPARE(b.titles(), shown);
    // The service keeps the server's order.
    QStringList served;
    for (const FileRef& file : b.service().files())
        served.append(file->name);
    QStringList created;
    for (const auto& [name, size] : files)
        created.append(QString::fromUtf8(name));
    // The service holds the same files the server was given, whatever the view shows.
    QCOMPARE(QSet<QString>(served.begin(), served.end()),
             QSet<QString>(created.begin(), created.end()));
    // mid(3) drops the three folders. The service's order must differ from the shown file order,
    // so sorting happens in the view only.
    QVERIFY(served != shown.mid(3));
}

void TestFilesView::longNamesKeepTheirEnd() {
    World w;
    QVERIFY(w.started);
    const QString name = QStringLiteral("Informe trimestral de resultados consolidados del "
                                        "ejercicio dos mil veintiséis, versión revisada.xlsx");
    w.server.createFile(w.server.ana().id, w.projects, name, "x");
    Browser b(w.server, w.server.ana());
    b.connect();
    // The view is resized before the folder opens, so the listing is first laid out at 800×600.
    b.view->resize(800, 600);
    b.open(w.projects);
    const int row = b.rowOf(name);
    QVERIFY(row >= 0);

    // Pointing at the name (not a button) shows the whole name.
    const QRect rect = b.list()->visualRect(b.model()->index(row));
    // A point 90 pixels in from the row's left edge, at half its height.
    const QPoint at = rect.topLeft() + QPoint(90, rect.height() / 2);
    QHelpEvent help(QEvent::ToolTip, at, b.list()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(b.list()->viewport(), &help);
    // The tooltip shows the whole name, whatever the row was able to draw.
    QTRY_COMPARE(QToolTip::text(), name);
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-long-name-800.png")));

    // The hint of the filter field fits in it.
    auto* filter = child<QLineEdit>(b.view.get(), "filterField");
    // The placeholder's width plus 56 pixels must fit in the field's width.
    QVERIFY(filter->fontMetrics().horizontalAdvance(filter->placeholderText()) + 56 <=
            filter->width());
}

void TestFilesView::othersChangesShowWithoutReload() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // The window is activated, as in the keyboard tests, before changes are made from outside.
    QVERIFY(b.activate());
    const auto uuidOf = [&w](const QString& name) {
        return w.file(name).value(QStringLiteral("uuid")).toString();
    };
    // Bruno, in his own client, adds, renames and deletes files of the folder in view.
    const qint64 bruno = w.server.bruno().id;
    // The second user's changes are made directly on the server, with no action in this browser.
    w.server.createFile(bruno, w.projects, QStringLiteral("nuevo.txt"), "n");
    w.server.renameFile(bruno, uuidOf(QStringLiteral("a.txt")), QStringLiteral("b.txt"));
    w.server.deleteFile(bruno, uuidOf(QStringLiteral("xabcx.txt")));
    // A non-empty uuid shows the new file exists on the server before the view is polled for it.
    QVERIFY(uuidOf(QStringLiteral("nuevo.txt")).size() > 0);
    // The changes must reach the listing within 15 seconds without any reload being asked for.
    QTRY_VERIFY_WITH_TIMEOUT(b.titles().contains(QStringLiteral("nuevo.txt")), 15000);
    QVERIFY(b.titles().contains(QStringLiteral("b.txt")));
    QVERIFY(!b.titles().contains(QStringLiteral("a.txt")));
    QVERIFY(!b.titles().contains(QStringLiteral("xabcx.txt")));
    // The new file's lock state is read and its channel subscribed like any other.
    QTRY_COMPARE(b.text(b.rowOf(QStringLiteral("nuevo.txt")), FileListModel::BadgeRole),
                 QStringLiteral("Disponible"));
    QTRY_VERIFY(RealtimeTestAccess::presence(b.service())
                    .subscribed()
                    .contains(uuidOf(QStringLiteral("nuevo.txt"))));

    // With nothing changed, a refresh reads the listing and nothing else.
    w.server.clearRequests();
    // A refresh with nothing changed sends one listing GET and no other request, not even lock
    // reads.
    wait(b.service().refreshListing());
    QCOMPARE(w.count("GET", QStringLiteral("/api/v1/folders")), 1);
    QCOMPARE(w.server.requests().size(), qsizetype(1));
}

void TestFilesView::keyboard_data() {
    // `effect` is a kind word, optionally followed by a space and an argument, which keyboard()
    // splits apart.
    QTest::addColumn<QString>("row"); // the current row, or empty
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("effect");
    const int none = Qt::NoModifier;
    QTest::newRow("F2 renames") << "xabcx.txt" << int(Qt::Key_F2) << none << "action Renombrar";
    QTest::newRow("Supr deletes") << "xabcx.txt" << int(Qt::Key_Delete) << none
                                  << "action Eliminar";
    QTest::newRow("Return opens a file")
        << "xabcx.txt" << int(Qt::Key_Return) << none << "action Abrir";
    QTest::newRow("Return opens a folder")
        << "Abc Carpeta" << int(Qt::Key_Return) << none << "folder Abc Carpeta";
    QTest::newRow("F2 on a folder")
        << "Abc Carpeta" << int(Qt::Key_F2) << none << "action Renombrar";
    QTest::newRow("Alt+Up goes up")
        << "xabcx.txt" << int(Qt::Key_Up) << int(Qt::AltModifier) << "folder top";
    QTest::newRow("Backspace goes up")
        << "xabcx.txt" << int(Qt::Key_Backspace) << none << "folder top";
    // Ctrl+F moves the keyboard focus to the filter field.
    QTest::newRow("Ctrl+F filters") << "" << int(Qt::Key_F) << int(Qt::ControlModifier) << "filter";
    QTest::newRow("Ctrl+N new folder")
        << "" << int(Qt::Key_N) << int(Qt::ControlModifier) << "dialog newFolderDialog";
    QTest::newRow("Ctrl+U uploads") << "" << int(Qt::Key_U) << int(Qt::ControlModifier) << "upload";
    QTest::newRow("F5 reloads") << "" << int(Qt::Key_F5) << none << "reload";
}

void TestFilesView::keyboard() {
    QFETCH(QString, row);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, effect);
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    QVERIFY(b.activate());
    FileListView* list = b.list();
    list->setFocus();
    // Rows that act on no row leave the current index unset.
    if (!row.isEmpty())
        list->setCurrentIndex(b.model()->index(b.rowOf(row)));
    QSignalSpy actions(list->delegate(), &FileListDelegate::actionTriggered);
    QTemporaryDir local;
    // The chooser answer that only the Ctrl+U row uploads.
    b.host.nextFile = writeFile(local, QStringLiteral("subido.bin"), 10);
    // Requests are cleared, so the "reload" row counts only the GETs sent by F5.
    w.server.clearRequests();

    // The key goes to whichever widget has focus, the list after setFocus above, just as a real
    // key press would.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    // The kind is the first word and the argument is the rest: "folder Abc Carpeta" gives "folder"
    // and "Abc Carpeta".
    const QString kind = effect.section(u' ', 0, 0);
    const QString what = effect.section(u' ', 1);
    if (kind == QStringLiteral("action")) {
        QCOMPARE(actions.size(), 1);
        // The Action is the second argument of actionTriggered, and its text must match the row's
        // expected name.
        QCOMPARE(FileListModel::actionText(actions.at(0).at(1).value<FileListModel::Action>()),
                 what);
    } else if (kind == QStringLiteral("folder")) {
        const std::optional<qint64> target =
            what == QStringLiteral("top") ? std::nullopt : std::optional<qint64>(w.abcFolder);
        QTRY_COMPARE(b.service().currentFolderId(), target);
        // The load must also have finished, not only the folder id changed.
        QTRY_VERIFY(!b.service().loading());
    } else if (kind == QStringLiteral("filter")) {
        QVERIFY(child(b.view.get(), "filterField")->hasFocus());
    } else if (kind == QStringLiteral("dialog")) {
        QTRY_VERIFY(openDialog(b.view.get(), what.toLatin1().constData()));
    } else if (kind == QStringLiteral("upload")) {
        QTRY_VERIFY(w.fileExists(QStringLiteral("subido.bin")));
    } else if (kind == QStringLiteral("reload")) {
        QTRY_COMPARE(w.count("GET", QStringLiteral("/api/v1/folders")), 2); // listing, path
        QCOMPARE(b.service().currentFolderId(), std::optional<qint64>(w.projects));
    } else {
        QFAIL("unknown effect");
    }
}

void TestFilesView::rowContextMenu() {
    World w;
    QVERIFY(w.started);
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    FileListView* list = b.list();
    // Reads the open row menu's entries without the shortcut after the tab. With no menu open the
    // list is empty.
    const auto menuTexts = [&] {
        QStringList texts;
        if (auto* menu = openDialog<QMenu>(list, "rowMenu"))
            for (QAction* action : menu->actions())
                texts.append(action->text().section(u'\t', 0, 0));
        return texts;
    };

    // Right-click on a file: its buttons, by name, with the keys that do them.
    const int file = b.rowOf(QStringLiteral("xabcx.txt"));
    const QRect rect = list->visualRect(b.model()->index(file));
    // A mouse-reason event at the row's centre, carrying both local and global positions.
    QContextMenuEvent byMouse(QContextMenuEvent::Mouse, rect.center(),
                              list->viewport()->mapToGlobal(rect.center()));
    QApplication::sendEvent(list->viewport(), &byMouse);
    QTRY_COMPARE(menuTexts(), (QStringList{QStringLiteral("Renombrar"), QStringLiteral("Compartir"),
                                           QStringLiteral("Eliminar"), QStringLiteral("Abrir"),
                                           QStringLiteral("Bloquear")}));
    // The first entry, "Renombrar", carries its key after a tab.
    QVERIFY(openDialog<QMenu>(list, "rowMenu")->actions().at(0)->text().endsWith(u"\tF2"));
    QVERIFY(saveShot(b.view.get(), QStringLiteral("files-row-menu.png")));
    // The menu is closed, and the wait confirms it is gone before the next one opens.
    openDialog<QMenu>(list, "rowMenu")->close();
    QTRY_VERIFY(!openDialog<QMenu>(list, "rowMenu"));

    // The Menu key on a folder: "Abrir" first, and it opens the folder.
    list->setFocus();
    list->setCurrentIndex(b.model()->index(b.rowOf(QStringLiteral("Abc Carpeta"))));
    // A keyboard-reason event with zero positions, so the menu uses the current row.
    QContextMenuEvent byKey(QContextMenuEvent::Keyboard, QPoint(), QPoint());
    QApplication::sendEvent(list->viewport(), &byKey);
    QTRY_COMPARE(menuTexts(),
                 (QStringList{QStringLiteral("Abrir"), QStringLiteral("Renombrar"),
                              QStringLiteral("Compartir"), QStringLiteral("Eliminar")}));
    // Triggering the first entry, "Abrir", opens the folder.
    openDialog<QMenu>(list, "rowMenu")->actions().at(0)->trigger();
    QTRY_COMPARE(b.service().currentFolderId(), std::optional<qint64>(w.abcFolder));
}

void TestFilesView::rowActionsForAssistiveTechnology_data() {
    QTest::addColumn<QString>("holder"); // "", "self", "other": who holds the file's lock
    // In the read-only rows the second user browses "Proyectos" with only VIEW and DOWNLOAD
    // rights.
    QTest::addColumn<bool>("readOnly");  // seen by Bruno, who may only look at "Proyectos"
    QTest::addColumn<QString>("row");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("done"); // the action done by its name
    QTest::addColumn<QString>("effect");
    const QString open = QStringLiteral("Abrir"), rn = QStringLiteral("Renombrar"),
                  sh = QStringLiteral("Compartir"), del = QStringLiteral("Eliminar");
    QTest::newRow("folder") << "" << false << "Abc Carpeta" << QStringList{open, rn, sh, del}
                            << "Abrir"
                            << "opened";
    QTest::newRow("own file") << "" << false << "xabcx.txt"
                              << QStringList{rn, sh, del, open, QStringLiteral("Bloquear")}
                              << "Renombrar"
                              << "rename dialog";
    QTest::newRow("file locked by me")
        << "self" << false << "xabcx.txt"
        << QStringList{rn, sh, del, open, QStringLiteral("Dejar de editar")} << "Dejar de editar"
        << "unlocked";
    // What the row does not show is not done: "Abrir" of a file someone else edits.
    QTest::newRow("file locked by someone else")
        << "other" << false << "xabcx.txt" << QStringList{rn, sh, del} << "Abrir"
        << "nothing";
    // The listing offers what it offers a mouse user; the server refuses, in its words.
    QTest::newRow("read-only file")
        << "" << true << "xabcx.txt" << QStringList{rn, sh, del, open, QStringLiteral("Bloquear")}
        << "Renombrar"
        << "refused";
}

// A screen reader's view of a row (AT-SPI reads it through QAccessible): a list item with
// the row's name, whose actions are the names of the row's buttons, "Abrir" first for a
// folder, and doing one by its name does what the button does.
void TestFilesView::rowActionsForAssistiveTechnology() {
    QFETCH(QString, holder);
    QFETCH(bool, readOnly);
    QFETCH(QString, row);
    QFETCH(QStringList, names);
    QFETCH(QString, done);
    QFETCH(QString, effect);
    World w;
    QVERIFY(w.started);
    // Read-only rows use holder "", so no lock is taken for them.
    const qint64 file = w.lockTestFile(holder);
    QVERIFY(file >= 0);
    if (readOnly)
        w.server.grantAccess(w.server.ana().id, w.projects, QStringLiteral("user"),
                             w.server.bruno().id,
                             {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")});
    // The Browser runs as the second user in read-only rows and as the first user otherwise.
    Browser b(w.server, readOnly ? w.server.bruno() : w.server.ana());
    b.connect();
    b.open(w.projects);
    FileListView* list = b.list();
    const int index = b.rowOf(row);
    QVERIFY(index >= 0);

    // The list's accessible interface must be a List named "Archivos", with one child per model
    // row.
    QAccessibleInterface* listing = QAccessible::queryAccessibleInterface(list);
    QVERIFY(listing);
    QCOMPARE(listing->role(), QAccessible::List);
    QCOMPARE(listing->text(QAccessible::Name), QStringLiteral("Archivos"));
    QCOMPARE(listing->childCount(), b.model()->rowCount());
    QAccessibleInterface* item = listing->child(index);
    QVERIFY(item && item->isValid());
    QCOMPARE(item->role(), QAccessible::ListItem);
    QCOMPARE(item->text(QAccessible::Name), row);
    // Parent and index must round-trip, so a reader can move between the item and the list.
    QCOMPARE(item->parent(), listing);
    QCOMPARE(listing->indexOfChild(item), index);
    // One interface per row while the listing stays: the bus knows it by one identity.
    QCOMPARE(listing->child(index), item);
    // item->rect() is in screen coordinates. Subtracting the viewport's global origin must place
    // the item's centre inside the viewport.
    QVERIFY(list->viewport()->rect().contains(item->rect().center() -
                                              list->viewport()->mapToGlobal(QPoint(0, 0))));
    QAccessibleActionInterface* actions = item->actionInterface();
    QVERIFY(actions);
    QCOMPARE(actions->actionNames(), names);
    // The same as the row's drawn buttons (and "Abrir" of a folder, its click).
    QStringList drawn;
    const QModelIndex at = b.model()->index(index);
    for (const Action a : {Action::Rename, Action::Share, Action::Delete, Action::Open,
                           Action::Lock, Action::Unlock})
        if (!list->delegate()->actionRect(at, list->visualRect(at), a).isEmpty())
            drawn.append(FileListModel::actionText(a));
    // Only a FolderRow gets "Abrir" first. A folder opens on a click rather than through a drawn
    // button.
    if (b.model()->row(index).kind == FileListModel::RowKind::FolderRow)
        drawn.prepend(QStringLiteral("Abrir"));
    QCOMPARE(actions->actionNames(), drawn);
    // "Renombrar" is bound to F2, the same key as in keyboard().
    QCOMPARE(actions->keyBindingsForAction(QStringLiteral("Renombrar")),
             QStringList{QStringLiteral("F2")});

    QSignalSpy triggered(list->delegate(), &FileListDelegate::actionTriggered);
    // Requests are cleared, so the PATCH and lock counts below cover only what doAction caused.
    w.server.clearRequests();
    // The action is done by name, as a screen reader would do it.
    actions->doAction(done);
    if (effect == QStringLiteral("opened")) {
        QTRY_COMPARE(b.service().currentFolderId(), std::optional<qint64>(w.abcFolder));
        QTRY_COMPARE(b.titles(),
                     (QStringList{QStringLiteral("abc-2.txt"), QStringLiteral("otro.txt")}));
        // The new listing's rows are new items; the old one is gone or says so.
        const QAccessible::Id old = QAccessible::uniqueId(item);
        QAccessibleInterface* first = listing->child(0);
        QVERIFY(first && first->isValid());
        QCOMPARE(first->text(QAccessible::Name), QStringLiteral("abc-2.txt"));
        QAccessibleInterface* stale = QAccessible::accessibleInterface(old);
        QVERIFY(!stale || !stale->isValid());
    } else if (effect == QStringLiteral("rename dialog") || effect == QStringLiteral("refused")) {
        QDialog* dialog = nullptr;
        // The assignment sits inside the retry, so `dialog` holds the dialog once it appears.
        QTRY_VERIFY((dialog = openDialog(b.view.get(), "renameDialog")));
        auto* field = child<QLineEdit>(dialog, "nameField");
        QCOMPARE(field->text(), row);
        // The current index is on the acted-on row, so the dialog renames that file.
        QCOMPARE(list->currentIndex().row(), index);
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("nuevo.txt"));
        QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
        const QString path = QStringLiteral("/api/v1/files/%1").arg(file);
        // The rename is sent once to the file's PATCH path, whether or not the server accepts it.
        QTRY_COMPARE(w.count("PATCH", path), 1);
        if (effect == QStringLiteral("refused")) {
            // The server's refusal text is the only message shown.
            QTRY_COMPARE(b.messages, QStringList{QStringLiteral(
                                         "No tienes permiso para modificar este archivo")});
            // The file still has its old name and id after the refusal.
            QCOMPARE(w.file(QStringLiteral("xabcx.txt")).value(QStringLiteral("id")).toInteger(),
                     file);
        } else {
            QTRY_VERIFY(w.fileExists(QStringLiteral("nuevo.txt")));
            QTRY_VERIFY(b.rowOf(QStringLiteral("nuevo.txt")) >= 0);
        }
    } else if (effect == QStringLiteral("unlocked")) {
        QTRY_COMPARE(w.server.locks().size(), 0);
        QTRY_COMPARE(b.text(b.rowOf(row), FileListModel::BadgeRole), QStringLiteral("Disponible"));
    } else if (effect == QStringLiteral("nothing")) {
        // Events are processed and the test waits 100 ms, which gives a wrongly done action time
        // to show. Then no trigger and no lock request may be found.
        QCoreApplication::processEvents();
        QCOMPARE(triggered.size(), 0);
        QTest::qWait(100);
        QCOMPARE(w.count("POST", QStringLiteral("/api/v1/files/%1/lock").arg(file)), 0);
    } else {
        QFAIL("unknown effect");
    }
    // Every other effect comes from exactly one triggered action.
    if (effect != QStringLiteral("nothing"))
        QCOMPARE(triggered.size(), 1);
}

void TestFilesView::layoutHoldsAtEverySize_data() {
    // The content area beside the 230-pixel sidebar of windows of common sizes; at scale 2
    // a 1024×700 screen gives the window 512×350 pixels of its own.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("hintInFull");
    // Heights are the window heights. Widths leave out the sidebar.
    QTest::newRow("800x600") << QSize(569, 600) << true;
    QTest::newRow("1024x700") << QSize(793, 700) << true;
    QTest::newRow("1920x1080") << QSize(1689, 1080) << true;
    // At scale 2 the width is too narrow for the filter hint to be checked in full.
    QTest::newRow("scale 2, 1024x700") << QSize(281, 350) << false;
}

void TestFilesView::layoutHoldsAtEverySize() {
    QFETCH(QSize, size);
    QFETCH(bool, hintInFull);
    World w;
    QVERIFY(w.started);
    w.server.createFile(w.server.ana().id, w.projects,
                        QStringLiteral("Presupuesto de la reforma de la oficina central 2026.xlsx"),
                        "x");
    Browser b(w.server, w.server.ana());
    b.connect();
    b.open(w.projects);
    // A window on its own is held to the least size its layout had when it was resized:
    // once the header has made room, the size asked for is taken.
    for (int i = 0; i < 2; ++i) {
        b.view->resize(size);
        QCoreApplication::processEvents();
    }
    // After the two resizes the view must have exactly the size asked for.
    QCOMPARE(b.view->size(), size);

    // The header's visible controls and title: inside the header, none over another.
    QWidget* header = child(b.view.get(), "filesHeader");
    // The title plus every visible direct child of the header controls. At least eight must be
    // visible at every size.
    QList<QWidget*> parts{child(b.view.get(), "filesTitle")};
    for (QWidget* control : child(b.view.get(), "headerControls")
                                ->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (control->isVisible())
            parts.append(control);
    QVERIFY(parts.size() >= 8);
    QList<QRect> rects;
    // Each part must lie inside the header and must not overlap any part checked before it, so
    // every pair is compared once.
    for (QWidget* part : parts) {
        const QRect r(part->mapTo(header, QPoint(0, 0)), part->size());
        QVERIFY2(header->rect().contains(r), qPrintable(part->objectName()));
        for (int i = 0; i < rects.size(); ++i)
            QVERIFY2(
                !rects[i].intersects(r),
                qPrintable(parts[i]->objectName() + QStringLiteral(" / ") + part->objectName()));
        rects.append(r);
    }
    // The header stays above the listing.
    const QRect listing(b.list()->mapTo(b.view.get(), QPoint(0, 0)), b.list()->size());
    // The header's bottom edge lies above the listing's top.
    QVERIFY(header->geometry().bottom() < listing.top());
    auto* filter = child<QLineEdit>(b.view.get(), "filterField");
    if (hintInFull)
        QVERIFY(filter->fontMetrics().horizontalAdvance(filter->placeholderText()) + 56 <=
                filter->width());

    // Every row keeps room for the start of its name before its first button.
    for (int row = 0; row < b.model()->rowCount(); ++row) {
        const QModelIndex index = b.model()->index(row);
        const QRect rect = b.list()->visualRect(index);
        // Margin, icon (a file's tile is wider than a folder's), gap, the start of the name.
        const bool file = b.model()->row(row).kind == FileListModel::RowKind::FileRow;
        // The name starts 14 + 38 + 14 = 66 pixels in for a file and 14 + 24 + 14 = 52 for a
        // folder. Adding 96 pixels, a button may start no sooner than 162 or 148 pixels from the
        // row's left.
        const int nameStart = 14 + (file ? 38 : 24) + 14;
        // The row's offered actions come from the model. An action with no drawn rect is skipped.
        for (const Action action : FileListModel::actions(b.model()->row(row))) {
            const QRect button = b.list()->delegate()->actionRect(index, rect, action);
            if (!button.isEmpty())
                QVERIFY(button.left() - rect.left() >= nameStart + 96);
        }
    }
    // Pending events are processed before the screenshot, so it shows the settled layout.
    QCoreApplication::processEvents();
    QVERIFY(saveShot(b.view.get(),
                     QStringLiteral("files-size-%1x%2.png").arg(size.width()).arg(size.height())));
}

// QTEST_MAIN creates the application and runs the test class. The moc include compiles the class's
// Q_OBJECT code, which is declared in this file.
QTEST_MAIN(TestFilesView)
#include "test_files_view.moc"
