/*
 * Holds the sign-in and the user's preferences, and keeps both in the preferences and the
 * credential store. init waits for the preferences to load, reads them, and then _restoreSignIn
 * looks for a stored token. It tries the account's own key first, then the legacy places. It asks
 * the server whose token it is, and then keeps it, drops it through _dropStoredSignIn, or moves it
 * to the account's key through _migrate. login saves the user and writes the token in the
 * background. logout runs the onSignOut hook, clears the fields and removes what was stored. Each
 * setter updates its field, emits changed() and saves.
 */
#include "app_state.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/coroutines.h"
#include "platform/defaults.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QSysInfo>

#include <algorithm>
#include <utility>

namespace ondrel {

namespace bj = json::bj;

namespace {

// Shown at most once per AppState, through _tellSessionNotKept.
const QString kSessionNotKept = QStringLiteral(
    "No se pudo usar el llavero del sistema: la sesión durará solo hasta que cierres el programa");

// Who the token belongs to, as the server says ("/auth/me"); absent when the server refuses
// the token (401). A failure to reach the server, or any other answer, raises.
QCoro::Task<std::optional<UserRecord>> ownerOf(std::shared_ptr<ApiClient> api,
                                               std::chrono::milliseconds patience) {
    // `patience` is passed to _send as its timeout. The 401 status is checked before _decode, so a
    // refused token gives an absent user instead of going through decoding.
    auto asking =
        api->_send("GET", api->_headers(api->_uri(QStringLiteral("/auth/me"))), {}, patience);
    const ApiClient::Reply reply = co_await std::move(asking);
    if (reply.status == 401)
        co_return std::nullopt;
    co_return UserRecord::parse(ApiClient::_decode(reply.status, reply.body),
                                QStringLiteral("\"data\""));
}

QString seconds(std::chrono::milliseconds wait) {
    // duration_cast truncates, so a wait of 1500 ms is shown as "1".
    return QString::number(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// A bandwidth limit as stored: kB/s, a whole number; anything else is no limit.
qint64 storedLimit(const std::optional<QString>& text) {
    bool ok = false;
    const qint64 value = text.value_or(QString()).toLongLong(&ok);
    // For example, "250" gives 250, while "0", "-5", "abc", an absent value or anything above
    // maxBandwidthLimitKBps all give 0.
    return ok && value > 0 && value <= maxBandwidthLimitKBps ? value : 0;
}

} // namespace

// serverUrl starts from the built-in default until init reads a stored one. deviceName is a
// callable, evaluated at each use, and it defaults to the host name.
AppState::AppState(HostServices& host, SecureStore& secureStore, QObject* parent)
    : QObject(parent), serverUrl(QString::fromLatin1(defaults::serverUrl)),
      deviceName([] { return QSysInfo::machineHostName(); }), _preferences(host),
      _secure(secureStore) {}

QString AppState::tokenKey(const Account& account) {
    return account.key();
}

QString unencryptedSignInWarning() {
    return QStringLiteral("La conexión no está cifrada: tu contraseña viajará sin protección");
}

QCoro::Task<> AppState::init() {
    co_await _preferences.ensureLoaded();
    if (const auto stored = _preferences.value(settings::serverUrl))
        serverUrl = *stored;
    rootFolder = _preferences.value(settings::rootFolder);
    // Only the exact text "true" turns this on. ignoreDefaults below is the reverse: it stays on
    // unless the text is exactly "false", so an absent value means on.
    keepSyncingOnClose = _preferences.value(settings::keepSyncingOnClose) == QStringLiteral("true");
    ignoreDefaults = _preferences.value(settings::ignoreDefaults) != QStringLiteral("false");
    // Patterns are stored joined by newlines. Empty lines are dropped, so an empty or absent value
    // gives no patterns.
    ignorePatterns = _preferences.value(settings::ignorePatterns)
                         .value_or(QString())
                         .split(u'\n', Qt::SkipEmptyParts);
    reportIgnored = _preferences.value(settings::reportIgnored) == QStringLiteral("true");
    uploadLimitKBps = storedLimit(_preferences.value(settings::uploadLimit));
    downloadLimitKBps = storedLimit(_preferences.value(settings::downloadLimit));
    const auto storedDevice = _preferences.value(settings::deviceUuid);
    // A new uuid made here is written to the preferences only at login.
    deviceUuid = storedDevice ? *storedDevice : _generateUuid();

    auto restoring = _restoreSignIn();
    co_await std::move(restoring);
    Q_EMIT changed();
}

QCoro::Task<> AppState::_restoreSignIn() {
    // The account the preferences name: the server address and the stored user's id.
    std::optional<UserRecord> stored;
    if (const auto text = _preferences.value(settings::user)) {
        // A stored user that is not a JSON object counts as absent.
        try {
            const auto parsed = json::parse(text->toUtf8());
            if (parsed.is_object())
                stored = UserRecord::parse(parsed, QStringLiteral("\"user\""));
        } catch (const std::exception& e) {
            AppLog::log(QStringLiteral("inicio: el usuario guardado no se puede leer (%1); se "
                                       "sigue sin él")
                            .arg(errorText(e)));
        }
    }
    // Without a stored user id there is no account key to look under.
    if (!stored || !stored->id)
        co_return;
    const QString key = tokenKey(Account{serverUrl, *stored->id});

    // The account's own token; else one where earlier versions kept the only one.
    std::optional<QString> found;
    LegacyToken source = LegacyToken::none;
    // The account's key is tried first, then the legacy key. The first value found wins, and
    // `source` records where it came from.
    const QStringList places{key, settings::token};
    for (const QString& where : places) {
        auto reading = _store.read(where, keyringPatience);
        const StoreQueue::Answer answer = co_await std::move(reading);
        // A store that does not answer ends the restore with a login error. In that case the
        // preferences token is not tried.
        if (!answer.answered) {
            AppLog::log(QStringLiteral("inicio: el llavero no respondió en %1 s")
                            .arg(seconds(keyringPatience)));
            _loginError = QStringLiteral("El llavero del sistema no respondió y no se pudo "
                                         "recuperar la sesión guardada: inicia sesión de nuevo.");
            co_return;
        }
        // This escapes init, so the start itself fails.
        if (answer.error) // the start fails, and the login screen says why
            throw Error(*answer.error);
        if (answer.value) {
            found = answer.value;
            source = where == key ? LegacyToken::none : LegacyToken::store;
            break;
        }
    }
    // The preferences are the last fallback.
    if (!found) {
        found = _preferences.value(settings::token);
        source = LegacyToken::preferences;
    }
    if (!found)
        co_return;

    auto client = std::make_shared<ApiClient>(serverUrl, found);
    std::optional<UserRecord> owner;
    // Any exception from ownerOf keeps the stored sign-in as it is. No migration is tried, and
    // _legacyToken keeps the source so that logout still clears the old place.
    try {
        auto asking = ownerOf(client, startCheckPatience);
        owner = co_await std::move(asking);
    } catch (const std::exception& e) {
        // The server cannot say: the stored sign-in stays as it is for this run.
        AppLog::log(QStringLiteral("inicio: no se pudo preguntar al servidor por la sesión "
                                   "guardada: %1")
                        .arg(errorText(e)));
        token = found;
        user = stored;
        api = client;
        _legacyToken = source;
        co_return;
    }
    // A 401 answer means the token is refused.
    if (!owner) {
        auto dropping = _dropStoredSignIn(
            QStringLiteral("La sesión guardada ya no es válida: inicia sesión de nuevo."), key,
            source, true);
        co_await std::move(dropping);
        co_return;
    }
    // The token is valid but belongs to another user, so it is not counted as refused.
    if (owner->id != stored->id) {
        AppLog::log(QStringLiteral("inicio: la sesión guardada para %1 es del usuario %2")
                        .arg(key, owner->id ? QString::number(*owner->id) : QStringLiteral("?")));
        auto dropping = _dropStoredSignIn(
            QStringLiteral("La sesión guardada es de otro usuario: inicia sesión de nuevo."), key,
            source, false);
        co_await std::move(dropping);
        co_return;
    }
    token = found;
    user = stored;
    api = client;
    if (owner->realtime)
        api->setRealtime(owner->realtime);
    // A token found in a legacy place is copied to the account's key.
    if (source != LegacyToken::none) {
        auto moving = _migrate(key, source);
        co_await std::move(moving);
    }
}

QCoro::Task<> AppState::_dropStoredSignIn(QString why, QString key, LegacyToken source,
                                          bool refused) {
    _loginError = why;
    // The account's key holds nothing of use any more. A refused token is of use to nobody,
    // wherever it was; a valid one of another user, kept where earlier versions kept the only
    // token, is left for its owner's program to find.
    std::optional<QString> removeKey;
    // Only the key that held the token is removed: the account's key, or the legacy store key when
    // the token was refused there. A valid token of another user is left in its legacy place.
    if (source == LegacyToken::none)
        removeKey = key;
    else if (refused && source == LegacyToken::store)
        removeKey = settings::token;
    if (removeKey) {
        auto removing = _store.remove(*removeKey, keyringPatience);
        const StoreQueue::Answer answer = co_await std::move(removing);
        // Only an error is logged here; the sign-in is dropped either way.
        if (answer.error)
            AppLog::log(QStringLiteral("inicio: %1").arg(*answer.error));
    }
    // The preferences token goes only when refused, while the stored user always goes. Failures
    // are logged, not raised.
    try {
        if (refused && source == LegacyToken::preferences)
            co_await _preferences.remove(settings::token);
        co_await _preferences.remove(settings::user);
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("inicio: no se pudo borrar la sesión guardada de las "
                                   "preferencias: %1")
                        .arg(errorText(e)));
    }
}

QCoro::Task<> AppState::_migrate(QString key, LegacyToken source) {
    // `token` was set just before this call, in _restoreSignIn.
    auto writing = _store.write(key, *token, keyringPatience);
    const StoreQueue::Answer written = co_await std::move(writing);
    // Only a copy the credential store really kept replaces the old one.
    if (!written.answered || written.error || !_secure.persistent()) {
        AppLog::log(QStringLiteral("inicio: la sesión guardada no se pudo pasar a su clave en el "
                                   "llavero; se intentará en el próximo inicio"));
        // Keeping the source makes the next start try again, and makes logout clear the old place
        // too.
        _legacyToken = source;
        co_return;
    }
    if (source == LegacyToken::preferences) {
        co_await _preferences.remove(settings::token);
        co_return;
    }
    // The old store key is removed only after the new key was written; a failure here is only
    // logged.
    auto removing = _store.remove(settings::token, keyringPatience);
    const StoreQueue::Answer removed = co_await std::move(removing);
    if (!removed.answered || removed.error)
        AppLog::log(QStringLiteral("inicio: no se pudo borrar la sesión de su clave antigua del "
                                   "llavero: %1")
                        .arg(removed.error.value_or(QStringLiteral("no respondió"))));
}

QCoro::Task<> AppState::login(QString email, QString password) {
    // The client starts without a token; login is what provides one.
    auto client = std::make_shared<ApiClient>(serverUrl);
    const UserRecord signedInUser = co_await client->login(deviceName(), email, password);

    // The server address is saved before the token check, so it stays saved even if that check
    // throws.
    co_await _preferences.set(settings::serverUrl, serverUrl);
    // If this throws, token, user and api keep their earlier values.
    if (!client->token())
        throw Error(QStringLiteral("El servidor no devolvió un token de sesión"));
    token = client->token();
    user = signedInUser;
    api = client;
    _legacyToken = LegacyToken::none;
    // This serialized record is what _restoreSignIn parses at the next start.
    co_await _preferences.set(settings::user,
                              QString::fromUtf8(json::serialize(signedInUser.record)));
    co_await _preferences.set(settings::deviceUuid, deviceUuid);
    Q_EMIT changed();
    // The credential store may keep us waiting (a keyring asking to be unlocked): the
    // sign-in is complete without it.
    startDetached(_keepToken(tokenKey(account()), *token),
                  QStringLiteral("iniciar sesión: guardar la sesión"));
}

QCoro::Task<> AppState::_keepToken(QString key, QString value) {
    // The QPointer lets the task end quietly if AppState is destroyed while the store is being
    // written.
    QPointer<AppState> self(this);
    auto storing = _store.write(key, value, keyringPatience);
    const StoreQueue::Answer answer = co_await std::move(storing);
    if (!self)
        co_return;
    if (!answer.answered)
        AppLog::log(QStringLiteral("iniciar sesión: el llavero no respondió en %1 s; la sesión "
                                   "se guardará si llega a responder")
                        .arg(seconds(keyringPatience)));
    else if (answer.error)
        AppLog::log(
            QStringLiteral("iniciar sesión: no se pudo guardar la sesión: %1").arg(*answer.error));
    // The notice is raised on no answer, on an error, or when the store does not persist.
    if (!answer.answered || answer.error || !_secure.persistent())
        _tellSessionNotKept();
}

void AppState::_tellSessionNotKept() {
    if (_toldSessionNotKept)
        return;
    _toldSessionNotKept = true;
    _addNotice(kSessionNotKept);
}

QCoro::Task<> AppState::expireSession() {
    // When nobody is signed in, this does nothing.
    if (!signedIn())
        co_return;
    // Set before logout, so it is left for takeLoginError, unless a failure to remove the token in
    // logout replaces it.
    _loginError = SessionExpired().text();
    auto leaving = logout();
    co_await std::move(leaving);
}

QCoro::Task<> AppState::logout() {
    QPointer<AppState> self(this);
    if (onSignOut) {
        // A copy of the hook is called, so it stays alive across the await even if onSignOut is
        // reassigned.
        const auto endSession = onSignOut;
        try {
            co_await endSession();
        } catch (const std::exception& e) {
            // The sign-out goes on: the session of the user who leaves ends here either way.
            AppLog::log(QStringLiteral("cerrar sesión: %1").arg(errorText(e)));
        }
        // After each await, the task stops if AppState has been destroyed.
        if (!self)
            co_return;
    }
    // The key is taken before `user` is reset, because account() reads the user's id.
    const QString key = tokenKey(account());
    // Reads the legacy place and clears it in one step.
    const LegacyToken legacy = std::exchange(_legacyToken, LegacyToken::none);
    token.reset();
    user.reset();
    api.reset();
    std::optional<QString> failure;
    auto removing = _store.remove(key, keyringPatience);
    const StoreQueue::Answer removed = co_await std::move(removing);
    if (!self)
        co_return;
    if (!removed.answered)
        failure = QStringLiteral("El llavero del sistema no respondió: la sesión guardada se "
                                 "borrará en cuanto responda.");
    else
        failure = removed.error;
    if (legacy == LegacyToken::store) {
        auto removingOld = _store.remove(settings::token, keyringPatience);
        const StoreQueue::Answer old = co_await std::move(removingOld);
        if (!self)
            co_return;
        if (old.error)
            AppLog::log(QStringLiteral("cerrar sesión: %1").arg(*old.error));
    }
    // An earlier login error is replaced only when there is a failure.
    if (failure)
        _loginError = failure;
    if (legacy == LegacyToken::preferences)
        co_await _preferences.remove(settings::token);
    co_await _preferences.remove(settings::user);
    if (!self)
        co_return;
    Q_EMIT changed();
}

QStringList AppState::takeNotices() {
    // Returns the notices and empties the list, so a second call gives none.
    return std::exchange(_notices, {});
}

std::optional<QString> AppState::takeLoginError() {
    return std::exchange(_loginError, std::nullopt);
}

// Clears the sign-in in memory only; nothing stored is removed.
void AppState::startupFailed(QString error) {
    token.reset();
    user.reset();
    api.reset();
    _loginError = std::move(error);
    Q_EMIT changed();
}

void AppState::_addNotice(QString text) {
    _notices.append(std::move(text));
    Q_EMIT noticesChanged();
}

QCoro::Task<> AppState::setServerUrl(QString text) {
    const QString url = normaliseServerUrl(text);
    serverUrl = url;
    co_await _preferences.set(settings::serverUrl, url);
    Q_EMIT changed();
}

QCoro::Task<> AppState::setKeepSyncingOnClose(bool on) {
    // changed() is emitted before saving here, whereas setServerUrl and setRootFolder save first.
    keepSyncingOnClose = on;
    Q_EMIT changed();
    co_await _preferences.set(settings::keepSyncingOnClose,
                              on ? QStringLiteral("true") : QStringLiteral("false"));
}

QCoro::Task<> AppState::setIgnore(bool defaults, QStringList patterns, bool report) {
    ignoreDefaults = defaults;
    ignorePatterns = patterns;
    reportIgnored = report;
    Q_EMIT changed();
    const auto flag = [](bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); };
    co_await _preferences.set(settings::ignoreDefaults, flag(defaults));
    co_await _preferences.set(settings::ignorePatterns, patterns.join(u'\n'));
    co_await _preferences.set(settings::reportIgnored, flag(report));
}

QCoro::Task<> AppState::setBandwidthLimits(qint64 uploadKBps, qint64 downloadKBps) {
    // Out-of-range values are clamped: -5 becomes 0 and anything above maxBandwidthLimitKBps
    // becomes the maximum. storedLimit, by contrast, reads an over-limit stored value as 0.
    uploadLimitKBps = std::clamp<qint64>(uploadKBps, 0, maxBandwidthLimitKBps);
    downloadLimitKBps = std::clamp<qint64>(downloadKBps, 0, maxBandwidthLimitKBps);
    Q_EMIT changed();
    co_await _preferences.set(settings::uploadLimit, QString::number(uploadLimitKBps));
    co_await _preferences.set(settings::downloadLimit, QString::number(downloadLimitKBps));
}

QCoro::Task<> AppState::setRootFolder(QString path) {
    rootFolder = path;
    co_await _preferences.set(settings::rootFolder, path);
    Q_EMIT changed();
}

Account AppState::account() const {
    // With nobody signed in, the account's id is 0.
    return Account{serverUrl, userId().value_or(0)};
}

std::optional<qint64> AppState::userId() const {
    return user ? user->id : std::nullopt;
}

std::optional<QString> AppState::userName() const {
    return user ? user->name : std::nullopt;
}

std::optional<QString> AppState::companyName() const {
    return user ? user->companyName : std::nullopt;
}

QString AppState::_generateUuid() {
    quint8 bytes[16];
    // Four 32-bit words fill all 16 bytes.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes), 4);
    // These set the version 4 and variant bits of a random UUID: the high nibble of byte 6 becomes
    // 4, and the top two bits of byte 8 become 10.
    bytes[6] = quint8((bytes[6] & 0x0F) | 0x40);
    bytes[8] = quint8((bytes[8] & 0x3F) | 0x80);
    const QString hex =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), 16).toHex());
    // The 32 hex digits are split into groups of 8, 4, 4, 4 and 12.
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

} // namespace ondrel
