#pragma once

#include "api/api_client.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "session/account.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ondrel {

// The sign-in state of the program: server address, bearer token, the signed-in user,
// the sync folder, the device identity and the client used while signed in. Persists
// them and emits changed() after every change.
//
// The token of each account is kept in the credential store under the account's own key
// (tokenKey), so that two people with homes of their own but one desktop keyring never
// take each other's sign-in. A start restores only the token of the account the
// preferences name, and only once the server has said that the token is that account's.
class AppState : public QObject {
    Q_OBJECT
public:
    AppState(HostServices& host, SecureStore& secureStore, QObject* parent = nullptr);

    // Reads the preferences and restores the stored sign-in of the account they name: its
    // token, checked with the server ("/auth/me"). A token the server refuses, or one of
    // another user, signs out and says why on the login screen; a server out of reach
    // keeps the stored sign-in as it is.
    QCoro::Task<> init();
    // Complete once the server has accepted the password: the token is stored in the
    // credential store when the store answers, which may be later (or never: then the
    // session lasts for this run, and a notice says so).
    QCoro::Task<> login(QString email, QString password);
    // Removes the token of the account signed in, and only that one.
    QCoro::Task<> logout();
    QCoro::Task<> setServerUrl(QString text);
    QCoro::Task<> setRootFolder(QString path);
    QCoro::Task<> setKeepSyncingOnClose(bool on);
    QCoro::Task<> setIgnore(bool defaults, QStringList patterns, bool report);
    QCoro::Task<> setBandwidthLimits(qint64 uploadKBps, qint64 downloadKBps);

    QString serverUrl;
    std::optional<QString> token;
    std::optional<UserRecord> user;
    std::optional<QString> rootFolder;
    // Closing the window leaves the program running in the tray (off unless chosen).
    bool keepSyncingOnClose = false;
    // What the sync keeps off the server besides its fixed rules (see IgnoreRules).
    bool ignoreDefaults = true;
    QStringList ignorePatterns;
    bool reportIgnored = false;
    // The sync's bandwidth limits in kB/s (1 kB = 1000 bytes); 0: no limit (the default).
    qint64 uploadLimitKBps = 0;
    qint64 downloadLimitKBps = 0;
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

    // How long the credential store is waited for before the program goes on without it
    // (a keyring waiting for its unlock prompt), and how long the server may stay silent
    // when asked at start whose the stored token is.
    std::chrono::milliseconds keyringPatience{20000};
    std::chrono::milliseconds startCheckPatience{20000};

    // The key of an account's token in the credential store: the account's key,
    // "{server address}#{user id}".
    static QString tokenKey(const Account& account);

    // A random version-4 UUID from a cryptographically secure source.
    static QString _generateUuid();
    // The computer's host name as the operating system reports it.
    std::function<QString()> deviceName;

Q_SIGNALS:
    void changed();
    void noticesChanged();

private:
    // Where the token of this session was found when it is still in a place of earlier
    // versions (not yet proven to be this account's): a sign-out removes it there too.
    enum class LegacyToken { none, store, preferences };

    QCoro::Task<> _restoreSignIn();
    // The stored token is of no use for the account the preferences name: nobody is signed
    // in, and the login screen says why.
    QCoro::Task<> _dropStoredSignIn(QString why, QString key, LegacyToken source, bool refused);
    // Moves a token proven to be this account's from where an earlier version kept it.
    QCoro::Task<> _migrate(QString key, LegacyToken source);
    QCoro::Task<> _keepToken(QString key, QString value);
    void _tellSessionNotKept();
    void _addNotice(QString text);

    QStringList _notices;
    std::optional<QString> _loginError;
    bool _toldSessionNotKept = false;
    LegacyToken _legacyToken = LegacyToken::none;
    Preferences _preferences;
    SecureStore& _secure;
    StoreQueue _store{_secure};
};

// The warning for a sign-in about to travel unencrypted (travelsUnencrypted): shown by the
// login screen and printed by ondrel-cloud-sync.
QString unencryptedSignInWarning();

} // namespace ondrel
