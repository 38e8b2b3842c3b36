#pragma once

#include <QSslConfiguration>
#include <QString>

namespace ondrel::tls {

// What connections to the server trust: the system's certificate store and, besides it, the
// certificates of one file that the user names (the company's own authority, or a server's
// own certificate). The peer is always verified, its host name included. Every connection to
// the server takes its TLS settings from clientConfiguration(): ApiClient's requests, the
// realtime WebSocket and the chunk sender, so all three trust the same.

// Trusts the certificates of `path` (PEM, or one DER certificate) from now on, in place of
// those of a file named before. Throws Error with the reason when the file cannot be read or
// holds no certificate. Meant for start-up, before the first connection.
void trustCertificateFile(const QString& path);
// The system's store alone again.
void resetTrust();
// The settings of a new connection to the server.
QSslConfiguration clientConfiguration();

} // namespace ondrel::tls
