#pragma once

#include "api/api_client.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace ondrel {

// The sign-in state of the program: server address, bearer token, the signed-in user,
// the sync folder, the device identity and the client used while signed in. Persists
// them and emits changed() after every change.
class AppState : public QObject {
    Q_OBJECT
public:
    AppState(HostServices& host, SecureStore& secureStore, QObject* parent = nullptr);

    QCoro::Task<> init();
    QCoro::Task<> login(QString email, QString password);
    QCoro::Task<> logout();
    QCoro::Task<> setServerUrl(QString text);
    QCoro::Task<> setRootFolder(QString path);

    QString serverUrl;
    std::optional<QString> token;
    std::optional<ApiClient::Object> user;
    std::optional<QString> rootFolder;
    QString deviceUuid;
    std::shared_ptr<ApiClient> api;

    std::optional<qint64> userId() const;
    std::optional<QString> userName() const;
    std::optional<QString> companyName() const;

    bool signedIn() const { return token.has_value(); }

    // A random version-4 UUID from a cryptographically secure source.
    static QString _generateUuid();
    // The computer's host name as the operating system reports it.
    std::function<QString()> deviceName;

Q_SIGNALS:
    void changed();

private:
    Preferences _preferences;
    SecureStore& _secure;
};

} // namespace ondrel
