// The application shell and the login screen, driven like a user would: typing into the
// fields and pressing the buttons, against a server on the loopback interface.

#include "api/json.h"
#include "app_context.h"
#include "app_state.h"
#include "main.h"
#include "memory_host.h"
#include "platform/defaults.h"
#include "realtime/realtime_service.h"
#include "realtime/realtime_test_access.h"
#include "recording_server.h"
#include "session/account.h"
#include "ui/login_page.h"
#include "ui/ondrel_cloud_app.h"
#include "ui/theme.h"
#include "wait.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <devserver/dev_server.h>

#include <memory>

using namespace ondrel;
using namespace ondrel::testing;

namespace {

// Path of the sign-in request. Tests register their canned reply on it and compare recorded
// requests against it.
const QByteArray kLoginPath = "/api/v1/auth/login";

// Builds a successful sign-in body for a user with the given name. `arg()` fills the single `%1`
// placeholder, and `toUtf8` gives the bytes that the recording server sends back.
QByteArray loginReply(const QString& name) {
    return QStringLiteral(
               R"({"data":{"token":"token-1","user":{"id":7,"name":"%1",)"
               R"("email":"ana@ondrel.test","company":{"id":1,"name":"Ondrel Pruebas"}}}})")
        .arg(name)
        .toUtf8();
}

// Looks a descendant up by object name. Qt searches recursively by default and returns null when
// nothing matches, so callers that dereference the result rely on the page having created a widget
// with that name. The default `QWidget` type serves callers that only need visibility or geometry.
template <typename T = QWidget> T* find(const QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

// Replaces the whole text of a field through simulated key presses. Clearing first keeps a retype
// from appending to the old text. `keyClicks` goes through the widget's own key handling, so any
// reaction to edits fires just as it does for a user.
void type(QLineEdit* field, const QString& text) {
    field->clear();
    QTest::keyClicks(field, text);
}

// The login screen alone, over a fresh sign-in state whose server is `serverUrl`.
struct LoginScreen {
    // In-memory host. Its preferences must hold the server address before the context is built,
    // and tests read them afterwards to see what was stored.
    MemoryHost host;
    // Members are destroyed in reverse order: the page goes first, then the context, then the
    // host. The page uses the context's state and the context uses the host, so this declaration
    // order matters.
    std::unique_ptr<AppContext> context;
    std::unique_ptr<LoginPage> page;

    // The preference is inserted before `init` so that `init` reads it. `init` is awaited before
    // the page is built, so the page starts from a settled state. The page is shown because
    // `isVisible` stays false for children of a hidden window.
    explicit LoginScreen(const QString& serverUrl) {
        host.preferences.insert(QStringLiteral("server_url"), serverUrl);
        context = std::make_unique<AppContext>(host, std::make_unique<MemorySecureStore>());
        wait(context->appState().init());
        page = std::make_unique<LoginPage>(context->appState());
        page->resize(1000, 700);
        page->show();
    }

    // Each accessor searches the page again rather than caching, so it also finds widgets that the
    // page replaces.
    QLineEdit* email() const { return find<QLineEdit>(page.get(), "emailField"); }
    QLineEdit* password() const { return find<QLineEdit>(page.get(), "passwordField"); }
    QLineEdit* server() const { return find<QLineEdit>(page.get(), "serverField"); }
    QLabel* emailError() const { return find<QLabel>(page.get(), "emailError"); }
    QLabel* passwordError() const { return find<QLabel>(page.get(), "passwordError"); }
    QLabel* errorBox() const { return find<QLabel>(page.get(), "errorBox"); }
    QPushButton* submit() const { return find<QPushButton>(page.get(), "submitButton"); }
    QPushButton* serverToggle() const {
        return find<QPushButton>(page.get(), "serverToggleButton");
    }

    void fill(const QString& emailText, const QString& passwordText) {
        type(email(), emailText);
        type(password(), passwordText);
    }
    // Presses the button with a real mouse click, so a disabled button ignores the press just as
    // it would for a user.
    void press() { QTest::mouseClick(submit(), Qt::LeftButton); }
};

// A non-empty environment variable wins. An unset or empty one falls back to the directory fixed
// at build time.
QString screenshotDir() {
    const QString fromEnv = qEnvironmentVariable("ONDREL_SCREENSHOT_DIR");
    return fromEnv.isEmpty() ? QStringLiteral(ONDREL_SCREENSHOT_DEFAULT_DIR) : fromEnv;
}

} // namespace

// Qt Test runs each private slot as a test, with `initTestCase` first. A slot with a `_data`
// companion runs once per row added there.
class TestUi : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void checksRunOnPress_data();
    void checksRunOnPress();
    void returnDoesNotSignIn();
    void passwordVisibilityToggles();
    void hiddenServerFieldIsStoredNormalised();
    void failureShowsErrorText_data();
    void failureShowsErrorText();
    void buttonDisabledWhileSigningIn();

    void cardLayout();
    void startShowsScreenForStoredSignIn_data();
    void startShowsScreenForStoredSignIn();
    void signInAndOutSwapScreens();
    void nextSignInGetsACleanRealtimeService();
    void failedStartShowsTheLoginScreenWithTheError_data();
    void failedStartShowsTheLoginScreenWithTheError();
    void serverFieldWarnsOfUnencryptedAddresses_data();
    void serverFieldWarnsOfUnencryptedAddresses();
    void networkFailureIsToldInSpanishUntilTheAddressChanges_data();
    void networkFailureIsToldInSpanishUntilTheAddressChanges();
    void renderScreens();
    void toolkitTextsAreSpanish();

private:
    // Private home folder; it is removed when the test object is destroyed, after the last test.
    QTemporaryDir _home;
};

void TestUi::toolkitTextsAreSpanish() {
    theme::apply();
    theme::apply(); // once is enough: a second call adds nothing
    // The toolkit's own dialog texts are expected in Spanish once the theme is applied.
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Find Directory"),
             QStringLiteral("Buscar directorio"));
    QCOMPARE(QCoreApplication::translate("QFileDialog", "Open"), QStringLiteral("Abrir"));
    // Exactly one translator is installed even after two calls, so `apply` must not stack a new
    // one each time.
    QCOMPARE(qApp->findChildren<QTranslator*>().size(), qsizetype(1));
    // Numbers and dates keep their form.
    QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
}

void TestUi::initTestCase() {
    // The entry opens the diagnostic log under HOME: keep it in a private folder.
    QVERIFY(_home.isValid());
    // Changes `HOME` for the whole process, so every later start writes its log under the
    // temporary folder.
    qputenv("HOME", _home.path().toUtf8());
}

// Rows where `sentEmail` is empty must send nothing. In the other rows, the request body must
// carry that e-mail address exactly.
void TestUi::checksRunOnPress_data() {
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("emailMessage");
    QTest::addColumn<QString>("passwordMessage");
    QTest::addColumn<QString>("sentEmail"); // empty: nothing may be sent

    // Only the e-mail check fails here; the password passes.
    QTest::newRow("e-mail without @") << "ana.ondrel.test"
                                      << "secreta"
                                      << "Correo inválido"
                                      << ""
                                      << "";
    QTest::newRow("empty password") << "ana@ondrel.test"
                                    << ""
                                    << ""
                                    << "Contraseña requerida"
                                    << "";
    QTest::newRow("both wrong") << ""
                                << ""
                                << "Correo inválido"
                                << "Contraseña requerida"
                                << "";
    // The surrounding spaces are dropped before sending: two spaces, the address, then two spaces
    // goes out as the bare address.
    QTest::newRow("e-mail with surrounding spaces") << "  ana@ondrel.test  "
                                                    << "secreta"
                                                    << ""
                                                    << ""
                                                    << "ana@ondrel.test";
    // Three spaces count as a password. The emptiness check therefore does not trim the password,
    // and the password is sent unchanged.
    QTest::newRow("password of spaces only") << "ana@ondrel.test"
                                             << "   "
                                             << ""
                                             << ""
                                             << "ana@ondrel.test";
    QTest::newRow("password with surrounding spaces") << "ana@ondrel.test"
                                                      << " s e "
                                                      << ""
                                                      << ""
                                                      << "ana@ondrel.test";
}

// The server answers every sign-in with 422, so a row that passes the checks ends with the error
// box shown. That marks the request as done.
void TestUi::checksRunOnPress() {
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, emailMessage);
    QFETCH(QString, passwordMessage);
    QFETCH(QString, sentEmail);

    RecordingServer server;
    server.on("POST", QString::fromLatin1(kLoginPath),
              reply(422, R"({"message":"Credenciales incorrectas"})"));
    LoginScreen screen(server.baseUrl());
    screen.fill(email, password);
    // Typing alone checks nothing.
    QVERIFY(!screen.emailError()->isVisible());
    QVERIFY(!screen.passwordError()->isVisible());

    screen.press();
    // Each field error must be visible exactly when its row names a message.
    QCOMPARE(screen.emailError()->isVisible(), !emailMessage.isEmpty());
    QCOMPARE(screen.passwordError()->isVisible(), !passwordMessage.isEmpty());
    if (!emailMessage.isEmpty())
        QCOMPARE(screen.emailError()->text(), emailMessage);
    if (!passwordMessage.isEmpty())
        QCOMPARE(screen.passwordError()->text(), passwordMessage);

    if (sentEmail.isEmpty()) {
        // A failed check ends the action at once: nothing is stored and nothing is sent.
        QVERIFY(screen.submit()->isEnabled());
        QVERIFY(server.requests.isEmpty());
        QVERIFY(!screen.errorBox()->isVisible());
        return;
    }
    // `QTRY_VERIFY` spins the event loop until the box appears, because the request and its reply
    // are asynchronous.
    QTRY_VERIFY(screen.errorBox()->isVisible());
    QCOMPARE(server.requests.size(), 1);
    QCOMPARE(server.last().path, QString::fromLatin1(kLoginPath));
    // Reads the recorded request body back as a JSON object, so the fields are compared as the
    // server would see them.
    const auto body = json::asObject(json::parse(server.last().body), QStringLiteral("body"));
    QCOMPARE(json::requireText(body, "email"), sentEmail);
    // The password goes exactly as typed.
    QCOMPARE(json::requireText(body, "password"), password);
}

// A 200 reply is registered, so any key that started a sign-in would leave a recorded request
// behind. Both the main Return key and the keypad Enter key are sent to each field and to the
// page.
void TestUi::returnDoesNotSignIn() {
    RecordingServer server;
    server.on("POST", QString::fromLatin1(kLoginPath),
              reply(200, loginReply(QStringLiteral("Ana"))));
    LoginScreen screen(server.baseUrl());
    screen.fill(QStringLiteral("ana@ondrel.test"), QStringLiteral("ana-secreta"));
    for (QLineEdit* field : {screen.email(), screen.password()}) {
        field->setFocus();
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Enter);
    }
    QTest::keyClick(screen.page.get(), Qt::Key_Return);
    // Lets queued work run, so a sign-in started by a key would have sent its request before the
    // checks.
    QCoreApplication::processEvents();
    QVERIFY(server.requests.isEmpty());
    QVERIFY(screen.submit()->isEnabled());
    QVERIFY(!screen.context->appState().signedIn());
}

// The toggle is a `QAction` found by name. Its icon is rendered at 24 pixels and compared as
// images, to prove the icon changes on the first trigger and returns on the second.
void TestUi::passwordVisibilityToggles() {
    LoginScreen screen(QString::fromLatin1(defaults::serverUrl));
    auto* toggle = find<QAction>(screen.page.get(), "passwordVisibilityToggle");
    QVERIFY(toggle);
    QCOMPARE(screen.password()->echoMode(), QLineEdit::Password);
    const QImage hiddenIcon = toggle->icon().pixmap(24).toImage();
    toggle->trigger();
    QCOMPARE(screen.password()->echoMode(), QLineEdit::Normal);
    QVERIFY(toggle->icon().pixmap(24).toImage() != hiddenIcon);
    toggle->trigger();
    QCOMPARE(screen.password()->echoMode(), QLineEdit::Password);
    QCOMPARE(toggle->icon().pixmap(24).toImage(), hiddenIcon);
}

// The screen starts on the default address and the user types the recording server's address by
// hand, so the request can only reach that server if the typed text is the one used.
void TestUi::hiddenServerFieldIsStoredNormalised() {
    RecordingServer server;
    server.on("POST", QString::fromLatin1(kLoginPath),
              reply(422, R"({"message":"Credenciales incorrectas"})"));
    LoginScreen screen(QString::fromLatin1(defaults::serverUrl));

    // The field starts hidden, holding the stored address.
    QVERIFY(!screen.server()->isVisible());
    QCOMPARE(screen.server()->text(), QString::fromLatin1(defaults::serverUrl));
    QCOMPARE(screen.server()->placeholderText(), QString::fromLatin1(defaults::serverUrl));

    QTest::mouseClick(screen.serverToggle(), Qt::LeftButton);
    QVERIFY(screen.server()->isVisible());
    // Two leading spaces, the base address, three slashes and two spaces. The stored value is
    // expected to be the base address alone, so whitespace and trailing slashes are stripped.
    const QString typed = QStringLiteral("  ") + server.baseUrl() + QStringLiteral("///  ");
    type(screen.server(), typed);
    // Pressing the toggle again hides the field and keeps what was typed.
    QTest::mouseClick(screen.serverToggle(), Qt::LeftButton);
    QVERIFY(!screen.server()->isVisible());
    QCOMPARE(screen.server()->text(), typed);

    screen.fill(QStringLiteral("ana@ondrel.test"), QStringLiteral("mala"));
    screen.press();
    QTRY_VERIFY(screen.errorBox()->isVisible());
    // The hidden field's text was used, normalised, and stays stored after the failure.
    QCOMPARE(server.requests.size(), 1);
    // Both the state and the preferences hold the normalised address, while the field keeps the
    // raw text as typed.
    QCOMPARE(screen.context->appState().serverUrl, server.baseUrl());
    QCOMPARE(screen.host.preferences.value(QStringLiteral("server_url")), server.baseUrl());
    QCOMPARE(screen.server()->text(), typed);
    QVERIFY(!screen.server()->isVisible());
}

void TestUi::failureShowsErrorText_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");

    QTest::newRow("server message")
        << 422 << QByteArray(R"({"message":"Credenciales incorrectas"})")
        << "Credenciales incorrectas";
    QTest::newRow("message with accents and quotes")
        << 403
        << QByteArray(R"({"message":"Cuenta desactivada: \"ana\" — habla con tu administrador"})")
        << "Cuenta desactivada: \"ana\" — habla con tu administrador";
    // A 500 reply whose body has no message falls back to the generic text.
    QTest::newRow("no message") << 500 << QByteArray("{}") << "Error";
}

void TestUi::failureShowsErrorText() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);

    RecordingServer server;
    server.on("POST", QString::fromLatin1(kLoginPath), reply(status, body));
    LoginScreen screen(server.baseUrl());
    screen.fill(QStringLiteral("ana@ondrel.test"), QStringLiteral("mala"));
    screen.press();
    QTRY_VERIFY(screen.errorBox()->isVisible());
    // The server's message is shown exactly, including accents, escaped quotes and the dash.
    QCOMPARE(screen.errorBox()->text(), expected);
    // Back to idle, the fields keep their contents and the user may press again.
    QVERIFY(screen.submit()->isEnabled());
    QCOMPARE(screen.submit()->text(), QStringLiteral("Ingresar"));
    QCOMPARE(screen.email()->text(), QStringLiteral("ana@ondrel.test"));
    QCOMPARE(screen.password()->text(), QStringLiteral("mala"));

    // The next press clears the box while it signs in again.
    server.on("POST", QString::fromLatin1(kLoginPath), CannedReply{200, {}, {}, true});
    screen.press();
    QVERIFY(!screen.errorBox()->isVisible());
}

void TestUi::buttonDisabledWhileSigningIn() {
    RecordingServer server;
    server.on("POST", QString::fromLatin1(kLoginPath), CannedReply{200, {}, {}, true});
    LoginScreen screen(server.baseUrl());
    screen.fill(QStringLiteral("ana@ondrel.test"), QStringLiteral("ana-secreta"));
    screen.press();
    // Waits for the request to arrive, so the checks below run while the sign-in is still under
    // way.
    QTRY_COMPARE(server.requests.size(), 1);

    // While busy, the button is disabled, loses its label, and a progress widget shows in its
    // place.
    QVERIFY(!screen.submit()->isEnabled());
    QVERIFY(screen.submit()->text().isEmpty());
    QVERIFY(find(screen.page.get(), "submitProgress")->isVisible());
    // A second press cannot start a second sign-in.
    screen.press();
    // Gives a second press the chance to send a request. The count stays at one.
    QCoreApplication::processEvents();
    QCOMPARE(server.requests.size(), 1);
}

void TestUi::cardLayout() {
    LoginScreen screen(QString::fromLatin1(defaults::serverUrl));
    auto* card = find(screen.page.get(), "loginCard");
    auto* brand = find(screen.page.get(), "brandPanel");
    auto* form = find(screen.page.get(), "formPanel");
    auto* scroll = find<QScrollArea>(screen.page.get(), "loginScroll");

    // A wide window: the card stops at 880, split in two equal halves, centred.
    screen.page->resize(1600, 1000);
    // `QTRY_COMPARE` waits for the layout to settle after the resize. On a 1600-pixel page the
    // card is capped at 880.
    QTRY_COMPARE(card->width(), 880);
    QCOMPARE(brand->width(), form->width());
    QCOMPARE(brand->height(), form->height());
    const QPoint centre = card->mapTo(screen.page.get(), card->rect().center());
    // A 2-pixel tolerance absorbs rounding. On a 1600-pixel page the centre is 800, and the card's
    // centre may fall between 798 and 802; `QRect::center` of an 880-wide rect is 439, not 440.
    QVERIFY(qAbs(centre.x() - screen.page->width() / 2) <= 2);
    // The device-independent height is checked, so the result does not depend on the screen's
    // pixel ratio.
    QCOMPARE(
        find<QLabel>(screen.page.get(), "brandLogo")->pixmap().deviceIndependentSize().height(),
        56.0);
    QCOMPARE(screen.submit()->height(), 50);
    // Wrapped texts get the height their lines need.
    for (const char* name : {"brandDescription", "formSubtitle"}) {
        auto* label = find<QLabel>(screen.page.get(), name);
        // A wrapped label must be at least as tall as its text needs at its current width, so no
        // line is cut off.
        QVERIFY2(label->height() >= label->heightForWidth(label->width()), name);
    }

    // A small window: the card keeps its size and scrolls.
    screen.page->resize(500, 360);
    QTRY_VERIFY(scroll->horizontalScrollBar()->maximum() > 0);
    QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    QCOMPARE(brand->width(), form->width());
}

void TestUi::startShowsScreenForStoredSignIn_data() {
    QTest::addColumn<bool>("storedSignIn");
    QTest::newRow("first start, empty store") << false;
    // With a stored user and token, the home screen is expected even though the server cannot be
    // reached.
    QTest::newRow("stored token, server unreachable") << true;
}

void TestUi::startShowsScreenForStoredSignIn() {
    QFETCH(bool, storedSignIn);
    MemoryHost host;
    auto secure = std::make_unique<MemorySecureStore>();
    if (storedSignIn) {
        // Nothing listens on port 1 of the loopback interface: the check of the stored
        // sign-in fails and is ignored.
        host.preferences.insert(QStringLiteral("server_url"), QStringLiteral("http://127.0.0.1:1"));
        host.preferences.insert(QStringLiteral("user"),
                                QStringLiteral(R"({"id":7,"name":"Ana Torres"})"));
        // The token is stored under the account key built from the server address and user id 7,
        // which matches the id in the stored user.
        wait(secure->write(Account{QStringLiteral("http://127.0.0.1:1"), 7}.key(),
                           QStringLiteral("token-1")));
    }
    QWidget area;
    area.resize(1000, 700);
    area.show();
    // The shell is created inside `area`. `QTRY` is needed below because it may appear only once
    // the event loop runs.
    startApplication(&area, &host, std::move(secure));

    QTRY_VERIFY(area.findChild<OndrelCloudApp*>());
    auto* shell = area.findChild<OndrelCloudApp*>();
    QCOMPARE(shell->windowTitle(), QStringLiteral("Ondrel Cloud"));
    // Starting the application leaves the number and date format as it was.
    QCOMPARE(QLocale().name(), QStringLiteral("en_US"));
    if (storedSignIn) {
        QVERIFY(find(shell, "homePage"));
        QVERIFY(!find(shell, "loginPage"));
        QCOMPARE(find<QLabel>(shell, "homeUserName")->text(), QStringLiteral("Ana Torres"));
    } else {
        QVERIFY(find(shell, "loginPage"));
        QVERIFY(!find(shell, "homePage"));
        QCOMPARE(find<QLineEdit>(shell, "serverField")->text(),
                 QString::fromLatin1(defaults::serverUrl));
    }
}

// Uses the development server, which really signs the user in, rather than a server with canned
// replies. A failed start shows its error through `QVERIFY2`.
void TestUi::signInAndOutSwapScreens() {
    devserver::DevServer server;
    QString error;
    QVERIFY2(server.start(&error), qPrintable(error));
    const devserver::Account ana = server.ana();

    // A first start: the default address, which the user changes on the login screen.
    MemoryHost host;
    AppContext context(host, std::make_unique<MemorySecureStore>());
    wait(context.appState().init());
    OndrelCloudApp shell(context);
    shell.resize(1000, 700);
    shell.show();

    // A `QPointer` turns null when the page is deleted, which is how the wait below sees the old
    // login page go.
    QPointer<QWidget> login = find(&shell, "loginPage");
    QVERIFY(login);
    QCOMPARE(shell.currentPage(), login.data());
    QTest::mouseClick(find<QPushButton>(login, "serverToggleButton"), Qt::LeftButton);
    // A trailing slash is typed. The new login screen after sign-out shows the address without it.
    type(find<QLineEdit>(login, "serverField"), server.baseUrl() + QStringLiteral("/"));
    type(find<QLineEdit>(login, "emailField"), ana.email);
    type(find<QLineEdit>(login, "passwordField"), ana.password);
    QTest::mouseClick(find<QPushButton>(login, "submitButton"), Qt::LeftButton);

    QTRY_VERIFY(find(&shell, "homePage"));
    QWidget* home = find(&shell, "homePage");
    QCOMPARE(shell.currentPage(), home);
    QVERIFY(home->isVisible());
    QCOMPARE(find<QLabel>(home, "homeUserName")->text(), ana.name);
    // The old login page is deleted only after the swap, so this waits for it.
    QTRY_VERIFY(!login);
    // Exactly one sign-in request reached the server.
    QCOMPARE(server.requests("POST", QStringLiteral("/api/v1/auth/login")).size(), 1);

    QTest::mouseClick(find<QPushButton>(home, "logoutButton"), Qt::LeftButton);
    QTRY_VERIFY(find(&shell, "loginPage"));
    auto* again = find(&shell, "loginPage");
    QCOMPARE(shell.currentPage(), again);
    QVERIFY(again->isVisible());
    QVERIFY(!context.appState().signedIn());
    // Signing out removes the stored user from the preferences.
    QVERIFY(!host.preferences.contains(QStringLiteral("user")));
    // A new screen: empty fields, the server field hidden and holding the last address.
    QCOMPARE(find<QLineEdit>(again, "emailField")->text(), QString());
    QCOMPARE(find<QLineEdit>(again, "passwordField")->text(), QString());
    QVERIFY(!find(again, "serverField")->isVisible());
    QCOMPARE(find<QLineEdit>(again, "serverField")->text(), server.baseUrl());
    QTRY_VERIFY(!find(&shell, "homePage"));
}

// The service is fetched again after logout and compared by address: a new instance must have no
// notifications and no session objects.
void TestUi::nextSignInGetsACleanRealtimeService() {
    MemoryHost host;
    AppContext context(host, std::make_unique<MemorySecureStore>());
    wait(context.appState().init());
    RealtimeService& first = context.realtimeService();
    QCOMPARE(&context.realtimeService(), &first); // one instance while signed in
    RealtimeTestAccess::addNotification(
        first, QStringLiteral("Bruno Díaz está editando \"informe.docx\""));
    // `RealtimeService` is a `QObject`, so this pointer turns null when the old instance is
    // deleted.
    QPointer<RealtimeService> old(&first);

    wait(context.appState().logout());
    RealtimeService& next = context.realtimeService();
    QVERIFY(&next != old.data());
    QCOMPARE(next.notifications(), QStringList());
    QVERIFY(!RealtimeTestAccess::session(next).reverb && !RealtimeTestAccess::session(next).api);
    QTRY_VERIFY(!old); // the old one goes once nothing runs on it
    QCOMPARE(&context.realtimeService(), &next);
}

void TestUi::failedStartShowsTheLoginScreenWithTheError_data() {
    QTest::addColumn<bool>("storeFails");
    QTest::addColumn<QString>("error");
    QTest::newRow("credential store unreadable") << true << QStringLiteral("llavero roto");
    QTest::newRow("old token cannot leave the preferences")
        << false << QStringLiteral("preferences read-only");
}

void TestUi::failedStartShowsTheLoginScreenWithTheError() {
    // A credential store whose reading fails outright.
    class BrokenStore : public MemorySecureStore {
    public:
        QCoro::Task<std::optional<QString>> read(QString) override {
            throw std::runtime_error("llavero roto");
            co_return std::nullopt;
        }
    };
    QFETCH(bool, storeFails);
    QFETCH(QString, error);
    MemoryHost host;
    // The server says the token is the stored user's: it is moved out of the preferences.
    RecordingServer server;
    // The check of the stored sign-in answers with id 7, the stored user's id, so the stored token
    // is accepted as that user's.
    server.on("GET", QStringLiteral("/api/v1/auth/me"), reply(200, R"({"data":{"id":7}})"));
    host.preferences.insert(QStringLiteral("server_url"), server.baseUrl());
    host.preferences.insert(QStringLiteral("user"), QStringLiteral(R"({"id":7,"name":"Ana"})"));
    std::unique_ptr<SecureStore> secure = std::make_unique<MemorySecureStore>();
    // The first row breaks the credential store. The second row puts a token in the preferences
    // and makes every host write fail, so moving that token out cannot succeed.
    if (storeFails) {
        secure = std::make_unique<BrokenStore>();
    } else {
        host.preferences.insert(QStringLiteral("token"), QStringLiteral("token-viejo"));
        host.failWrites = true;
    }
    QWidget area;
    area.resize(1000, 700);
    area.show();
    startApplication(&area, &host, std::move(secure));

    QTRY_VERIFY(area.findChild<OndrelCloudApp*>());
    auto* shell = area.findChild<OndrelCloudApp*>();
    QWidget* login = find(shell, "loginPage");
    QVERIFY(login);
    QVERIFY(!find(shell, "homePage"));
    auto* box = find<QLabel>(login, "errorBox");
    QTRY_VERIFY(box->isVisible()); // the shell shows once the event loop runs
    // The box shows the start's error message exactly as it was raised.
    QCOMPARE(box->text(), error);
    const QDir dir(screenshotDir());
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    // Saves a picture of the failed start for a person to look at.
    QVERIFY(shell->grab().save(dir.filePath(QStringLiteral("login-start-failed.png"))));
}

void TestUi::serverFieldWarnsOfUnencryptedAddresses_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("warned");
    // Plain HTTP to another host is warned about; HTTPS and plain HTTP to this computer are not.
    QTest::newRow("http to another host") << QStringLiteral("http://nube.ondrel.es") << true;
    QTest::newRow("https") << QStringLiteral("https://nube.ondrel.es") << false;
    QTest::newRow("http to this computer") << QStringLiteral("http://127.0.0.1:8000") << false;
}

void TestUi::serverFieldWarnsOfUnencryptedAddresses() {
    QFETCH(QString, address);
    QFETCH(bool, warned);
    RecordingServer server;
    LoginScreen screen(server.baseUrl()); // a loopback address: no warning
    auto* warning = find<QLabel>(screen.page.get(), "serverWarning");
    QTest::mouseClick(screen.serverToggle(), Qt::LeftButton);
    // The field is shown holding the loopback server's address, so no warning yet.
    QVERIFY(!warning->isVisible());
    type(screen.server(), address);
    QCOMPARE(warning->isVisible(), warned);
    // The label keeps its text whether or not it is shown; only its visibility follows the
    // address.
    QCOMPARE(warning->text(),
             QStringLiteral("La conexión no está cifrada: tu contraseña viajará sin protección"));
    if (warned) {
        const QDir dir(screenshotDir());
        QVERIFY(dir.mkpath(QStringLiteral(".")));
        QVERIFY(screen.page->grab().save(dir.filePath(QStringLiteral("login-unencrypted.png"))));
    }
    // It follows the field.
    type(screen.server(), server.baseUrl());
    QVERIFY(!warning->isVisible());
}

void TestUi::networkFailureIsToldInSpanishUntilTheAddressChanges_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("expected");
    QTest::newRow("nobody listens") << QStringLiteral("http://127.0.0.1:1")
                                    << QStringLiteral("El servidor rechazó la conexión");
    // An address without a scheme is rejected with its own message.
    QTest::newRow("no scheme") << QStringLiteral("nube.ondrel.es")
                               << QStringLiteral("La dirección del servidor no es válida: debe "
                                                 "empezar por http:// o https://");
}

// The failure of one address is not the next one's: typing another address clears it.
void TestUi::networkFailureIsToldInSpanishUntilTheAddressChanges() {
    QFETCH(QString, address);
    QFETCH(QString, expected);
    RecordingServer server;
    LoginScreen screen(server.baseUrl());
    QTest::mouseClick(screen.serverToggle(), Qt::LeftButton);
    type(screen.server(), address);
    screen.fill(QStringLiteral("ana@ondrel.test"), QStringLiteral("clave"));
    screen.press();
    QTRY_VERIFY(screen.errorBox()->isVisible());
    QCOMPARE(screen.errorBox()->text(), expected);
    // The failing address was not the recording server's, so nothing reached it.
    QVERIFY(server.requests.isEmpty());

    // Retyping the address clears both the box and its text with no press.
    type(screen.server(), server.baseUrl());
    QVERIFY(!screen.errorBox()->isVisible());
    QCOMPARE(screen.errorBox()->text(), QString());
}

void TestUi::renderScreens() {
    // Pictures of the screens for a person to look at; only their making is checked.
    const QDir dir(screenshotDir());
    QVERIFY(dir.mkpath(QStringLiteral(".")));
    // Pending events are processed before grabbing, so the picture includes the latest layout and
    // painting. A null picture or a failed save is reported with the target path.
    const auto save = [&](QWidget* widget, const QString& name) {
        QCoreApplication::processEvents();
        const QPixmap picture = widget->grab();
        QVERIFY(!picture.isNull());
        QVERIFY2(picture.save(dir.filePath(name)), qPrintable(dir.filePath(name)));
    };

    RecordingServer server;
    server.on("POST", QString::fromLatin1(kLoginPath),
              reply(422, R"({"message":"Credenciales incorrectas"})"));
    LoginScreen screen(server.baseUrl());
    screen.page->resize(1180, 760);
    save(screen.page.get(), QStringLiteral("login.png"));

    // An e-mail without `@`, an empty password and the server field opened make the picture show
    // both field errors.
    screen.fill(QStringLiteral("ana.ondrel.test"), QString());
    QTest::mouseClick(screen.serverToggle(), Qt::LeftButton);
    screen.press();
    save(screen.page.get(), QStringLiteral("login-checks.png"));

    screen.fill(QStringLiteral("ana@ondrel.test"), QStringLiteral("mala"));
    screen.press();
    QTRY_VERIFY(screen.errorBox()->isVisible());
    save(screen.page.get(), QStringLiteral("login-error.png"));

    // The second reply is the one `buttonDisabledWhileSigningIn` uses. Waiting for the second
    // request, after the earlier 422, catches the screen in its busy state.
    server.on("POST", QString::fromLatin1(kLoginPath), CannedReply{200, {}, {}, true});
    screen.press();
    QTRY_COMPARE(server.requests.size(), 2);
    save(screen.page.get(), QStringLiteral("login-busy.png"));

    // Too small for the card, so the picture shows the scrolled view.
    screen.page->resize(560, 420);
    save(screen.page.get(), QStringLiteral("login-small.png"));

    MemoryHost host;
    auto secure = std::make_unique<MemorySecureStore>();
    // Same stored sign-in as the stored-token row: nothing listens on port 1 of the loopback
    // interface, and the home screen is still shown.
    wait(secure->write(Account{QStringLiteral("http://127.0.0.1:1"), 7}.key(),
                       QStringLiteral("token-1")));
    host.preferences.insert(QStringLiteral("server_url"), QStringLiteral("http://127.0.0.1:1"));
    host.preferences.insert(QStringLiteral("user"),
                            QStringLiteral(R"({"id":7,"name":"Ana Torres"})"));
    AppContext context(host, std::move(secure));
    wait(context.appState().init());
    OndrelCloudApp shell(context);
    shell.resize(1180, 760);
    shell.show();
    save(&shell, QStringLiteral("home.png"));
}

// `QTEST_MAIN` creates the application object and runs every test slot. The `moc` include is
// needed because the `Q_OBJECT` class is declared in this `.cpp` file.
QTEST_MAIN(TestUi)
#include "test_ui.moc"
