#pragma once

// What the desktop program and ondrel-cloud-sync must agree on to share a sign-in and the
// manifests of a folder: the server address rule, the account a manifest belongs to, and
// the keys and place of the stored settings. Written once, here.

#include <QString>

namespace ondrel {

// The keys of the preferences store (and, for the token, of the credential store).
namespace settings {
inline const QString serverUrl = QStringLiteral("server_url");
inline const QString token = QStringLiteral("token");
inline const QString user = QStringLiteral("user");
inline const QString deviceUuid = QStringLiteral("device_uuid");
inline const QString rootFolder = QStringLiteral("root_folder");
inline const QString keepSyncingOnClose = QStringLiteral("keep_syncing_on_close");
// What the sync keeps off the server: the user's patterns (one per line), whether the default
// list applies ("false": not), whether the activity list names what they keep out ("true").
inline const QString ignorePatterns = QStringLiteral("ignore_patterns");
inline const QString ignoreDefaults = QStringLiteral("ignore_defaults");
inline const QString reportIgnored = QStringLiteral("report_ignored");
// The sync's bandwidth limits in kB/s (1 kB = 1000 bytes), uploads and downloads; absent, 0 or
// not a number: no limit.
inline const QString uploadLimit = QStringLiteral("upload_limit_kbps");
inline const QString downloadLimit = QStringLiteral("download_limit_kbps");
// The names the preferences store and the per-application support directory are found by.
inline const QString organization = QStringLiteral("Ondrel");
inline const QString application = QStringLiteral("Ondrel Cloud");
} // namespace settings

// The highest bandwidth limit that can be set, in kB/s (10 GB/s); a stored value above it is
// taken for none.
constexpr qint64 maxBandwidthLimitKBps = 10000000;

// A server address as typed, normalised: without surrounding white space and without any
// trailing "/".
QString normaliseServerUrl(QString text);

// One user of one server: what a folder's manifest, hash cache and lock belong to.
struct Account {
    QString serverUrl; // normalised
    qint64 userId = 0;

    // "{server address}#{user id}".
    QString key() const;
    // The manifest file of `rootFolder` for this account, in the per-application support
    // directory (or `supportDir`).
    QString manifestPath(const QString& rootFolder, const QString& supportDir = {}) const;
};

// The manifest file of a root folder: one per folder (and per account, when `accountKey` is
// not empty), so that changing folders or accounts never reads one's records for another.
QString manifestPathFor(const QString& rootFolder, const QString& accountKey,
                        const QString& supportDir = {});

} // namespace ondrel
