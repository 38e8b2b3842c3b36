#include "app_state.h"

#include "api/errors.h"
#include "logger.h"
#include "platform/defaults.h"

#include <QPointer>
#include <QRandomGenerator>
#include <QSysInfo>

#include <utility>

namespace ondrel {

namespace bj = json::bj;

AppState::AppState(HostServices& host, SecureStore& secureStore, QObject* parent)
    : QObject(parent), serverUrl(QString::fromLatin1(defaults::serverUrl)),
      deviceName([] { return QSysInfo::machineHostName(); }), _preferences(host),
      _secure(secureStore) {}

QCoro::Task<> AppState::init() {
    co_await _preferences.ensureLoaded();
    if (const auto stored = _preferences.value(settings::serverUrl))
        serverUrl = *stored;

    token = co_await _secure.read(settings::token);
    if (!token) {
        // Earlier installations kept the token with the preferences: move it.
        if (const auto legacy = _preferences.value(settings::token)) {
            token = legacy;
            co_await _secure.write(settings::token, *legacy);
            // Only a copy the credential store really kept replaces the old one.
            if (_secure.persistent())
                co_await _preferences.remove(settings::token);
        }
    }
    rootFolder = _preferences.value(settings::rootFolder);
    keepSyncingOnClose = _preferences.value(settings::keepSyncingOnClose) == QStringLiteral("true");
    const auto storedDevice = _preferences.value(settings::deviceUuid);
    deviceUuid = storedDevice ? *storedDevice : _generateUuid();

    if (token) {
        if (const auto text = _preferences.value(settings::user)) {
            // A stored user that is not a JSON object counts as absent.
            try {
                const auto parsed = json::parse(text->toUtf8());
                if (parsed.is_object())
                    user = UserRecord::parse(parsed, QStringLiteral("\"user\""));
            } catch (const std::exception& e) {
                AppLog::log(QStringLiteral("inicio: el usuario guardado no se puede leer (%1); se "
                                           "sigue sin él")
                                .arg(errorText(e)));
            }
        }
        api = std::make_shared<ApiClient>(serverUrl, token);
        try {
            const UserRecord me = co_await api->me();
            if (me.realtime)
                api->setRealtime(me.realtime);
        } catch (const std::exception& e) {
            // The stored sign-in stays as it is; the realtime settings stay absent.
            AppLog::log(QStringLiteral("inicio: no se pudo preguntar al servidor por la sesión "
                                       "guardada: %1")
                            .arg(errorText(e)));
        }
    }
    Q_EMIT changed();
}

QCoro::Task<> AppState::login(QString email, QString password) {
    auto client = std::make_shared<ApiClient>(serverUrl);
    const UserRecord signedInUser = co_await client->login(deviceName(), email, password);

    co_await _preferences.set(settings::serverUrl, serverUrl);
    if (!client->token())
        throw Error(QStringLiteral("El servidor no devolvió un token de sesión"));
    token = client->token();
    user = signedInUser;
    api = client;
    co_await _secure.write(settings::token, *token);
    const bool kept = _secure.persistent();
    co_await _preferences.set(settings::user,
                              QString::fromUtf8(json::serialize(signedInUser.record)));
    co_await _preferences.set(settings::deviceUuid, deviceUuid);
    Q_EMIT changed();
    if (!kept && !_toldSessionNotKept) {
        _toldSessionNotKept = true;
        _addNotice(QStringLiteral("No se pudo usar el llavero del sistema: la sesión durará solo "
                                  "hasta que cierres el programa"));
    }
}

QCoro::Task<> AppState::expireSession() {
    if (!signedIn())
        co_return;
    _loginError = SessionExpired().text();
    auto leaving = logout();
    co_await std::move(leaving);
}

QCoro::Task<> AppState::logout() {
    QPointer<AppState> self(this);
    if (onSignOut) {
        const auto endSession = onSignOut;
        try {
            co_await endSession();
        } catch (const std::exception& e) {
            // The sign-out goes on: the session of the user who leaves ends here either way.
            AppLog::log(QStringLiteral("cerrar sesión: %1").arg(errorText(e)));
        }
        if (!self)
            co_return;
    }
    token.reset();
    user.reset();
    api.reset();
    std::optional<QString> failure;
    try {
        co_await _secure.remove(settings::token);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (failure)
        _loginError = failure;
    co_await _preferences.remove(settings::user);
    if (!self)
        co_return;
    Q_EMIT changed();
}

QStringList AppState::takeNotices() {
    return std::exchange(_notices, {});
}

std::optional<QString> AppState::takeLoginError() {
    return std::exchange(_loginError, std::nullopt);
}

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
    keepSyncingOnClose = on;
    Q_EMIT changed();
    co_await _preferences.set(settings::keepSyncingOnClose,
                              on ? QStringLiteral("true") : QStringLiteral("false"));
}

QCoro::Task<> AppState::setRootFolder(QString path) {
    rootFolder = path;
    co_await _preferences.set(settings::rootFolder, path);
    Q_EMIT changed();
}

Account AppState::account() const {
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
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes), 4);
    bytes[6] = quint8((bytes[6] & 0x0F) | 0x40);
    bytes[8] = quint8((bytes[8] & 0x3F) | 0x80);
    const QString hex =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), 16).toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) +
           QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

} // namespace ondrel
