#pragma once

#include "api/api_client.h"
#include "options.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace ondrel::cli {

// What the desktop program keeps in its preferences store about its sign-in.
struct DesktopSignIn {
    std::optional<QString> serverUrl;
    std::optional<QString> email; // of the stored user record
    std::optional<qint64> userId;
    std::optional<QString> deviceUuid;
    // Why the stored user record could not be read, when it could not.
    QString problem;
};
DesktopSignIn readDesktopSignIn();
// Stores this installation's device identity where the desktop program keeps it.
void storeDeviceUuid(const QString& uuid);

// Why a sign-in gave no client.
enum class SignInFailure {
    none,
    usage,       // no password to be had, or a password file that is not used
    refused,     // the server answered, and not with a sign-in
    unreachable, // the server could not be reached, or its gateway had no server behind it
};

// A signed-in client, or the Spanish reason why there is none.
struct SignInResult {
    std::shared_ptr<ApiClient> api;
    qint64 userId = 0;
    QString error;
    bool fromDesktop = false;
    SignInFailure failure = SignInFailure::none;
    // The password this attempt used: a later attempt of the same run takes it again instead
    // of asking (standard input and the terminal give it only once).
    std::optional<QString> password;
};

// Signs in with the first password source there is (`password` from an earlier attempt,
// --password-file, ONDREL_PASSWORD, the desktop program's stored sign-in for the same server
// and user, the terminal). Never stores a token; never prints the password or a token.
QCoro::Task<SignInResult> signIn(Options options, QString serverUrl, QString deviceName,
                                 DesktopSignIn desktop, std::optional<QString> password);

// Gives back the token a password sign-in of this run made, so that runs from a scheduler
// leave no valid token behind. The run's outcome is known already: a failure is only told
// (the reason), never made the run's.
QCoro::Task<std::optional<QString>> signOut(std::shared_ptr<ApiClient> api);

// Reads one line from the terminal with echo off; absent when standard input is not one.
std::optional<QString> promptPassword(const QString& prompt);

} // namespace ondrel::cli
