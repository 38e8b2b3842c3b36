// The server's TLS identity: a certificate and its private key, given as files or made
// once into the data folder (self-signed, for localhost and 127.0.0.1).
#pragma once

#include <QSslConfiguration>
#include <QString>

#include <optional>

namespace ondrel::devserver {

struct TlsFiles {
    QString certificate; // PEM
    QString key;         // PEM, unencrypted
};

// The files of the certificate kept in `dataDir`: made there at the first call (the key
// readable by its owner only), the same ones at every later call. Nothing when they could
// not be made; `error` says why.
std::optional<TlsFiles> selfSignedIdentity(const QString& dataDir, QString* error);

// A server configuration with the certificate and key of `files`; nothing (and `error`)
// when a file cannot be read or the key does not belong to the certificate.
std::optional<QSslConfiguration> serverTlsConfiguration(const TlsFiles& files, QString* error);

} // namespace ondrel::devserver
