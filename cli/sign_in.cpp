#include "sign_in.h"

#include "api/errors.h"
#include "app_state.h"
#include "platform/control_characters.h"
#include "platform/private_files.h"
#include "platform/secure_store.h"
#include "session/account.h"
#include "sync_engine/item_outcome.h"

#include <QFile>
#include <QSettings>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace ondrel::cli {

namespace {

// The desktop program's preferences store (host/native_services.cpp).
std::unique_ptr<QSettings> desktopSettings() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       settings::organization, settings::application);
}

std::optional<QString> text(const QSettings& s, const QString& key) {
    const QVariant v = s.value(key);
    if (!v.isValid() || v.toString().isEmpty())
        return std::nullopt;
    return v.toString();
}

// How long the desktop's keyring is waited for (it may be waiting for its unlock prompt).
constexpr std::chrono::seconds kKeyringPatience{20};

// What is read of a password file at the most: its first line is the password.
constexpr qsizetype kPasswordFileMost = 4096;

struct PasswordFromFile {
    std::optional<QString> password;
    QString error;
};

// The password is the first line of `bytes`, which were read up to `limitReached`.
PasswordFromFile firstLine(QByteArray bytes, bool limitReached, const QString& path) {
    const qsizetype end = bytes.indexOf('\n');
    if (end < 0 && limitReached)
        return {std::nullopt,
                QStringLiteral("La primera línea del archivo de contraseña \"%1\" pasa de "
                               "4 KiB: no es una contraseña.")
                    .arg(path)};
    QByteArray line = end < 0 ? bytes : bytes.left(end);
    while (line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty())
        return {std::nullopt,
                QStringLiteral("El archivo de contraseña \"%1\" está vacío.").arg(path)};
    return {QString::fromUtf8(line), {}};
}

// "--password-file -": the first line of standard input, read byte by byte up to its end, so
// that a writer who keeps the pipe open after the line is not waited for. A terminal is asked
// without echo.
PasswordFromFile readPasswordFromStandardInput() {
    const QString name = QStringLiteral("-");
    if (::isatty(STDIN_FILENO)) {
        if (auto typed = promptPassword(QStringLiteral("Contraseña: ")); typed && !typed->isEmpty())
            return {typed, {}};
        return firstLine({}, false, name);
    }
    QByteArray bytes;
    while (bytes.size() < kPasswordFileMost) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {std::nullopt,
                    QStringLiteral("No se pudo leer la contraseña de la entrada estándar: ") +
                        QString::fromLocal8Bit(std::strerror(errno))};
        if (n == 0 || c == '\n')
            return firstLine(bytes, false, name);
        bytes.append(c);
    }
    return firstLine(bytes, true, name);
}

// Like ssh with a private key, a file others can read is not used; nor is anything but a
// regular file (a device or a pipe could feed it for ever), nor more than its first 4 KiB.
PasswordFromFile readPasswordFile(const QString& path) {
    if (path == QStringLiteral("-"))
        return readPasswordFromStandardInput();
    const auto failure = [&path](const QString& why) {
        return PasswordFromFile{std::nullopt, why.arg(path)};
    };
    // Not blocking: opening a named pipe must not wait for somebody to write into it.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return failure(QStringLiteral("No se pudo leer el archivo de contraseña \"%1\": ") +
                       QString::fromLocal8Bit(std::strerror(errno)));
    const std::unique_ptr<const int, void (*)(const int*)> closing(
        &fd, [](const int* f) { ::close(*f); });
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failure(QStringLiteral("No se pudo leer el archivo de contraseña \"%1\": ") +
                       QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(st.st_mode))
        return failure(QStringLiteral("\"%1\" no es un archivo normal: la contraseña solo se lee "
                                      "de un archivo normal."));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return {
            std::nullopt,
            QStringLiteral("El archivo de contraseña \"%1\" tiene permisos %2: otros usuarios "
                           "pueden acceder a él y no se usa. Déjalo solo para ti con "
                           "\"chmod 600\".")
                .arg(path, QStringLiteral("%1").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')))};
    QByteArray bytes(kPasswordFileMost, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure(QStringLiteral("No se pudo leer el archivo de contraseña \"%1\": ") +
                           QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        got += n;
    }
    bytes.truncate(got);
    return firstLine(bytes, got == kPasswordFileMost, path);
}

// What the program says on standard error outside a sync (before it, while signing in).
void tell(const QString& text) {
    std::fputs((escapeControlCharacters(text) + QLatin1Char('\n')).toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// A gateway that answers for a server not yet up counts as the server out of reach.
bool outOfReach(const std::exception& e) {
    if (sync::isNetworkError(e))
        return true;
    const auto* api = dynamic_cast<const ApiException*>(&e);
    return api && (api->status() == 502 || api->status() == 503 || api->status() == 504);
}

void failed(SignInResult& result, const std::exception& e, const QString& serverUrl) {
    if (outOfReach(e)) {
        result.failure = SignInFailure::unreachable;
        result.error = QStringLiteral("No se pudo conectar con el servidor %1: %2")
                           .arg(serverUrl, errorText(e));
        return;
    }
    result.failure = SignInFailure::refused;
    result.error = QStringLiteral("No se pudo iniciar sesión: %1").arg(errorText(e));
}

QCoro::Task<SignInResult> withPassword(QString serverUrl, QString deviceName, QString email,
                                       QString password) {
    SignInResult result;
    result.password = password;
    auto client = std::make_shared<ApiClient>(serverUrl);
    try {
        const UserRecord user = co_await client->login(deviceName, email, password);
        if (!user.id)
            throw TypeError(QStringLiteral("Respuesta inesperada del servidor: falta \"id\""));
        result.userId = *user.id;
        result.api = client;
    } catch (const std::exception& e) {
        failed(result, e, serverUrl);
    }
    co_return result;
}

// The desktop's token for this account (or the one an earlier version kept for whoever was
// signed in), proven by asking the server who it belongs to.
QCoro::Task<SignInResult> withDesktopToken(QString serverUrl, DesktopSignIn desktop) {
    SignInResult result;
    // For the whole run: a read the keyring holds back may still end after we gave up on it.
    static KeychainSecureStore store;
    static StoreQueue queue(store);
    std::optional<QString> token;
    const QStringList keys{AppState::tokenKey(Account{serverUrl, *desktop.userId}),
                           settings::token};
    for (const QString& key : keys) {
        auto reading = queue.read(key, kKeyringPatience);
        const StoreQueue::Answer answer = co_await std::move(reading);
        if (!answer.answered) {
            result.error =
                QStringLiteral(
                    "No se puede leer la sesión del programa de escritorio: el llavero del sistema "
                    "no respondió en %1 segundos. Da la contraseña con --password-file o "
                    "ONDREL_PASSWORD.")
                    .arg(kKeyringPatience.count());
            co_return result;
        }
        if (store.usingMemory()) {
            result.error = QStringLiteral(
                "No se puede leer la sesión del programa de escritorio: no hay almacén seguro de "
                "credenciales (Secret Service) en esta sesión. Da la contraseña con "
                "--password-file o ONDREL_PASSWORD.");
            co_return result;
        }
        if (answer.value) {
            token = answer.value;
            break;
        }
    }
    if (!token) {
        result.error = QStringLiteral("El programa de escritorio no tiene una sesión guardada.");
        co_return result;
    }
    auto client = std::make_shared<ApiClient>(serverUrl, *token);
    try {
        const UserRecord me = co_await client->me();
        if (me.id != desktop.userId) {
            result.error = QStringLiteral("La sesión guardada es de otro usuario.");
            co_return result;
        }
        result.userId = *desktop.userId;
        result.api = client;
        result.fromDesktop = true;
    } catch (const std::exception& e) {
        failed(result, e, serverUrl);
        if (result.failure == SignInFailure::refused)
            result.error =
                QStringLiteral("La sesión guardada del programa de escritorio ya no es válida: %1")
                    .arg(errorText(e));
    }
    co_return result;
}

struct termios g_savedTerminal;
volatile sig_atomic_t g_echoOff = 0;

void restoreEchoAndDie(int sig) {
    if (g_echoOff)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

} // namespace

DesktopSignIn readDesktopSignIn() {
    DesktopSignIn out;
    const auto store = desktopSettings();
    out.serverUrl = text(*store, settings::serverUrl);
    out.deviceUuid = text(*store, settings::deviceUuid);
    if (const auto user = text(*store, settings::user)) {
        try {
            const UserRecord record =
                UserRecord::parse(json::parse(user->toUtf8()), QStringLiteral("\"user\""));
            out.email = record.email;
            out.userId = record.id;
        } catch (const std::exception& e) {
            // A record the desktop cannot read either: no stored sign-in to reuse, and the
            // reason is told if the password is missing too.
            out.problem = QStringLiteral("El usuario guardado por el programa de escritorio no "
                                         "se puede leer: %1")
                              .arg(errorText(e));
        }
    }
    return out;
}

void storeDeviceUuid(const QString& uuid) {
    const auto store = desktopSettings();
    platform::makePrivateFile(store->fileName());
    store->setValue(settings::deviceUuid, uuid);
    store->sync();
}

QCoro::Task<std::optional<QString>> signOut(std::shared_ptr<ApiClient> api) {
    try {
        co_await api->logout();
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    co_return std::nullopt;
}

std::optional<QString> promptPassword(const QString& prompt) {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &g_savedTerminal) != 0)
        return std::nullopt;
    std::fputs(escapeControlCharacters(prompt).toUtf8().constData(), stderr);
    std::fflush(stderr);
    struct termios silent = g_savedTerminal;
    silent.c_lflag &= ~tcflag_t(ECHO);
    // Ctrl+C while typing must not leave the terminal without echo.
    auto oldInt = std::signal(SIGINT, restoreEchoAndDie);
    auto oldTerm = std::signal(SIGTERM, restoreEchoAndDie);
    g_echoOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    QByteArray line;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
        line += buffer;
        if (line.endsWith('\n'))
            break;
    }
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
    g_echoOff = 0;
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    std::fputs("\n", stderr);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

QCoro::Task<SignInResult> signIn(Options options, QString serverUrl, QString deviceName,
                                 DesktopSignIn desktop, std::optional<QString> password) {
    // As the login screen warns, before anything is sent (once a run).
    if (!options.quiet && !password && travelsUnencrypted(serverUrl))
        tell(unencryptedSignInWarning());
    const auto usage = [](QString error) {
        SignInResult result;
        result.error = std::move(error);
        result.failure = SignInFailure::usage;
        return result;
    };
    if (!password && options.passwordFile) {
        const PasswordFromFile read = readPasswordFile(*options.passwordFile);
        if (!read.password)
            co_return usage(read.error);
        password = read.password;
    }
    const QByteArray fromEnvironment = qgetenv("ONDREL_PASSWORD");
    if (!password && !fromEnvironment.isEmpty())
        password = QString::fromUtf8(fromEnvironment);
    if (password)
        co_return co_await withPassword(serverUrl, deviceName, options.email, *password);

    QString desktopProblem = desktop.problem;
    const bool sameAccount = desktop.serverUrl && desktop.email && desktop.userId &&
                             normaliseServerUrl(*desktop.serverUrl) == serverUrl &&
                             desktop.email->compare(options.email, Qt::CaseInsensitive) == 0;
    if (sameAccount) {
        SignInResult reused = co_await withDesktopToken(serverUrl, desktop);
        if (reused.api || reused.failure == SignInFailure::unreachable)
            co_return reused;
        desktopProblem = reused.error;
    }
    if (const auto typed = promptPassword(
            QStringLiteral("Contraseña de %1 en %2: ").arg(options.email, serverUrl)))
        co_return co_await withPassword(serverUrl, deviceName, options.email, *typed);

    QString error = QStringLiteral("Falta la contraseña: usa --password-file FILE, la variable "
                                   "ONDREL_PASSWORD o ejecuta el programa en un terminal.");
    if (!desktopProblem.isEmpty())
        error = desktopProblem + QLatin1Char(' ') + error;
    co_return usage(error);
}

} // namespace ondrel::cli
