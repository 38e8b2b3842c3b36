#pragma once

#include "api/api_client.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "session/account.h"

#include <QObject>
#include <QString>
#include <QStringList>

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
    QCoro::Task<> setKeepSyncingOnClose(bool on);

    QString serverUrl;
    std::optional<QString> token;
    std::optional<UserRecord> user;
    std::optional<QString> rootFolder;
    // Closing the window leaves the program running in the tray (off unless chosen).
    bool keepSyncingOnClose = false;
    QString deviceUuid;
    std::shared_ptr<ApiClient> api;

    // The account signed in (user 0 when the record has no id): what its manifests belong to.
    Account account() const;
    std::optional<qint64> userId() const;
    std::optional<QString> userName() const;
    std::optional<QString> companyName() const;

    bool signedIn() const { return token.has_value(); }

    // Runs first at sign-out, while the signed-in client is still there: the session's
    // other state (locks, realtime connection) ends here. Its failure does not stop the
    // sign-out.
    std::function<QCoro::Task<>()> onSignOut;

    // Messages for the user that are not errors of an operation on screen, shown once as
    // transient messages: returns the pending ones and clears them.
    QStringList takeNotices();
    // An error to show in the login screen's box when it next appears (a failed start-up,
    // a sign-out that could not delete the stored session); returns it and clears it.
    std::optional<QString> takeLoginError();
    // The server no longer takes the sign-in: signs out, and the login screen says why.
    QCoro::Task<> expireSession();
    // Start-up could not restore the sign-in: the program goes on signed out, and the
    // login screen shows why.
    void startupFailed(QString error);

    // A random version-4 UUID from a cryptographically secure source.
    static QString _generateUuid();
    // The computer's host name as the operating system reports it.
    std::function<QString()> deviceName;

Q_SIGNALS:
    void changed();
    void noticesChanged();

private:
    void _addNotice(QString text);

    QStringList _notices;
    std::optional<QString> _loginError;
    bool _toldSessionNotKept = false;
    Preferences _preferences;
    SecureStore& _secure;
};

} // namespace ondrel
