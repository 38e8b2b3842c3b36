// The main window and its sync screen, driven through their controls against the
// reference server on the loopback interface, with real sync folders on disk.

#include "home_world.h"
#include "realtime/realtime_test_access.h"
#include "scripted_keychain.h"
#include "sync_engine/manifest/manifest.h"
#include "sync_engine/server/transfer_slots.h"
#include "sync_engine/sync_engine.h"
#include "ui/activity_model.h"
#include "ui/file_list_delegate.h"
#include "ui/file_list_model.h"
#include "ui/files_view.h"
#include "ui/login_page.h"
#include "ui/sync_view.h"
#include "ui/toast_queue.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QToolButton>
#include <QUrlQuery>

using namespace ondrel;
using namespace ondrel::testing;
using namespace std::chrono_literals;

namespace {

// The top-level names searchRunsOnEveryChange expects from the server it seeds, in this order;
// lists are compared whole, so the order matters.
const QStringList kTopLevel{QStringLiteral("Docs"), QStringLiteral("informe.txt"),
                            QStringLiteral("otro.txt")};
// Device registration: the tests count these requests to tell how many engines have started.
const QString kRegister = QStringLiteral("/api/v1/sync/devices");
// With '*' appended it serves as the fault pattern that covers every upload request.
const QString kUploads = QStringLiteral("/api/v1/files/upload/");

// Display text of column 0 for each top-level row, in row order.
QStringList rows(const QAbstractItemModel* model) {
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i)
        out.append(model->index(i, 0).data().toString());
    return out;
}

// Matches on the end of a row because activity rows begin with a time, as "HH:mm:ss · ..." in
// activityRepeatedErrorsAreOneRow shows.
bool anyRowEndsWith(const QAbstractItemModel* model, const QString& text) {
    const QStringList all = rows(model);
    return std::any_of(all.cbegin(), all.cend(),
                       [&](const QString& row) { return row.endsWith(text); });
}

// The texts the global search asked the server for, in order.
QStringList searchQueries(const devserver::DevServer& server) {
    // Only requests for exactly this path that carry a "q" item count, so plain folder listings or
    // other paths that come back from requests() are dropped; values are decoded fully, so typed
    // spaces come back as spaces.
    QStringList out;
    for (const auto& request : server.requests("GET", QStringLiteral("/api/v1/files"))) {
        const QUrlQuery query(QString::fromUtf8(request.rawQuery));
        if (request.path == u"/api/v1/files" && query.hasQueryItem(QStringLiteral("q")))
            out.append(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded));
    }
    return out;
}

// The search field's clear button, when it is on screen.
QToolButton* clearButton(const QLineEdit* field) {
    // The clear button is the tool button whose default action is named clearSearchAction; it is
    // returned only while visible, so a null result means it is not on screen.
    for (QToolButton* button : field->findChildren<QToolButton*>())
        if (button->defaultAction() &&
            button->defaultAction()->objectName() == u"clearSearchAction" && button->isVisible())
            return button;
    return nullptr;
}

// The names the file browser lists: the search results while a search is shown, the
// folder otherwise (section titles left out).
// Starts signed in with realtime settings whose port nobody listens on (set before the
// window's first frame); the right settings, or nothing when there were none.
std::optional<ApiClient::Object> startWithRealtimeAway(HomeWorld& world) {
    // Signs in without going through the login form, with this user object as the server's answer.
    world.startSignedIn(QStringLiteral(R"({"id":1,"name":"Ana Torres"})"));
    ApiClient* api = world.context->appState().api.get();
    // Without an API client or realtime settings there is nothing to redirect, and the callers
    // fail on the empty result.
    if (!api || !api->realtime())
        return std::nullopt;
    const ApiClient::Object good = *api->realtime();
    // Only the port changes; every other setting is copied from the working ones.
    ApiClient::Object unreachable = good;
    unreachable["port"] = qint64(1);
    api->setRealtime(unreachable);
    // The working settings are handed back so that the test can restore them later with
    // setRealtime.
    return good;
}

QStringList listedNames(const HomePage* home) {
    QStringList out;
    // The search and folder listings are separate views, so which one is read follows
    // showingSearch.
    const bool search = home->showingSearch();
    auto* view = child<QAbstractItemView>(home, search ? "searchList" : "fileList");
    if (!view || !view->model())
        return {QStringLiteral("<no list>")};
    const QAbstractItemModel* model = view->model();
    for (int i = 0; i < model->rowCount(); ++i) {
        const QModelIndex index = model->index(i, 0);
        // Section title rows are skipped so that only file and folder names are compared.
        if (index.data(FileListModel::RowKindRole).toInt() ==
            int(FileListModel::RowKind::SectionTitle))
            continue;
        out.append(index.data(Qt::DisplayRole).toString());
    }
    return out;
}

// Every state the sync screen put on display, in order.
struct ShownStates {
    QStringList labels;
    // Kept so that the destructor can break the link: the lambda captures this, and a signal that
    // arrived after the struct was gone would write into freed memory.
    QMetaObject::Connection connection;
    explicit ShownStates(SyncView* view) {
        connection = QObject::connect(view, &SyncView::statusShown,
                                      [this](const QString& label) { labels.append(label); });
    }
    ~ShownStates() { QObject::disconnect(connection); }
    // True when `wanted` appear in this order (others may come between).
    bool passedThrough(const QStringList& wanted) const {
        // Subsequence check: for the labels [Conectando…, Sincronizando…, Sincronizando…,
        // Sincronizado], next goes 1, 2, 2, 3 and the result is true; for [Sincronizado,
        // Conectando…] against [Conectando…, Sincronizado], next stops at 1 and the result is
        // false.
        int next = 0;
        for (const QString& label : labels)
            if (next < wanted.size() && label == wanted.at(next))
                ++next;
        return next == wanted.size();
    }
};

} // namespace

// Each test builds its own HomeWorld; only _home lives through the whole run.
class TestHome : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this once before the first test; a failure here skips every test.
    void initTestCase();
    // Runs after every test function and after each of its data rows, so nothing left by one case
    // reaches the next.
    void cleanup();

    void sidebarShowsUser_data();
    void sidebarShowsUser();
    void searchRunsOnEveryChange_data();
    void searchRunsOnEveryChange();
    void notificationsShownOnceInOrder();
    void refusalIsToldAtTheBottom();
    void reconnectClearsErrorFirst();
    void realtimeComesBackByItselfAndKeepsTheFolder();
    void tabReachesEveryRegionInOrder();

    void firstUseRetryDoesNothing();
    void choosingFolder_data();
    void choosingFolder();
    void ignoredFilesChosenOnTheSyncScreen();
    void foldersChosenOnTheSyncScreen();
    void bandwidthLimitsChosenOnTheSyncScreen();
    void indicatorWhileSyncing_data();
    void indicatorWhileSyncing();
    void pauseResumeAndRetry();
    void unreachableServerShowsError();

    void manifestPerFolderAndAccount();
    void syncNowKeepsPushError();
    void nextEngineWaitsForStop_data();
    void nextEngineWaitsForStop();

    void activityNewestFirst();
    void activityRepeatedErrorsAreOneRow();
    void progressOnStatusCard();
    void openFolderUsesOpener();
    void keychainNoticeShownAsMessage();
    void heldDeletionsAnswered_data();
    void heldDeletionsAnswered();
    void endToEnd();

private:
    PrivateHome _home;
};

void TestHome::initTestCase() {
    QVERIFY(_home.setUp());
}

void TestHome::cleanup() {
    PrivateHome::clean();
}

// ---------------------------------------------------------------- main window

void TestHome::sidebarShowsUser_data() {
    // user is the user object as the server sends it; the other three columns are the avatar
    // letter, the name label and the company label the sidebar is expected to show.
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("avatar");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("company");

    // The initial is uppercased from the name's first letter, so "ana" gives "A".
    QTest::newRow("name and company")
        << R"({"id":1,"name":"ana Torres","company":{"id":1,"name":"Ondrel Pruebas"}})"
        << "A"
        << "ana Torres"
        << "Ondrel Pruebas";
    // Uppercasing also applies to accented letters: "é" becomes "É".
    QTest::newRow("accented initial") << R"({"id":1,"name":"élise"})"
                                      << "É"
                                      << "élise"
                                      << "";
    // An empty name gives "?" and an empty label, while the company is still shown.
    QTest::newRow("empty name") << R"({"id":1,"name":"","company":{"name":"Ondrel"}})"
                                << "?"
                                << ""
                                << "Ondrel";
    // A missing name shows "—", unlike the empty string above, which shows nothing.
    QTest::newRow("no name") << R"({"id":1})"
                             << "?"
                             << "—"
                             << "";
    // A null name counts as missing, and a company without a name leaves the company label empty
    // and hidden.
    QTest::newRow("null name, company without name") << R"({"id":1,"name":null,"company":{"id":3}})"
                                                     << "?"
                                                     << "—"
                                                     << "";
}

void TestHome::sidebarShowsUser() {
    QFETCH(QString, user);
    QFETCH(QString, avatar);
    QFETCH(QString, name);
    QFETCH(QString, company);

    HomeWorld world;
    QVERIFY(world.setUp());
    world.startSignedIn(user);
    QTRY_VERIFY(world.home());
    QCOMPARE(world.label("userAvatar"), avatar);
    QCOMPARE(world.label("homeUserName"), name);
    QCOMPARE(world.label("homeCompanyName"), company);
    // The company label is visible exactly when it has text.
    QCOMPARE(child(world.home(), "homeCompanyName")->isVisible(), !company.isEmpty());
    QCOMPARE(child(world.home(), "sidebar")->width(), 230);
    auto* logout = world.button("logoutButton");
    QCOMPARE(logout->toolTip(), QStringLiteral("Cerrar sesión"));
    // The button's accessible name is expected to be the same text as its tooltip.
    QCOMPARE(logout->accessibleName(), logout->toolTip());
    // The data tag becomes part of the file name with spaces turned into hyphens: "name and
    // company" gives "home-user-name-and-company.png".
    snap(world.home(), QStringLiteral("home-user-%1.png")
                           .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-')));
}

void TestHome::searchRunsOnEveryChange_data() {
    // typed is the text typed after the first search, clearWithButton says whether the clear
    // button is then clicked, and the last two columns are the expected view and list.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("clearWithButton");
    QTest::addColumn<bool>("showingSearch");
    QTest::addColumn<QStringList>("listed");

    // Only informe.txt contains "inf"; Docs and otro.txt do not.
    QTest::newRow("a word") << "inf" << false << true << QStringList{QStringLiteral("informe.txt")};
    // Blanks alone never start a search, so the folder stays listed.
    QTest::newRow("blanks only") << "   " << false << false << kTopLevel;
    QTest::newRow("cleared with the button") << "inf" << true << false << kTopLevel;
}

void TestHome::searchRunsOnEveryChange() {
    QFETCH(QString, typed);
    QFETCH(bool, clearWithButton);
    QFETCH(bool, showingSearch);
    QFETCH(QStringList, listed);

    HomeWorld world;
    QVERIFY(world.setUp());
    const qint64 ana = world.server->ana().id;
    // One folder and two files at the top of Ana's space, matching kTopLevel.
    world.server->createFolder(ana, QStringLiteral("Docs"), std::nullopt);
    world.server->createFile(ana, std::nullopt, QStringLiteral("informe.txt"), "uno");
    world.server->createFile(ana, std::nullopt, QStringLiteral("otro.txt"), "dos");
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    QTRY_COMPARE(listedNames(world.home()), (kTopLevel));

    // Start from a search in view, so that clearing has something to clear.
    auto* field = child<QLineEdit>(world.home(), "globalSearchField");
    // One letter puts a search on screen first.
    QTest::keyClicks(field, QStringLiteral("o"));
    QVERIFY(world.home()->showingSearch());
    QTRY_COMPARE(searchQueries(*world.server), QStringList{QStringLiteral("o")});
    // Waiting for the search to finish keeps its reply from landing after clearRequests and mixing
    // with the queries checked below.
    QTRY_VERIFY(!world.context->realtimeService().searching());
    field->clear();
    // From here on, only the queries caused by the typed text are counted.
    world.server->clearRequests();

    QTest::keyClicks(field, typed);
    // One search per keystroke, with the whole text, unless only blanks are left.
    QStringList expected;
    // Each prefix that is not blank once trimmed should have been sent: "inf" gives "i", "in",
    // "inf", while "   " gives nothing.
    for (int i = 1; i <= typed.size(); ++i)
        if (!typed.left(i).trimmed().isEmpty())
            expected.append(typed.left(i));
    QTRY_COMPARE(searchQueries(*world.server), expected);
    QToolButton* clear = clearButton(field);
    // The clear button appears exactly when the text holds something besides blanks.
    QCOMPARE(clear != nullptr, !typed.trimmed().isEmpty());
    if (clearWithButton) {
        // Named for a screen reader as its tooltip says.
        QCOMPARE(QAccessible::queryAccessibleInterface(clear)->text(QAccessible::Name),
                 QStringLiteral("Borrar búsqueda"));
        QCOMPARE(clear->toolTip(), QStringLiteral("Borrar búsqueda"));
        QTest::mouseClick(clear, Qt::LeftButton);
        QCOMPARE(field->text(), QString());
    }
    QCOMPARE(world.home()->showingSearch(), showingSearch);
    QCOMPARE(clearButton(field) != nullptr, showingSearch);
    QTRY_COMPARE(listedNames(world.home()), listed);
    // Leaving the search also drops the results held by the realtime service.
    if (!showingSearch)
        QVERIFY(world.context->realtimeService().searchResults().empty());
    snap(world.home(),
         QStringLiteral("home-search-%1.png").arg(showingSearch ? u"results" : u"cleared"));
}

void TestHome::notificationsShownOnceInOrder() {
    HomeWorld world;
    QVERIFY(world.setUp());
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    ToastQueue* toasts = world.home()->toasts();
    // A short duration lets the queued toasts pass one after another within the QTRY timeout.
    toasts->setDuration(40ms);
    QSignalSpy shown(toasts, &ToastQueue::shown);

    RealtimeService& service = world.context->realtimeService();
    const QStringList texts{QStringLiteral("Bruno Díaz está editando \"a.txt\""),
                            QStringLiteral("Bruno Díaz dejó de editar \"a.txt\""),
                            QStringLiteral("El bloqueo de \"b.txt\" ha caducado")};
    // Three between two updates of the window.
    for (const QString& text : texts)
        RealtimeTestAccess::addNotification(service, text);
    Q_EMIT service.changed();
    QTRY_COMPARE(shown.size(), 3);
    QStringList order;
    for (const auto& args : shown)
        order.append(args.at(0).toString());
    QCOMPARE(order, texts);

    // Later updates show nothing again; a fourth notification shows alone.
    Q_EMIT service.changed();
    Q_EMIT world.context->appState().changed();
    RealtimeTestAccess::addNotification(service, QStringLiteral("cuarto"));
    Q_EMIT service.changed();
    QTRY_COMPARE(shown.size(), 4);
    // Longer than the toast duration, so any repeat of an earlier notification would have shown up
    // by now.
    QTest::qWait(200);
    QCOMPARE(shown.size(), 4);
    QCOMPARE(shown.last().at(0).toString(), QStringLiteral("cuarto"));

    // The toast sits at the bottom of the window.
    toasts->setDuration(10s);
    RealtimeTestAccess::addNotification(service, QStringLiteral("Un aviso al pie de la ventana"));
    Q_EMIT service.changed();
    QTRY_VERIFY(toasts->isVisible());
    // The toast's bottom edge must lie within 60 pixels of the bottom of the window.
    QVERIFY(toasts->geometry().bottom() > world.home()->height() - 60);
    snap(world.home(), QStringLiteral("home-toast.png"));
}

// A change the server refuses (Bruno may only see and download the folder): the server's
// sentence at the bottom of the window, and the listing as it was.
void TestHome::refusalIsToldAtTheBottom() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const qint64 ana = world.server->ana().id;
    // Ana owns the folder; Bruno is granted only VIEW and DOWNLOAD on it.
    const qint64 rules =
        world.server->createFolder(ana, QStringLiteral("Normativa"), std::nullopt)[u"id"]
            .toInteger();
    world.server->createFile(ana, rules, QStringLiteral("horario.txt"), "lunes a viernes");
    // The grant is expected to return a non-empty answer.
    QVERIFY(!world.server
                 ->grantAccess(ana, rules, QStringLiteral("user"), world.server->bruno().id,
                               {QStringLiteral("VIEW"), QStringLiteral("DOWNLOAD")})
                 .isEmpty());
    world.start();
    // Signed in as Bruno, who may see the folder but not change it.
    world.signIn(world.server->bruno());
    QTRY_VERIFY(world.home());
    ToastQueue* toasts = world.home()->toasts();
    toasts->setDuration(10s);
    // The spy is created before the rename so that the refusal's toast is counted.
    QSignalSpy shown(toasts, &ToastQueue::shown);
    // The top level, as the window opens it once connected; then into the folder.
    QTRY_VERIFY(listedNames(world.home()).contains(QStringLiteral("Normativa")));
    wait(world.context->realtimeService().loadFolder(rules));
    QTRY_COMPARE(listedNames(world.home()), QStringList{QStringLiteral("horario.txt")});

    // "Renombrar" on the row, a new name, "Guardar".
    auto* list = child<FileListView>(world.home(), "fileList");
    QVERIFY(list);
    const QModelIndex index = list->model()->index(0, 0);
    // The rect of the Rename button as the delegate lays it out on row 0; an empty rect means the
    // button is not drawn, and the test stops there.
    const QRect button =
        list->delegate()->actionRect(index, list->visualRect(index), FileListModel::Action::Rename);
    QVERIFY(!button.isEmpty());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, button.center());
    QDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = world.home()->findChild<QDialog*>(QStringLiteral("renameDialog"))) &&
                dialog->isVisible());
    auto* field = child<QLineEdit>(dialog, "nameField");
    // Selecting everything makes the typed name replace the old one instead of being inserted into
    // it.
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("horario 2025.txt"));
    QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);

    const QString refusal = QStringLiteral("No tienes permiso para modificar este archivo");
    // Exactly one toast, and it carries the server's own sentence.
    QTRY_COMPARE(shown.size(), 1);
    QCOMPARE(shown.at(0).at(0).toString(), refusal);
    QVERIFY(toasts->isVisible());
    QCOMPARE(toasts->text(), refusal);
    QVERIFY(toasts->geometry().bottom() > world.home()->height() - 60);
    QCOMPARE(listedNames(world.home()), QStringList{QStringLiteral("horario.txt")});
    // The file is still on the server under its old path, so the rename was not applied.
    QVERIFY(world.server->fileByPath(QStringLiteral("Normativa/horario.txt")).has_value());
    snap(world.home(), QStringLiteral("home-refused-rename.png"));
}

void TestHome::reconnectClearsErrorFirst() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const std::optional<ApiClient::Object> good = startWithRealtimeAway(world);
    // Without realtime settings the test cannot go on.
    QVERIFY(good);
    ApiClient* api = world.context->appState().api.get();

    QTRY_VERIFY(world.home());
    auto* banner = child<QLabel>(world.home(), "bannerText");
    // Up to 15 seconds for the failed connection to be reported as an error.
    QTRY_VERIFY_WITH_TIMEOUT(world.home()->realtimeError().has_value(), 15000);
    QVERIFY(!world.home()->realtimeError()->isEmpty());
    // The banner shows the error after a fixed prefix.
    QCOMPARE(banner->text(), QStringLiteral("Tiempo real: ") + *world.home()->realtimeError());
    QVERIFY(child(world.home(), "realtimeBanner")->isVisible());
    // No folder content without the connection.
    QCOMPARE(listedNames(world.home()), QStringList());
    snap(world.home(), QStringLiteral("home-realtime-error.png"));

    // The right settings again: "Reconectar" clears the error before it tries.
    api->setRealtime(*good);
    // Clearing first means the folders request checked below comes from the new connection.
    world.server->clearRequests();
    world.click("reconnectButton");
    // Checked right after the click, without waiting: the error is gone before any connection has
    // been made.
    QVERIFY(!world.home()->realtimeError().has_value());
    QCOMPARE(banner->text(), QStringLiteral("Tiempo real desconectado"));
    // The banner hides only once the connection is up.
    QTRY_VERIFY(!child(world.home(), "realtimeBanner")->isVisible());
    QVERIFY(!world.home()->realtimeError().has_value());
    // The top folder was loaded after the new connection.
    QTRY_VERIFY(world.requestCount("GET", QStringLiteral("/api/v1/folders")) >= 1);
}

void TestHome::realtimeComesBackByItselfAndKeepsTheFolder() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const std::optional<ApiClient::Object> good = startWithRealtimeAway(world);
    QVERIFY(good);
    ApiClient* api = world.context->appState().api.get();
    QTRY_VERIFY(world.home());
    QTRY_VERIFY_WITH_TIMEOUT(world.home()->realtimeError().has_value(), 15000);

    // The server answers again: the connection comes back without "Reconectar".
    world.server->clearRequests();
    api->setRealtime(*good);
    // No click: the service must reconnect by itself within 15 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(world.context->realtimeService().connected(), 15000);
    QTRY_VERIFY(!child(world.home(), "realtimeBanner")->isVisible());
    QVERIFY(!world.home()->realtimeError().has_value());
    // ... and the top folder is loaded after it.
    QTRY_VERIFY(world.requestCount("GET", QStringLiteral("/api/v1/folders")) >= 1);

    // "Reconectar" opens the connection again and keeps the folder in view.
    const qint64 folder =
        world.server->createFolder(world.server->ana().id, QStringLiteral("Dentro"), std::nullopt)
            .value(QStringLiteral("id"))
            .toInteger();
    RealtimeService& service = world.context->realtimeService();
    wait(service.loadFolder(folder));
    // Only requests made after the click are checked.
    world.server->clearRequests();
    world.click("reconnectButton");
    QTRY_VERIFY(world.requestCount("GET", QStringLiteral("/api/v1/folders")) >= 1);
    QTRY_VERIFY(service.connected());
    QCOMPARE(service.currentFolderId(), std::optional<qint64>(folder));
    // Each folder listing after the click must ask for the open folder's children; a request for
    // the top level, which has no parent_id, would fail this comparison.
    for (const auto& request : world.server->requests("GET", QStringLiteral("/api/v1/folders")))
        if (request.path == QStringLiteral("/api/v1/folders"))
            QCOMPARE(request.rawQuery, QByteArray("parent_id=") + QByteArray::number(folder));
}

namespace {

// Where a widget of the main window lies: the region names of the window, in the order
// Tab is to reach them.
QString regionOf(const QWidget* widget) {
    // navFiles and navSync share one region, so the two tabs form a single run.
    const QList<std::pair<const char*, QString>> regions{
        {"globalSearchField", QStringLiteral("búsqueda")},
        {"navFiles", QStringLiteral("navegación")},
        {"navSync", QStringLiteral("navegación")},
        {"syncInfoStrip", QStringLiteral("cabecera")},
        {"filesHeader", QStringLiteral("cabecera")},
        {"browserView", QStringLiteral("listado")},
        {"logoutButton", QStringLiteral("usuario")},
    };
    // The nearest ancestor with a listed name decides: a button inside browserView gives
    // "listado".
    for (const QWidget* w = widget; w; w = w->parentWidget())
        for (const auto& [name, region] : regions)
            if (w->objectName() == QLatin1String(name))
                return region;
    // An unlisted widget names itself by class and object name, so it shows up in failure messages
    // and breaks the comparison with the expected order.
    return QStringLiteral("<%1 %2>").arg(QString::fromLatin1(widget->metaObject()->className()),
                                         widget->objectName());
}

// Tab from the global search field once round the window: the regions met, each once per
// run of widgets in it, and the widgets met by name.
std::pair<QStringList, QStringList> tabRound(QWidget* start) {
    // The round starts from the search field, which is recorded as the first region and name.
    start->setFocus(Qt::TabFocusReason);
    QStringList regions{regionOf(start)};
    QStringList names{start->objectName()};
    // Eighty presses bound the loop in case the focus never returns to start.
    for (int i = 0; i < 80; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        // The round ends when focus comes back to start or goes nowhere.
        if (!now || now == start)
            break;
        names.append(now->objectName());
        // A region is added only when it differs from the last one, so a region met again after
        // another shows up twice and fails the comparison with order.
        if (regionOf(now) != regions.last())
            regions.append(regionOf(now));
    }
    return {regions, names};
}

} // namespace

// Tab walks the window's regions in one fixed order, into the listing and out of it, and
// still does after a folder was opened (the breadcrumb then holds other buttons).
void TestHome::tabReachesEveryRegionInOrder() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const qint64 ana = world.server->ana().id;
    // One folder holding a file, plus a file at the top: two rows at the top and one inside the
    // folder.
    const qint64 inner = world.server->createFolder(ana, QStringLiteral("Interior"), std::nullopt)
                             .value(QStringLiteral("id"))
                             .toInteger();
    world.server->createFile(ana, inner, QStringLiteral("dentro.txt"), "x");
    world.server->createFile(ana, std::nullopt, QStringLiteral("fuera.txt"), "y");
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    RealtimeService& service = world.context->realtimeService();
    QTRY_VERIFY_WITH_TIMEOUT(service.connected(), 15000);
    auto* list = child<FileListView>(world.home(), "fileList");
    QTRY_VERIFY(list->isVisible() && list->model()->rowCount() == 2);
    // tabRound reads the focus through QApplication::focusWidget(), which follows key presses only
    // while the window is active.
    world.shell->activateWindow();
    QVERIFY(QTest::qWaitFor([&] { return world.shell->isActiveWindow(); }));
    auto* search = child<QLineEdit>(world.home(), "globalSearchField");

    const QStringList order{QStringLiteral("búsqueda"), QStringLiteral("navegación"),
                            QStringLiteral("cabecera"), QStringLiteral("listado"),
                            QStringLiteral("usuario")};
    const auto [before, namesBefore] = tabRound(search);
    // On failure the message shows the regions met and then the widget names in order.
    QVERIFY2(before == order, qPrintable(before.join(u',') + u' ' + namesBefore.join(u',')));
    QVERIFY2(namesBefore.contains(QStringLiteral("fileList")), qPrintable(namesBefore.join(u',')));
    // At the top level the breadcrumb still holds its home button, and Tab reaches it.
    QVERIFY(namesBefore.contains(QStringLiteral("breadcrumbHome")));

    // Into the folder from the keyboard, as a user would: the listing keeps the focus.
    list->setFocus(Qt::TabFocusReason);
    // Row 0 is expected to be Interior, since the next check waits for its id to become the
    // current folder.
    list->setCurrentIndex(list->model()->index(0, 0));
    QTest::keyClick(list, Qt::Key_Return);
    QTRY_COMPARE(service.currentFolderId(), std::optional<qint64>(inner));
    QTRY_VERIFY(list->isVisible() && list->model()->rowCount() == 1);
    // After the folder opens, the focus is expected to stay on the listing.
    QCOMPARE(QApplication::focusWidget(), list);
    // The path comes after the listing.
    const auto crumbs = [&] {
        QStringList shown;
        // Only visible breadcrumb buttons count.
        for (auto* crumb :
             world.home()->findChildren<QToolButton*>(QStringLiteral("breadcrumbItem")))
            if (crumb->isVisible())
                shown.append(crumb->text());
        return shown;
    };
    QTRY_COMPARE(crumbs(), QStringList{QStringLiteral("Interior")});
    const auto [after, namesAfter] = tabRound(search);
    QVERIFY2(after == order, qPrintable(after.join(u',') + u' ' + namesAfter.join(u',')));
    QVERIFY2(namesAfter.contains(QStringLiteral("fileList")), qPrintable(namesAfter.join(u',')));
    // The breadcrumb of the new folder: "Inicio", then the folder.
    QVERIFY(namesAfter.indexOf(QStringLiteral("breadcrumbHome")) <
            namesAfter.indexOf(QStringLiteral("breadcrumbItem")));
    QVERIFY(namesAfter.indexOf(QStringLiteral("breadcrumbItem")) <
            namesAfter.indexOf(QStringLiteral("fileList")));

    // Shift+Tab goes the same way back.
    search->setFocus(Qt::TabFocusReason);
    // Backtab from the first widget wraps around to the last region.
    QTest::keyClick(search, Qt::Key_Backtab);
    QCOMPARE(regionOf(QApplication::focusWidget()), QStringLiteral("usuario"));
    snap(world.home(), QStringLiteral("home-tab-order.png"));
}

// ---------------------------------------------------------------- sync screen

void TestHome::firstUseRetryDoesNothing() {
    HomeWorld world;
    QVERIFY(world.setUp());
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    // Index 1 is the sync screen.
    QCOMPARE(world.home()->navIndex(), 1);
    // No folder stored yet: every control shows its first-use text.
    QCOMPARE(world.label("folderPath"), QStringLiteral("No se ha seleccionado una carpeta"));
    QCOMPARE(world.button("pickFolderButton")->text(), QStringLiteral("Seleccionar carpeta"));
    QVERIFY(!world.button("openFolderButton")->isVisible());
    QCOMPARE(world.label("statusLabel"), QStringLiteral("Desconectado"));
    QCOMPARE(world.button("statusButton")->text(), QStringLiteral("Reintentar"));
    snap(world.home(), QStringLiteral("sync-first-use.png"));

    world.server->clearRequests();
    world.click("statusButton");
    // Time for a request to go out, if one were sent; the click must register no device and start
    // no engine.
    QTest::qWait(150);
    QCOMPARE(world.requestCount("POST", kRegister), 0);
    QVERIFY(!world.home()->engine());
    QCOMPARE(world.syncState().status, SyncStatus::disconnected);
    QCOMPARE(world.label("statusLabel"), QStringLiteral("Desconectado"));
}

void TestHome::choosingFolder_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("a folder chosen") << false;
    QTest::newRow("chooser cancelled") << true;
}

void TestHome::choosingFolder() {
    QFETCH(bool, cancel);
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("Mi carpeta"));
    HomeWorld::write(root + QStringLiteral("/notas.txt"), "hola");
    HomeWorld::write(root + QStringLiteral("/fotos/playa.jpg"), QByteArray(3000, 'x'));
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    // Recording starts before the pick, so that every status label shown afterwards is seen.
    ShownStates states(world.home()->syncView());
    // Uploads that take a moment, so that the pass can be seen running.
    world.server->injectFault("POST", kUploads + u'*',
                              devserver::Fault{0, {}, 300, false, false, false, false, -1});

    // nextFolder is what the host's folder chooser will answer; an empty value stands for the
    // chooser being cancelled.
    world.host.nextFolder = cancel ? std::nullopt : std::optional<QString>(root);
    world.server->clearRequests();
    world.click("pickFolderButton");
    if (cancel) {
        // After a cancel nothing is stored, no device is registered and every label keeps its
        // first-use text.
        QTest::qWait(200);
        QVERIFY(!world.host.preferences.contains(QStringLiteral("root_folder")));
        QVERIFY(!world.context->appState().rootFolder);
        QCOMPARE(world.requestCount("POST", kRegister), 0);
        QCOMPARE(world.label("folderPath"), QStringLiteral("No se ha seleccionado una carpeta"));
        QCOMPARE(world.button("pickFolderButton")->text(), QStringLiteral("Seleccionar carpeta"));
        QCOMPARE(world.label("statusLabel"), QStringLiteral("Desconectado"));
        return;
    }
    // The slowed uploads keep the pass running long enough for its label to be read.
    QTRY_COMPARE(world.label("statusLabel"), QStringLiteral("Sincronizando…"));
    snap(world.home(), QStringLiteral("sync-syncing.png"));
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    // Other labels may come between these three, but the three must appear in this order.
    QVERIFY2(states.passedThrough({QStringLiteral("Conectando…"), QStringLiteral("Sincronizando…"),
                                   QStringLiteral("Sincronizado")}),
             qPrintable(states.labels.join(QStringLiteral(", "))));
    QCOMPARE(world.host.preferences.value(QStringLiteral("root_folder")), root);
    QCOMPARE(world.label("folderPath"), root);
    QCOMPARE(world.button("pickFolderButton")->text(), QStringLiteral("Cambiar carpeta"));
    QVERIFY(world.button("openFolderButton")->isVisible());
    // In "synced" the status card offers no button.
    QVERIFY(!world.button("statusButton")->isVisible());
    // 4 is the length of "hola"; a missing file reads as size 0 and fails.
    QCOMPARE(world.server->fileByPath(QStringLiteral("notas.txt"))
                 .value_or(QJsonObject())
                 .value(QStringLiteral("size"))
                 .toInt(),
             4);
    QVERIFY(world.server->fileByPath(QStringLiteral("fotos/playa.jpg")).has_value());
    // The device was registered once, by one engine.
    QCOMPARE(world.requestCount("POST", kRegister), 1);
    snap(world.home(), QStringLiteral("sync-synced.png"));
}

// "Archivos ignorados…": the patterns typed there are kept in the preferences and the running
// engine keeps matching new files off the server from its next pass.
void TestHome::ignoredFilesChosenOnTheSyncScreen() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("Mi carpeta"));
    HomeWorld::write(root + QStringLiteral("/notas.txt"), "hola");
    // The folder is stored before start, so the engine starts by itself once signed in.
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    QTRY_VERIFY(world.server->fileByPath(QStringLiteral("notas.txt")).has_value());

    world.click("ignoreButton");
    QDialog* dialog = nullptr;
    QTRY_VERIFY(
        (dialog = world.home()->window()->findChild<QDialog*>(QStringLiteral("ignoreDialog"))) &&
        dialog->isVisible());
    auto* defaults = child<QCheckBox>(dialog, "ignoreDefaultsCheck");
    // The default patterns are on unless switched off.
    QVERIFY(defaults && defaults->isChecked()); // on until switched off
    QTest::keyClicks(child<QPlainTextEdit>(dialog, "patternsField"), QStringLiteral("*.log"));
    // With this box checked, files that are skipped get a row in the activity list.
    child<QCheckBox>(dialog, "reportIgnoredCheck")->setChecked(true);
    snap(dialog, QStringLiteral("sync-ignore-dialog.png"));
    QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
    // Preferences keep both settings as strings.
    QTRY_COMPARE(world.host.preferences.value(QStringLiteral("ignore_patterns")),
                 QStringLiteral("*.log"));
    QCOMPARE(world.host.preferences.value(QStringLiteral("report_ignored")),
             QStringLiteral("true"));

    HomeWorld::write(root + QStringLiteral("/registro.log"), "log");
    HomeWorld::write(root + QStringLiteral("/otra.txt"), "otra"); // the watcher sees both
    // otra.txt reaching the server shows that a pass ran after both files were written.
    QTRY_VERIFY_WITH_TIMEOUT(world.server->fileByPath(QStringLiteral("otra.txt")).has_value(),
                             20000);
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    // Checked only once the pass has ended, so the .log file was skipped by the pass and is not
    // merely late.
    QVERIFY(!world.server->fileByPath(QStringLiteral("registro.log")).has_value());
    auto* activity = child<QListView>(world.home(), "activityList");
    // Searches from row 0 for a row containing the text and stops at the first match; exactly one
    // is expected.
    QTRY_VERIFY(activity->model()
                    ->match(activity->model()->index(0, 0), Qt::DisplayRole,
                            QStringLiteral("Ignorado: registro.log"), 1, Qt::MatchContains)
                    .size() == 1);
}

// "Límites de velocidad…": off until chosen; a limit is kept in the preferences and reaches
// the running engine, the upload already on its way included.
void TestHome::bandwidthLimitsChosenOnTheSyncScreen() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("Mi carpeta"));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);

    // Sets the limits through the dialog; absent: the direction's box is left unchecked.
    const auto choose = [&](std::optional<int> upload, std::optional<int> download) {
        world.click("bandwidthButton");
        QDialog* dialog = nullptr;
        QTRY_VERIFY((dialog = world.home()->window()->findChild<QDialog*>(
                         QStringLiteral("bandwidthDialog"))) &&
                    dialog->isVisible());
        for (const auto& [name, value] :
             {std::pair{"uploadLimit", upload}, std::pair{"downloadLimit", download}}) {
            auto* on = child<QCheckBox>(dialog, (QByteArray(name) + "Check").constData());
            auto* field = child<QSpinBox>(dialog, (QByteArray(name) + "Field").constData());
            QVERIFY(on && field);
            on->setChecked(value.has_value());
            QCOMPARE(field->isEnabled(), value.has_value());
            if (value)
                field->setValue(*value);
        }
        snap(dialog, QStringLiteral("sync-bandwidth-dialog.png"));
        QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
        // Waiting for the dialog to close keeps the next click from finding this dialog still
        // open.
        QTRY_VERIFY(!dialog->isVisible());
    };
    // Off by default.
    world.click("bandwidthButton");
    QDialog* first = nullptr;
    QTRY_VERIFY(
        (first = world.home()->window()->findChild<QDialog*>(QStringLiteral("bandwidthDialog"))) &&
        first->isVisible());
    QVERIFY(!child<QCheckBox>(first, "uploadLimitCheck")->isChecked());
    QVERIFY(!child<QCheckBox>(first, "downloadLimitCheck")->isChecked());
    QTest::mouseClick(child<QPushButton>(first, "cancelButton"), Qt::LeftButton);
    QTRY_VERIFY(!first->isVisible());

    choose(1, std::nullopt);
    // An unset direction is stored as "0", as download_limit_kbps shows just below.
    QTRY_COMPARE(world.host.preferences.value(QStringLiteral("upload_limit_kbps")),
                 QStringLiteral("1"));
    QCOMPARE(world.host.preferences.value(QStringLiteral("download_limit_kbps")),
             QStringLiteral("0"));
    // At 1 kB/s, 40 kB take 40 seconds: the file is still on its way after two.
    HomeWorld::write(root + QStringLiteral("/lento.bin"), QByteArray(40000, 'x'));
    // Waits until the upload has begun, so that the limit change below reaches an upload already
    // under way.
    QTRY_COMPARE_WITH_TIMEOUT(
        world.requestCount("POST", QStringLiteral("/api/v1/files/upload/initiate")), 1, 20000);
    QTest::qWait(2000);
    // Two seconds into the upload, the file is still not complete on the server.
    QVERIFY(!world.server->fileByPath(QStringLiteral("lento.bin")).has_value());
    choose(std::nullopt, std::nullopt);
    QTRY_COMPARE(world.host.preferences.value(QStringLiteral("upload_limit_kbps")),
                 QStringLiteral("0"));
    // Once the limit is gone, the same upload ends within 15 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(world.server->fileByPath(QStringLiteral("lento.bin")).has_value(),
                             15000);
}

// "Elegir carpetas": a folder unchecked leaves this computer (the server keeps it); a file
// made in its place is said on the sync screen, and "Sincronizar también" brings it all back.
void TestHome::foldersChosenOnTheSyncScreen() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const qint64 bruno = world.server->bruno().id;
    // Bruno creates the folders and Ana signs in; the test waits for viejo.txt to reach Ana's
    // folder before going on.
    const qint64 archivo =
        world.server->createFolder(bruno, QStringLiteral("Archivo"), std::nullopt)
            .value(QStringLiteral("id"))
            .toInteger();
    world.server->createFile(bruno, archivo, QStringLiteral("viejo.txt"), "viejo");
    world.server->createFolder(bruno, QStringLiteral("Proyectos"), std::nullopt);
    const QString root = world.folder(QStringLiteral("Mi carpeta"));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(root + QStringLiteral("/Archivo/viejo.txt")), 20000);

    world.click("chooseFoldersButton");
    QDialog* dialog = nullptr;
    QTRY_VERIFY((dialog = world.home()->window()->findChild<QDialog*>(
                     QStringLiteral("folderChoiceDialog"))) &&
                dialog->isVisible());
    auto* tree = child<QAbstractItemView>(dialog, "folderTree");
    QAbstractItemModel* model = tree->model();
    // Two top rows, expected sorted with Archivo first.
    QCOMPARE(model->rowCount(), 2);
    const QModelIndex first = model->index(0, 0);
    QCOMPARE(first.data().toString(), QStringLiteral("Archivo"));
    QCOMPARE(first.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Checked);
    // Clicked as a person would: on the row's check box.
    tree->scrollTo(first);
    // The check box's rect is worked out through the style as the view draws it, so the click goes
    // through the view's own handling and not through setData.
    QStyleOptionViewItem option;
    option.initFrom(tree);
    option.rect = tree->visualRect(first);
    option.features |= QStyleOptionViewItem::HasCheckIndicator;
    const QRect box =
        tree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, tree);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, box.center());
    // The state changes on the click itself, before the dialog is accepted.
    QCOMPARE(first.data(Qt::CheckStateRole).value<Qt::CheckState>(), Qt::Unchecked);
    snap(dialog, QStringLiteral("sync-choose-folders.png"));
    QTest::mouseClick(child<QPushButton>(dialog, "acceptButton"), Qt::LeftButton);
    // After accepting, the local copy goes away while the server keeps the file.
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(root + QStringLiteral("/Archivo/viejo.txt")),
                             20000);
    QVERIFY(world.server->fileByPath(QStringLiteral("Archivo/viejo.txt")).has_value());

    // A file created inside the excluded folder is not uploaded; the sync screen reports it
    // instead.
    HomeWorld::write(root + QStringLiteral("/Archivo/mío.txt"), "mío");
    auto* box2 = child(world.home(), "outsideSelectionBox");
    QTRY_VERIFY_WITH_TIMEOUT(box2->isVisible(), 20000);
    // The message names the folder in «» quotes.
    QVERIFY(world.label("outsideSelectionText").contains(QStringLiteral("«Archivo»")));
    snap(world.home(), QStringLiteral("sync-outside-selection.png"));
    QVERIFY(!world.server->fileByPath(QStringLiteral("Archivo/mío.txt")).has_value());
    // Including the folder again uploads the local file and downloads the old one, and the notice
    // box goes away.
    world.click("includeOutsideButton");
    QTRY_VERIFY_WITH_TIMEOUT(
        world.server->fileByPath(QStringLiteral("Archivo/mío.txt")).has_value(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(root + QStringLiteral("/Archivo/viejo.txt")), 20000);
    QTRY_VERIFY(!box2->isVisible());
    // The pass the button asked for ends before the window goes.
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    QTest::qWait(200);
}

void TestHome::indicatorWhileSyncing_data() {
    QTest::addColumn<int>("navIndex");
    QTest::newRow("on Archivos") << 0;
    QTest::newRow("on Sincronización") << 1;
}

void TestHome::indicatorWhileSyncing() {
    QFETCH(int, navIndex);
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("raiz"));
    HomeWorld::write(root + QStringLiteral("/a.txt"), "a");
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    // Slow uploads keep the engine in the syncing state long enough to see the indicator.
    world.server->injectFault("POST", kUploads + u'*',
                              devserver::Fault{0, {}, 400, false, false, false, false, -1});
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    if (navIndex == 1)
        world.openSyncScreen();
    QWidget* indicator = child(world.home(), "syncIndicator");
    // Hidden before any pass has started.
    QVERIFY(!indicator->isVisible());
    // The stored folder starts an engine by itself once the window is drawn.
    QTRY_VERIFY(world.syncState().status == SyncStatus::syncing);
    QTRY_VERIFY(indicator->isVisible());
    // The indicator does not change the current screen.
    QCOMPARE(world.home()->navIndex(), navIndex);
    snap(world.home(), QStringLiteral("home-indicator-%1.png").arg(navIndex));
    QTRY_COMPARE_WITH_TIMEOUT(world.syncState().status, SyncStatus::synced, 20000);
    // The indicator goes away again once the folder is synced.
    QTRY_VERIFY(!indicator->isVisible());
}

void TestHome::pauseResumeAndRetry() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("raiz"));
    // Four files give the pass several uploads to pause in the middle of.
    for (int i = 0; i < 4; ++i)
        HomeWorld::write(root + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.server->injectFault("POST", kUploads + u'*',
                              devserver::Fault{0, {}, 300, false, false, false, false, -1});
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();

    QTRY_COMPARE(world.button("statusButton")->text(), QStringLiteral("Pausar"));
    world.click("statusButton");
    QTRY_COMPARE(world.label("statusLabel"), QStringLiteral("Pausado"));
    QCOMPARE(world.button("statusButton")->text(), QStringLiteral("Reanudar"));
    snap(world.home(), QStringLiteral("sync-paused.png"));
    // Paused: the pass ends and nothing more goes to the server.
    QTest::qWait(1500);
    const int uploadsWhilePaused = world.requestCount("POST", kUploads);
    QTest::qWait(1000);
    QCOMPARE(world.requestCount("POST", kUploads), uploadsWhilePaused);

    // Clearing first makes the changes request below come from the resume.
    world.server->clearRequests();
    world.click("statusButton");
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    // Resuming pulls the server's changes again.
    QVERIFY(world.requestCount("GET", QStringLiteral("/api/v1/sync/changes")) >= 1);

    // "Reintentar" after an error makes a new engine, which finishes the uploads.
    SyncEngine* before = world.home()->engine();
    // The error is set straight on the sync state rather than caused by the server.
    world.syncState().update(SyncStatus::error, QStringLiteral("algo falló"));
    QTRY_COMPARE(world.button("statusButton")->text(), QStringLiteral("Reintentar"));
    QCOMPARE(world.label("statusMessage"), QStringLiteral("algo falló"));
    world.server->clearRequests();
    world.click("statusButton");
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    // The address of the engine has changed, so the retry replaced it.
    QVERIFY(world.home()->engine() != before);
    // Counted since clearRequests above: the new engine registered exactly once.
    QCOMPARE(world.requestCount("POST", kRegister), 1);
    for (int i = 0; i < 4; ++i)
        QVERIFY(world.server->fileByPath(QStringLiteral("f%1.txt").arg(i)).has_value());
}

void TestHome::unreachableServerShowsError() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("raiz"));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    // Nothing listens where the server should be, so the stored folder's engine fails.
    world.startOnStoppedServer();
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Error"), 20000);
    QVERIFY(!world.syncState().message.isEmpty());
    // The state's message is shown as it is, and it is not empty.
    QCOMPARE(world.label("statusMessage"), world.syncState().message);
    QVERIFY(child(world.home(), "statusMessage")->isVisible());
    QCOMPARE(world.button("statusButton")->text(), QStringLiteral("Reintentar"));
    QVERIFY(world.button("statusButton")->isVisible());
    snap(world.home(), QStringLiteral("sync-error.png"));
}

// ---------------------------------------------------------------- mends

// Choosing another folder reads that folder's own records: an empty folder must never be
// taken for the first folder with all its files deleted.
void TestHome::manifestPerFolderAndAccount() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString first = world.folder(QStringLiteral("primera"));
    const QString second = world.folder(QStringLiteral("segunda"));
    HomeWorld::write(first + QStringLiteral("/uno.txt"), "1");
    HomeWorld::write(first + QStringLiteral("/dos.txt"), "2");
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    world.host.nextFolder = first;
    world.click("pickFolderButton");
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    QCOMPARE(world.server->files().size(), 2);

    // The second folder holds one file of its own, kept off the server for now.
    HomeWorld::write(second + QStringLiteral("/tres.txt"), "3");
    world.server->clearRequests();
    world.host.nextFolder = second;
    world.click("pickFolderButton");
    QTRY_COMPARE(world.label("folderPath"), second);
    QTRY_VERIFY(world.server->fileByPath(QStringLiteral("tres.txt")).has_value());
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);

    // Nothing was deleted on the server; the first folder's files came down into the second.
    QCOMPARE(world.requestCount("DELETE", QStringLiteral("/api/v1/")), 0);
    QVERIFY(world.server->fileByPath(QStringLiteral("uno.txt")).has_value());
    QVERIFY(world.server->fileByPath(QStringLiteral("dos.txt")).has_value());
    // The first folder's files came down into the second folder with their contents.
    QTRY_COMPARE(HomeWorld::read(second + QStringLiteral("/uno.txt")), QByteArray("1"));
    QCOMPARE(HomeWorld::read(second + QStringLiteral("/dos.txt")), QByteArray("2"));

    // Two manifests, one per folder; another account gets another one again.
    const AppState& app = world.context->appState();
    const QString firstManifest = app.account().manifestPath(first);
    const QString secondManifest = app.account().manifestPath(second);
    QVERIFY(firstManifest != secondManifest);
    QVERIFY(QFileInfo::exists(firstManifest));
    QVERIFY(QFileInfo::exists(secondManifest));
    const Manifest::Content firstRecords = Manifest::decode(HomeWorld::read(firstManifest));
    // Two records for the first folder; three for the second: uno, dos and tres.
    QCOMPARE(int(firstRecords.files.size()), 2);
    const Manifest::Content secondRecords = Manifest::decode(HomeWorld::read(secondManifest));
    QCOMPARE(int(secondRecords.files.size()), 3);

    // After signing out and in as Bruno, the same folder maps to a different manifest path.
    wait(world.context->appState().logout());
    QTRY_VERIFY(!world.home());
    wait(world.context->appState().login(world.server->bruno().email,
                                         world.server->bruno().password));
    QVERIFY(world.context->appState().account().manifestPath(first) != firstManifest);
}

// An error reported by the push inside an immediate run stays on the screen.
void TestHome::syncNowKeepsPushError() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("raiz"));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.start();
    // Only the immediate run pushes in this test.
    world.context->engineDebounce = std::chrono::hours(1);
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);

    HomeWorld::write(root + QStringLiteral("/nuevo.txt"), "nuevo");
    // Every upload start answers 500 with a message, which the screen must show.
    world.server->injectFault(
        "POST", QStringLiteral("/api/v1/files/upload/initiate"),
        devserver::Fault{500, R"({"message":"Cuota agotada"})", 0, false, false, false, false, -1});
    RealtimeService& service = world.context->realtimeService();
    QVERIFY(service.onRequestSync);
    // Waits for the run to end; the status is read without waiting afterwards, so the error must
    // still be there when the run returns and not be replaced by "synced".
    wait(service.onRequestSync());
    QVERIFY(world.requestCount("POST", QStringLiteral("/api/v1/files/upload/initiate")) >= 1);
    QVERIFY(!world.server->fileByPath(QStringLiteral("nuevo.txt")).has_value());
    QCOMPARE(world.syncState().status, SyncStatus::error);
    QTRY_COMPARE(world.label("statusLabel"), QStringLiteral("Error"));
    // The file name and the server's message are combined into the shown text.
    QCOMPARE(world.label("statusMessage"),
             QStringLiteral("No se pudo subir \"nuevo.txt\": Cuota agotada"));
    QCOMPARE(world.button("statusButton")->text(), QStringLiteral("Reintentar"));
    snap(world.home(), QStringLiteral("sync-error-after-sync-now.png"));

    // A run that goes through leaves "synced".
    world.server->clearFaults();
    wait(service.onRequestSync());
    QCOMPARE(world.syncState().status, SyncStatus::synced);
    QVERIFY(world.server->fileByPath(QStringLiteral("nuevo.txt")).has_value());
}

void TestHome::nextEngineWaitsForStop_data() {
    QTest::addColumn<bool>("signOut");
    QTest::newRow("another folder chosen during a pass") << false;
    QTest::newRow("sign-out and sign-in during a pass") << true;
}

// The engine before is stopped, its pass ended and its manifest saved, before the next one
// makes its first request: never two engines on one manifest or the server at once.
void TestHome::nextEngineWaitsForStop() {
    QFETCH(bool, signOut);
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString first = world.folder(QStringLiteral("primera"));
    const QString second = world.folder(QStringLiteral("segunda"));
    // More files than a pass sends at once: twice what the engine's four places hold of
    // small ones.
    constexpr int count = 2 * 4 * sync::TransferSlots::lightPerPlace;
    for (int i = 0; i < count; ++i)
        HomeWorld::write(first + QStringLiteral("/f%1.txt").arg(i), QByteArray::number(i));
    world.host.preferences.insert(QStringLiteral("root_folder"), first);
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    // Read while the first folder is still the current one, so the path stays that of the first
    // engine's manifest.
    const QString firstManifest = world.context->appState().account().manifestPath(first);

    // Slow uploads: the first pass is under way when the change comes.
    world.server->injectFault("POST", QStringLiteral("/api/v1/files/upload/initiate"),
                              devserver::Fault{0, {}, 600, false, false, false, false, -1});
    // One file is up and the next one is on its way.
    QTRY_VERIFY_WITH_TIMEOUT(world.server->files().size() >= 1, 20000);
    // More upload starts than files on the server means that one upload is in flight, and fewer
    // files than count means the pass is not done.
    QTRY_VERIFY(world.requestCount("POST", QStringLiteral("/api/v1/files/upload/initiate")) >
                world.server->files().size());
    QVERIFY(world.server->files().size() < count);

    // What the state said, and whether the first folder's records were on disk by then.
    struct Seen {
        SyncStatus status;
        int recorded; // files in the first folder's manifest on disk
        int onServer; // files on the server
    };
    QList<Seen> seen;
    // Declared after seen, so it is destroyed first, and with it the connection whose lambda
    // writes into seen.
    QObject listener; // goes before `seen` does
    // On every state change the first folder's manifest is read from disk and the number of files
    // on the server is recorded.
    QObject::connect(&world.syncState(), &SyncState::changed, &listener, [&] {
        const QByteArray bytes = HomeWorld::read(firstManifest);
        // A manifest not yet written reads as empty and counts as 0 records.
        const int recorded = bytes.isEmpty() ? 0 : int(Manifest::decode(bytes).files.size());
        seen.append({world.syncState().status, recorded, int(world.server->files().size())});
    });
    const int registrationsBefore = world.requestCount("POST", kRegister);

    if (signOut) {
        world.click("logoutButton");
        QTRY_VERIFY(!world.home());
        world.signIn(world.server->ana());
        QTRY_VERIFY(world.home());
    } else {
        world.openSyncScreen();
        world.host.nextFolder = second;
        world.click("pickFolderButton");
    }
    // Exactly one more registration: the next engine, and no second one.
    QTRY_COMPARE_WITH_TIMEOUT(world.requestCount("POST", kRegister), registrationsBefore + 1,
                              20000);
    QTRY_COMPARE_WITH_TIMEOUT(world.syncState().status, SyncStatus::synced, 20000);

    int stopped = -1;
    int next = -1;
    // The first "disconnected" marks the stop of the old engine; the first "connecting" marks the
    // start of the next one.
    for (int i = 0; i < seen.size(); ++i) {
        if (stopped < 0 && seen[i].status == SyncStatus::disconnected)
            stopped = i;
        if (next < 0 && seen[i].status == SyncStatus::connecting)
            next = i;
    }
    QVERIFY2(stopped >= 0 && next >= 0, "both the stop and the next start were seen");
    QVERIFY2(stopped < next, "the next engine started before the first had stopped");
    // Every file the first engine had uploaded was recorded on disk before the next began.
    QVERIFY(seen[next].onServer >= 1);
    // When the next engine began, the first manifest on disk listed as many files as the server
    // held, so the stop had saved every finished upload.
    QCOMPARE(seen[next].recorded, seen[next].onServer);
    // Between the stop and the next start, only "disconnected" was shown.
    for (int i = stopped + 1; i < next; ++i)
        QCOMPARE(seen[i].status, SyncStatus::disconnected);
    // The stop kept what the interrupted pass had uploaded.
    const Manifest::Content records = Manifest::decode(HomeWorld::read(firstManifest));
    QVERIFY(records.files.size() >= 1);
    // Every file in the saved manifest is on the server.
    for (const auto& item : records.files)
        QVERIFY2(world.server->fileByPath(item.first).has_value(), qPrintable(item.first));
}

// ---------------------------------------------------------------- activity, progress

void TestHome::activityNewestFirst() {
    ActivityModel model;
    const QDateTime t0 = QDateTime::currentDateTime();
    // Adds capacity + 5 uploads, each one second later than the one before.
    for (int i = 0; i < ActivityModel::capacity + 5; ++i)
        model.add(SyncActivity{
            SyncActivity::Kind::uploaded, QStringLiteral("f%1.txt").arg(i), {}, {}, t0.addSecs(i)});
    // A burst joins the list in one batch.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QTRY_COMPARE(model.rowCount(), ActivityModel::capacity);
    QCOMPARE(inserted.size(), 1);
    // The newest, number capacity + 4, is at the top, so this check holds with a capacity of 100;
    // the five oldest, f0 to f4, were dropped.
    QCOMPARE(model.at(0).path, QStringLiteral("f104.txt"));
    QCOMPARE(model.at(ActivityModel::capacity - 1).path, QStringLiteral("f5.txt"));
    QVERIFY(model.index(0, 0).data().toString().startsWith(
        t0.addSecs(104).toString(QStringLiteral("HH:mm:ss"))));
    QVERIFY(!model.index(0, 0).data(Qt::DecorationRole).value<QIcon>().isNull());

    // The conflict's time is older than every row, yet it goes to the top, because rows are
    // ordered by when they were added.
    model.add(SyncActivity{SyncActivity::Kind::conflict,
                           QStringLiteral("docs/plan.txt"),
                           QStringLiteral("docs/plan (conflicto).txt"),
                           {},
                           t0});
    // flush makes the pending row appear now, without waiting for the batch.
    model.flush();
    QCOMPARE(model.rowCount(), ActivityModel::capacity);
    // The added row pushes f5 out, leaving f6 as the oldest.
    QCOMPARE(model.at(ActivityModel::capacity - 1).path, QStringLiteral("f6.txt"));
    // A conflict row names both the file and its conflict copy.
    const QString conflict = model.index(0, 0).data().toString();
    QVERIFY2(conflict.contains(QStringLiteral("docs/plan.txt")) &&
                 conflict.contains(QStringLiteral("docs/plan (conflicto).txt")),
             qPrintable(conflict));
}

void TestHome::activityRepeatedErrorsAreOneRow() {
    ActivityModel model;
    const QDateTime t0 = QDateTime::currentDateTime();
    // Builds an error with the given path, detail and time offset in seconds.
    const auto error = [&](const QString& path, const QString& detail, int second) {
        return SyncActivity{SyncActivity::Kind::error, path, {}, detail, t0.addSecs(second)};
    };
    const QString refused = QStringLiteral("Sin permiso");
    model.add(error(QStringLiteral("a.txt"), refused, 0));
    model.add(SyncActivity{SyncActivity::Kind::uploaded, QStringLiteral("b.txt"), {}, {}, t0});
    model.add(error(QStringLiteral("a.txt"), refused, 1)); // same burst
    model.flush();
    // The two identical errors of one burst form a single row counted twice, moved above b.txt.
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.at(0).path, QStringLiteral("a.txt"));
    QCOMPARE(model.repeats(0), 2);

    // Later bursts: the same error again moves its row up with the last time; another text
    // or another file is a row of its own.
    model.add(SyncActivity{SyncActivity::Kind::uploaded, QStringLiteral("c.txt"), {}, {}, t0});
    model.flush();
    model.add(error(QStringLiteral("a.txt"), refused, 9));
    model.add(error(QStringLiteral("a.txt"), QStringLiteral("Disco lleno"), 10));
    model.add(error(QStringLiteral("d.txt"), refused, 11));
    model.flush();
    // Newest first: d.txt at 11, "Disco lleno" at 10, the refused a.txt at 9, then c.txt and
    // b.txt.
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.at(2).path, QStringLiteral("a.txt"));
    QCOMPARE(model.at(2).detail, refused);
    // The repeated error joins the earlier row, now counted three times, and takes its last time.
    QCOMPARE(model.repeats(2), 3);
    QCOMPARE(model.at(2).time, t0.addSecs(9));
    QCOMPARE(model.index(2, 0).data().toString(),
             QStringLiteral("%1 · Error en a.txt: Sin permiso (3 veces)")
                 .arg(t0.addSecs(9).toString(QStringLiteral("HH:mm:ss"))));
    QCOMPARE(model.repeats(0), 1);
    QCOMPARE(model.repeats(1), 1);
    // A row seen once carries no count.
    QVERIFY(!model.index(0, 0).data().toString().contains(QStringLiteral("veces")));
    QCOMPARE(model.at(3).path, QStringLiteral("c.txt"));
    QCOMPARE(model.at(4).path, QStringLiteral("b.txt"));
}

void TestHome::progressOnStatusCard() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("raiz"));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    // The engine exists, so its progress signal can be sent directly below.
    QTRY_VERIFY(world.home()->engine());
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    QWidget* box = child(world.home(), "progressBox");
    auto* bar = child<QProgressBar>(world.home(), "progressBar");
    QVERIFY(!box->isVisible());

    SyncEngine* engine = world.home()->engine();
    // The second field picks the direction: true reads "Subiendo", false reads "Descargando".
    Q_EMIT engine->progress(
        SyncProgress{true, true, QStringLiteral("informe.pdf"), 512 * 1024, 2 * 1024 * 1024});
    QVERIFY(box->isVisible());
    QCOMPARE(world.label("progressFile"), QStringLiteral("Subiendo informe.pdf"));
    // The bar counts in thousandths: 512 KiB of 2 MiB is 0.25, which gives 250.
    QCOMPARE(bar->value(), 250);
    QVERIFY(world.label("progressBytes").contains(QStringLiteral(" de ")));
    // Sizes read as in the file list.
    QCOMPARE(world.label("progressBytes"), QStringLiteral("512.0 KB de 2.0 MB"));
    snap(world.home(), QStringLiteral("sync-progress.png"));

    Q_EMIT engine->progress(SyncProgress{true, false, QStringLiteral("foto.jpg"), 3, 4});
    QCOMPARE(world.label("progressFile"), QStringLiteral("Descargando foto.jpg"));
    QCOMPARE(world.label("progressBytes"), QStringLiteral("3 B de 4 B"));
    // 3 of 4 bytes gives 750 thousandths.
    QCOMPARE(bar->value(), 750);
    // A false first field hides the progress box.
    Q_EMIT engine->progress(SyncProgress{false, false, {}, 4, 4});
    QVERIFY(!box->isVisible());
}

void TestHome::openFolderUsesOpener() {
    FakeOpener opener;
    QVERIFY(opener.isValid());
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("carpeta con espacios"));
    world.host.preferences.insert(QStringLiteral("root_folder"), root);
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    QCOMPARE(world.button("openFolderButton")->text(), QStringLiteral("Abrir carpeta"));
    world.click("openFolderButton");
    // The opener logs the folder it was given on one line; a path with spaces must arrive whole.
    QTRY_COMPARE(opener.log(), root.toUtf8() + '\n');
}

// A person's first session: signs in on the login screen, chooses a folder holding a few
// files, sees them reach the server; a colleague adds a file, which arrives in the folder
// and in the activity list.
// A sign-in the keychain could not keep is said once, as a message at the bottom.
void TestHome::keychainNoticeShownAsMessage() {
    HomeWorld world;
    QVERIFY(world.setUp());
    auto keychain = std::make_unique<ScriptedKeychain>();
    // Every keychain write fails, so the sign-in cannot be stored.
    keychain->writeFails = true;
    world.start(std::move(keychain));
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    const QString notice = QStringLiteral("No se pudo usar el llavero del sistema: la sesión "
                                          "durará solo hasta que cierres el programa");
    ToastQueue* toasts = world.home()->toasts();
    // The notice may be showing already or still waiting in the queue.
    QTRY_VERIFY2(toasts->text() == notice || toasts->waiting().contains(notice),
                 qPrintable(toasts->text()));
    QTRY_VERIFY(toasts->isVisible());
    // The window has already taken the notice from the app state, so nothing is left to show
    // twice.
    QCOMPARE(world.context->appState().takeNotices(), QStringList());
}

void TestHome::heldDeletionsAnswered_data() {
    QTest::addColumn<bool>("confirm");
    QTest::newRow("Eliminar en el servidor") << true;
    QTest::newRow("Restaurar") << false;
}

// Too many files gone at once: nothing is deleted on the server until the user says which.
void TestHome::heldDeletionsAnswered() {
    QFETCH(bool, confirm);
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("Muchos"));
    // Zero-padded names from f00 to f24.
    for (int i = 0; i < 25; ++i)
        HomeWorld::write(root + QStringLiteral("/f%1.txt").arg(i, 2, 10, QLatin1Char('0')),
                         QByteArray::number(i));
    world.start();
    world.signIn(world.server->ana());
    QTRY_VERIFY(world.home());
    world.openSyncScreen();
    world.host.nextFolder = root;
    world.click("pickFolderButton");
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 30000);
    QVERIFY(world.server->fileByPath(QStringLiteral("f24.txt")).has_value());
    QWidget* held = child(world.home(), "heldDeletionsBox");
    QVERIFY(held && !held->isVisible());

    // Six of 25 is more than a fifth of the records.
    QStringList gone;
    for (int i = 0; i < 6; ++i) {
        gone.append(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')));
        QVERIFY(QFile::remove(root + QLatin1Char('/') + gone.last()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(held->isVisible(), 30000);
    // A pass started by the watcher may still be shown running; it ends in the same error.
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Error"), 30000);
    QVERIFY2(
        world.label("statusMessage").startsWith(QStringLiteral("Se iban a eliminar 6 archivos")),
        qPrintable(world.label("statusMessage")));
    // While held, no delete is sent and every removed file stays on the server.
    QCOMPARE(world.requestCount("DELETE", QStringLiteral("/api/v1/sync/files/")), 0);
    for (const QString& name : gone)
        QVERIFY(world.server->fileByPath(name).has_value());
    snap(world.home(), QStringLiteral("sync-held-deletions.png"));

    world.click(confirm ? "confirmDeletionsButton" : "restoreDeletionsButton");
    QTRY_VERIFY_WITH_TIMEOUT(!held->isVisible(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 30000);
    for (const QString& name : gone) {
        // Confirming deletes on the server and leaves the files gone locally; restoring keeps them
        // on the server and brings them back to the folder.
        QCOMPARE(world.server->fileByPath(name).has_value(), !confirm);
        QCOMPARE(QFile::exists(root + QLatin1Char('/') + name), !confirm);
    }
    // The file that was never removed is untouched in both cases.
    QVERIFY(world.server->fileByPath(QStringLiteral("f24.txt")).has_value());
}

void TestHome::endToEnd() {
    HomeWorld world;
    QVERIFY(world.setUp());
    const QString root = world.folder(QStringLiteral("Ondrel"));
    HomeWorld::write(root + QStringLiteral("/presupuesto.csv"), "concepto;importe\n");
    HomeWorld::write(root + QStringLiteral("/notas.txt"), "visita");
    HomeWorld::write(root + QStringLiteral("/planos/planta.svg"), "<svg/>");
    world.start();
    // A short periodic pass lets the file Bruno adds later come down within the timeout.
    world.context->enginePeriodic = 300ms;

    // Signs in through the login page's own fields and button.
    QWidget* login = child(world.shell.get(), "loginPage");
    QVERIFY(login);
    const devserver::Account ana = world.server->ana();
    QTest::keyClicks(child<QLineEdit>(login, "emailField"), ana.email);
    QTest::keyClicks(child<QLineEdit>(login, "passwordField"), ana.password);
    QTest::mouseClick(child<QPushButton>(login, "submitButton"), Qt::LeftButton);
    QTRY_VERIFY(world.home());
    QTRY_VERIFY(world.context->realtimeService().connected());
    snap(world.home(), QStringLiteral("e2e-1-signed-in.png"));

    world.openSyncScreen();
    world.host.nextFolder = root;
    world.click("pickFolderButton");
    QTRY_COMPARE_WITH_TIMEOUT(world.label("statusLabel"), QStringLiteral("Sincronizado"), 20000);
    for (const char* path : {"presupuesto.csv", "notas.txt", "planos/planta.svg"})
        QTRY_VERIFY2(world.server->fileByPath(QString::fromLatin1(path)).has_value(), path);
    // The content is looked up through the file's uuid on the server.
    QCOMPARE(world.server->fileContent(
                 world.server->fileByPath(QStringLiteral("notas.txt"))->value(u"uuid").toString()),
             QByteArray("visita"));
    auto* activity = child<QListView>(world.home(), "activityList");
    for (const char* path : {"presupuesto.csv", "notas.txt", "planos/planta.svg"}) {
        const QString uploaded = QStringLiteral("Subido: ") + QString::fromLatin1(path);
        QTRY_VERIFY2(anyRowEndsWith(activity->model(), uploaded), path);
    }
    snap(world.home(), QStringLiteral("e2e-2-synced.png"));

    const qint64 bruno = world.server->bruno().id;
    world.server->createFile(bruno, std::nullopt, QStringLiteral("de Bruno.txt"), "hola, Ana");
    QTRY_COMPARE_WITH_TIMEOUT(HomeWorld::read(root + QStringLiteral("/de Bruno.txt")),
                              QByteArray("hola, Ana"), 20000);
    // The download is the newest row, so it appears at the top.
    QTRY_VERIFY(
        rows(activity->model()).first().endsWith(QStringLiteral("Descargado: de Bruno.txt")));
    QTRY_COMPARE(world.label("statusLabel"), QStringLiteral("Sincronizado"));
    snap(world.home(), QStringLiteral("e2e-3-downloaded.png"));

    // Back to the files: the content area switches, the sidebar stays.
    world.click("navFiles");
    QVERIFY(child(world.home(), "filesView")->isVisible());
    QVERIFY(!child(world.home(), "syncView")->isVisible());
    QCOMPARE(world.home()->navIndex(), 0);
}

// Widgets are shown in these tests, so they need a full GUI application.
QTEST_MAIN(TestHome)
#include "test_home.moc"
