/*
 * Talks to the server's JSON API under "/api/v1", either over Qt networking or through a
 * ChunkSender when direct mode is on. Each call builds a URL with a form-encoded query, adds
 * headers and sends through _send. The reply is then awaited in _await, which applies an
 * inactivity limit, a size-scaled deadline and a reply-size ceiling; bodies streamed into a sink
 * are also paced by the download bandwidth limit. _decode unwraps finished replies, turning error
 * statuses into ApiException and returning the envelope's "data". login stores the bearer token
 * and realtime settings that later requests and realtimeSettings use.
 */
#include "api/api_client.h"

#include "api/bandwidth.h"
#include "api/chunk_sender.h"
#include "api/errors.h"
#include "api/tls_trust.h"
#include "logger.h"

#include <QCoro/QCoroNetworkReply>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace ondrel {

namespace bj = json::bj;

namespace {

// A qint64 becomes decimal digits (42 gives "42"); otherwise the held QString is returned
// unchanged.
QString plainText(const ApiClient::QueryValue& v) {
    if (const auto* i = std::get_if<qint64>(&v))
        return QString::number(*i);
    return std::get<QString>(v);
}

// Qt reports HTTP error statuses as QNetworkReply errors too; those are answers, not
// failures of the network.
bool isStatusError(QNetworkReply::NetworkError e) {
    // NoError counts too, so a 2xx reply passes the check in _await. Any error not listed here is
    // treated as the network failing and reported through networkErrorText.
    switch (e) {
    case QNetworkReply::NoError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

} // namespace

// application/x-www-form-urlencoded, as a browser encodes a form: UTF-8, letters, digits
// and "*-._~" kept, a space as '+', everything else percent-encoded. ('~' is kept because
// QUrl would decode "%7E" back to it anyway: what we build is what goes on the wire.)
QByteArray formEncode(const QString& text) {
    // Works on the UTF-8 bytes, so a non-ASCII letter becomes several escapes: "a b/é" encodes to
    // "a+b%2F%C3%A9".
    QByteArray out;
    const QByteArray utf8 = text.toUtf8();
    out.reserve(utf8.size());
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : utf8) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
            u == '*' || u == '-' || u == '.' || u == '_' || u == '~') {
            out.append(c);
        } else if (u == ' ') {
            out.append('+');
        } else {
            // Every other byte becomes '%' and two upper-case hex digits, high nibble first: '/'
            // (0x2F) gives "%2F".
            out.append('%');
            out.append(hex[u >> 4]);
            out.append(hex[u & 0xF]);
        }
    }
    return out;
}

QString networkErrorText(QNetworkReply::NetworkError error, const QList<QSslError>& sslErrors) {
    using E = QNetworkReply::NetworkError;
    // Maps Qt's connection errors to user-facing texts; any error not listed falls back to the
    // generic cannot-connect sentence.
    switch (error) {
    case E::ConnectionRefusedError:
        return QStringLiteral("El servidor rechazó la conexión");
    case E::RemoteHostClosedError:
        return QStringLiteral("El servidor cerró la conexión antes de responder");
    case E::HostNotFoundError:
        return QStringLiteral("No se encontró el servidor: revisa la dirección");
    case E::TimeoutError:
        return QStringLiteral("El servidor no respondió a tiempo");
    case E::OperationCanceledError:
        return QStringLiteral("Se canceló la conexión con el servidor");
    case E::SslHandshakeFailedError: {
        QStringList problems;
        // Several certificate errors can map to the same sentence, and the contains check keeps
        // each sentence once. A self-signed certificate issued for another host therefore yields
        // two problems joined by "; ".
        for (const QSslError& e : sslErrors) {
            QString problem;
            switch (e.error()) {
            case QSslError::SelfSignedCertificate:
            case QSslError::SelfSignedCertificateInChain:
                problem = QStringLiteral("el certificado es autofirmado y no es de confianza");
                break;
            case QSslError::UnableToGetIssuerCertificate:
            case QSslError::UnableToGetLocalIssuerCertificate:
            case QSslError::UnableToVerifyFirstCertificate:
            case QSslError::CertificateUntrusted:
            case QSslError::InvalidCaCertificate:
                problem = QStringLiteral("el certificado no es de confianza: lo emitió una "
                                         "autoridad que este equipo no conoce");
                break;
            case QSslError::CertificateExpired:
                problem = QStringLiteral("el certificado caducó");
                break;
            case QSslError::CertificateNotYetValid:
                problem = QStringLiteral("el certificado todavía no es válido (revisa la fecha "
                                         "de este equipo)");
                break;
            case QSslError::HostNameMismatch:
                problem = QStringLiteral("el certificado es de otro nombre de servidor");
                break;
            case QSslError::CertificateRevoked:
            case QSslError::CertificateBlacklisted:
                problem = QStringLiteral("el certificado fue revocado");
                break;
            case QSslError::NoPeerCertificate:
                problem = QStringLiteral("el servidor no presentó ningún certificado");
                break;
            case QSslError::NoSslSupport:
                problem = QStringLiteral("este equipo no puede usar conexiones cifradas");
                break;
            default:
                problem = QStringLiteral("el certificado no es válido");
            }
            if (!problems.contains(problem))
                problems.append(problem);
        }
        const QString failed =
            QStringLiteral("No se pudo establecer una conexión segura (TLS) con el servidor");
        // With no recorded certificate errors, only the general TLS sentence is returned.
        if (problems.isEmpty())
            return failed;
        return failed + QStringLiteral(": ") + problems.join(QStringLiteral("; "));
    }
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
        return QStringLiteral("La red no está disponible en este momento");
    case E::TooManyRedirectsError:
        return QStringLiteral("El servidor redirigió demasiadas veces");
    case E::InsecureRedirectError:
        return QStringLiteral("El servidor redirigió a una dirección sin cifrar");
    case E::ProxyConnectionRefusedError:
        return QStringLiteral("El proxy rechazó la conexión");
    case E::ProxyConnectionClosedError:
        return QStringLiteral("El proxy cerró la conexión antes de responder");
    case E::ProxyNotFoundError:
        return QStringLiteral("No se encontró el proxy");
    case E::ProxyTimeoutError:
        return QStringLiteral("El proxy no respondió a tiempo");
    case E::ProxyAuthenticationRequiredError:
        return QStringLiteral("El proxy pide usuario y contraseña");
    case E::ProtocolUnknownError:
        return QStringLiteral("La dirección del servidor no es válida: debe empezar por http:// o "
                              "https://");
    case E::ProtocolFailure:
        return QStringLiteral("El servidor respondió algo que no es HTTP");
    default:
        return QStringLiteral("No se pudo conectar con el servidor");
    }
}

// "El servidor no respondió en 120 segundos"; a sub-second wait (tests) reads as 1 second.
QString silenceText(std::chrono::milliseconds wait) {
    // Rounds up to whole seconds with a floor of 1: 120000 ms gives 120, 1500 ms gives 2, and 200
    // ms gives 1, which selects the singular sentence.
    const auto seconds = std::max<qint64>(1, (wait.count() + 999) / 1000);
    return seconds == 1 ? QStringLiteral("El servidor no respondió en 1 segundo")
                        : QStringLiteral("El servidor no respondió en %1 segundos").arg(seconds);
}

namespace {

// Every request it makes trusts what tls::clientConfiguration() trusts.
class ServerAccess : public QNetworkAccessManager {
protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* body) override {
        // Copies the request and sets the TLS configuration on the copy, so every request sent
        // through this manager uses it, whoever built the request.
        QNetworkRequest trusting(request);
        trusting.setSslConfiguration(tls::clientConfiguration());
        return QNetworkAccessManager::createRequest(op, trusting, body);
    }
};

} // namespace

ApiClient::ApiClient(QString baseUrl, std::optional<QString> token)
    : _baseUrl(std::move(baseUrl)), _token(std::move(token)),
      _nam(std::make_unique<ServerAccess>()) {
    // Redirects are not followed: a 3xx reply is returned as it is. _await does not count it as a
    // success, so its page is never streamed into a sink.
    _nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

ApiClient::~ApiClient() = default;

void ApiClient::setDirect(bool on) {
    // The sender lives inside this client and must not keep it alive: an owner-less pointer.
    _direct = on && ChunkSender::serves(_baseUrl)
                  ? std::make_unique<ChunkSender>(
                        std::shared_ptr<ApiClient>(std::shared_ptr<ApiClient>(), this))
                  : nullptr;
}

// -1 means no direct sender is set.
int ApiClient::directConnections() const {
    return _direct ? _direct->connectionsOpened() : -1;
}

QUrl ApiClient::_uri(const QString& path, const Query& query) const {
    // The path is joined directly, so "/auth/me" becomes the base URL plus "/api/v1/auth/me".
    // Query pairs are joined with '&' in the order the Query container iterates, each key and
    // value form-encoded. For example, "q" with "a b" and "page" with 2 give "q=a+b&page=2".
    QUrl url(_baseUrl + QStringLiteral("/api/v1") + path);
    if (!query.empty()) {
        QByteArray encoded;
        for (const auto& [key, value] : query) {
            if (!encoded.isEmpty())
                encoded.append('&');
            encoded.append(formEncode(key));
            encoded.append('=');
            encoded.append(formEncode(plainText(value)));
        }
        url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    }
    return url;
}

QString ApiClient::pathSegment(const QString& value) {
    // Percent-encodes one path segment with QUrl's defaults, so a '/' inside the value is escaped:
    // "a/b" becomes "a%2Fb".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

bool travelsUnencrypted(const QString& address) {
    const QUrl url(address);
    if (url.scheme().compare(QStringLiteral("http"), Qt::CaseInsensitive) != 0)
        return false;
    const QString host = url.host();
    if (host.isEmpty() || host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0)
        return false;
    return !QHostAddress(host).isLoopback();
}

QNetworkRequest ApiClient::_headers(const QUrl& url) const {
    QNetworkRequest request(url);
    request.setRawHeader("Accept", "application/json");
    // Without a token the request carries no Authorization header.
    if (_token)
        request.setRawHeader("Authorization", "Bearer " + _token->toUtf8());
    return request;
}

QNetworkRequest ApiClient::_jsonRequest(const QUrl& url) const {
    QNetworkRequest request = _headers(url);
    request.setRawHeader("Content-Type", "application/json");
    return request;
}

ApiClient::Value ApiClient::_decode(int status, const QByteArray& body) {
    Value parsed = json::parse(body);
    // The body must be a JSON object even for an error status; anything else becomes a
    // FormatError.
    if (!parsed.is_object())
        throw FormatError(
            QStringLiteral("Respuesta inesperada del servidor: no es un objeto JSON"));
    auto& object = parsed.get_object();
    // From status 400 up, the object's "message" becomes the ApiException text, or "Error" when it
    // is missing or null; the status goes with it.
    if (status >= 400) {
        const auto it = object.find("message");
        if (it == object.end() || it->value().is_null())
            throw ApiException(QStringLiteral("Error"), status);
        throw ApiException(json::textForm(it->value()), status);
    }
    const auto it = object.find("data");
    // A success without "data" yields a JSON null rather than an error.
    if (it == object.end())
        return nullptr;
    return std::move(it->value());
}

QCoro::Task<ApiClient::Reply>
ApiClient::_send(QByteArray verb, QNetworkRequest request, QByteArray body,
                 std::optional<std::chrono::milliseconds> inactivity) {
    // In direct mode the ChunkSender carries the whole exchange without a sink, and the Qt path
    // below is skipped.
    if (_direct) {
        auto exchanging = _direct->exchange(verb, request, body, nullptr, inactivity);
        co_return co_await std::move(exchanging);
    }
    const qint64 bytes = body.size();
    // A call without a body uses the bodiless overload unless the verb is POST or PATCH. Those two
    // always go through the body overload, even when the body is empty.
    QNetworkReply* reply = body.isEmpty() && verb != "POST" && verb != "PATCH"
                               ? _nam->sendCustomRequest(request, verb)
                               : _nam->sendCustomRequest(request, verb, body);
    // The request's size feeds _await's initial deadline.
    auto awaiting = _await(reply, nullptr, inactivity, bytes);
    co_return co_await std::move(awaiting);
}

std::chrono::milliseconds ApiClient::deadlineFor(qint64 bytes) const {
    // A limit slower than the rate assumed here stretches the deadline by what it costs.
    std::chrono::milliseconds limited{0};
    // Takes the longer time that either bandwidth limit would need for the bytes. It then adds the
    // base and a term at deadlineBytesPerSecond, so a body of 5 × deadlineBytesPerSecond bytes
    // adds 5000 ms; negative sizes count as zero.
    for (const auto& bandwidth : {_uploadBandwidth, _downloadBandwidth})
        if (bandwidth)
            limited = std::max(limited, bandwidth->timeFor(bytes));
    return _deadlineBase + limited +
           std::chrono::milliseconds(std::max<qint64>(bytes, 0) * 1000 / deadlineBytesPerSecond);
}

QString ApiClient::messageOf(const QByteArray& body) {
    // Yields the envelope's "message" as text, or an empty string when the body is not a JSON
    // object, has no message, or the message is null.
    try {
        const Value parsed = json::parse(body);
        if (parsed.is_object()) {
            const auto it = parsed.get_object().find("message");
            if (it != parsed.get_object().end() && !it->value().is_null())
                return json::textForm(it->value());
        }
    } catch (const std::exception&) {
        // Not the envelope (an HTML error page, say): there is no message to give.
    }
    return {};
}

QCoro::Task<ApiClient::Reply> ApiClient::_await(QNetworkReply* rawReply, QIODevice* sink,
                                                std::optional<std::chrono::milliseconds> limit,
                                                qint64 requestBytes) {
    // A per-call limit replaces the client's inactivity timeout.
    const std::chrono::milliseconds silenceLimit = limit.value_or(_inactivityTimeout);
    // However the coroutine ends, a throw included, the reply is handed to deleteLater rather than
    // deleted at once.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        rawReply, [](QNetworkReply* r) { r->deleteLater(); });
    enum class Cut { No, Silence, Deadline, TooLarge };
    Cut cut = Cut::No;
    bool sinkFailed = false;
    qint64 streamed = 0;
    QByteArray errorBody; // of a sink's reply that is not a success: its message, capped
    // Records the reason before aborting, so the finished reply is reported by that reason rather
    // than as the network error the abort produces.
    const auto cutOff = [&](Cut why) {
        cut = why;
        rawReply->abort();
    };
    QTimer inactivity;
    inactivity.setSingleShot(true);
    inactivity.setInterval(silenceLimit);
    // The certificate's problems, for the text of a refused handshake.
    QList<QSslError> sslErrors;
    // Each connection here uses a local timer as its context object, so it is dropped when that
    // timer is destroyed with this coroutine frame. The recorded SSL errors feed networkErrorText.
    QObject::connect(rawReply, &QNetworkReply::sslErrors, &inactivity,
                     [&sslErrors](const QList<QSslError>& errors) { sslErrors = errors; });
    QObject::connect(&inactivity, &QTimer::timeout, rawReply, [&] { cutOff(Cut::Silence); });
    // Any progress or new headers restart the single-shot timer, so it fires only after
    // silenceLimit with no activity at all.
    auto activity = [&inactivity] { inactivity.start(); };
    QObject::connect(rawReply, &QNetworkReply::downloadProgress, &inactivity, activity);
    QObject::connect(rawReply, &QNetworkReply::uploadProgress, &inactivity, activity);
    QObject::connect(rawReply, &QNetworkReply::metaDataChanged, &inactivity, activity);
    // Silence is not the only way to hang: a server that sends a byte now and then must not
    // hold a pass for ever. The whole request has a deadline that grows with what it moves,
    // the request's body and, once the headers say it, the reply's.
    QElapsedTimer clock;
    clock.start();
    // Counts only the request body at first; the reply's length is added once the headers announce
    // it.
    std::chrono::milliseconds allowed = deadlineFor(requestBytes);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, rawReply, [&] { cutOff(Cut::Deadline); });
    // When the headers announce a Content-Length, the deadline is recomputed for request plus
    // reply and restarted with whatever time is left. With allowed at 30000 ms after 12000 ms
    // elapsed, it restarts at 18000 ms; a deadline already passed restarts at 0 and fires at once.
    QObject::connect(rawReply, &QNetworkReply::metaDataChanged, &deadline, [&] {
        const QVariant length = rawReply->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid())
            return;
        allowed = deadlineFor(requestBytes + length.toLongLong());
        deadline.start(std::max<qint64>(0, allowed.count() - clock.elapsed()));
    });
    // A reply read whole into memory has a ceiling; a file streamed into a sink has none.
    if (!sink) {
        QObject::connect(rawReply, &QNetworkReply::downloadProgress, &deadline,
                         [&](qint64 received, qint64 total) {
                             // Cuts at most once: it fires when either the bytes received so far
                             // or the announced total passes _maxReplyBytes.
                             if (cut == Cut::No &&
                                 (received > _maxReplyBytes || total > _maxReplyBytes))
                                 cutOff(Cut::TooLarge);
                         });
    }
    const auto success = [&] {
        // A missing status attribute reads as 0 and so counts as no success.
        const int status = rawReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return status >= 200 && status < 300;
    };
    // A body streamed into a sink comes in no faster than the download limit allows: what
    // arrived stays in the reply's (capped) buffer until the limit lets it through, and Qt
    // stops reading the socket meanwhile, so the server is held back too.
    Bandwidth* const bandwidth = sink ? _downloadBandwidth.get() : nullptr;
    QTimer later; // reads on once the limit allows
    later.setSingleShot(true);
    // A short write aborts the reply and stops further writes; the failure is reported after the
    // wait.
    const auto writeOut = [&](const QByteArray& chunk) {
        if (sinkFailed)
            return;
        if (sink->write(chunk) != chunk.size()) {
            sinkFailed = true;
            rawReply->abort();
            return;
        }
        streamed += chunk.size();
    };
    const auto pump = [&] {
        // For a non-2xx reply, only the first errorBodyCap bytes are kept and the rest is
        // discarded.
        if (!success()) {
            // Always read what arrived: with a capped read buffer, a body left unread
            // would stall the reply until the inactivity limit.
            const QByteArray chunk = rawReply->readAll();
            if (errorBody.size() < errorBodyCap)
                errorBody += chunk.left(errorBodyCap - errorBody.size());
            return;
        }
        while (!sinkFailed && rawReply->bytesAvailable() > 0) {
            // take grants at most what is buffered. Zero or less means the limit is spent for now,
            // so one timer is armed for when the next share frees up, at least 1 ms later, and
            // pump runs again from it.
            const qint64 allowed = bandwidth ? bandwidth->take(rawReply->bytesAvailable())
                                             : rawReply->bytesAvailable();
            if (allowed <= 0) {
                if (!later.isActive())
                    later.start(std::max(bandwidth->untilNext(), std::chrono::milliseconds(1)));
                return;
            }
            writeOut(rawReply->read(allowed));
        }
    };
    if (sink) {
        // Stream the body out as it arrives, but only for a success: neither an error body
        // nor a redirect's page is ever written into the caller's file.
        QObject::connect(rawReply, &QNetworkReply::readyRead, &inactivity, pump);
        QObject::connect(&later, &QTimer::timeout, &inactivity, pump);
    }
    inactivity.start();
    deadline.start(allowed);
    // Suspends until the reply finishes, whether normally, with an error status or by one of the
    // aborts above.
    co_await qCoro(rawReply).waitForFinished();
    later.stop();
    inactivity.stop(); // waiting for the limit below is no silence of the server
    // Whatever is still buffered of a streamed success is released through grant, which waits for
    // the limit. The deadline keeps running during this drain, and if it fires the call ends with
    // the deadline error.
    if (bandwidth && cut == Cut::No && success()) {
        // The rest of the body, still in the reply's buffer, at the same pace.
        while (!sinkFailed && rawReply->bytesAvailable() > 0) {
            auto granting = bandwidth->grant(rawReply->bytesAvailable());
            const qint64 allowed = co_await std::move(granting);
            writeOut(rawReply->read(allowed));
        }
    }
    deadline.stop();

    // A recorded cut outranks every other outcome. The deadline text rounds allowed up to whole
    // seconds, so 30500 ms shows as 31 s; the size text shows _maxReplyBytes in MiB.
    switch (cut) {
    case Cut::Silence:
        throw TimeoutError(silenceText(silenceLimit));
    case Cut::Deadline:
        throw TimeoutError(QStringLiteral("El servidor no terminó de responder a tiempo (%1 s)")
                               .arg((allowed.count() + 999) / 1000));
    case Cut::TooLarge:
        throw FormatError(QStringLiteral("Respuesta inesperada del servidor: pasa de %1 MiB")
                              .arg(_maxReplyBytes >> 20));
    case Cut::No:
        break;
    }
    // Checked before the network error, since the abort after a failed write also leaves the reply
    // in error.
    if (sinkFailed)
        throw Error(QStringLiteral("No se pudo escribir el archivo: %1").arg(sink->errorString()));
    const QVariant statusAttr = rawReply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A reply without an HTTP status, or with an error outside isStatusError's list, is a network
    // failure. It is logged with the URL minus its query and thrown with the translated text.
    if (!statusAttr.isValid() || !isStatusError(rawReply->error())) {
        AppLog::log(
            QStringLiteral("red: %1: %2")
                .arg(rawReply->url().toDisplayString(QUrl::RemoveQuery), rawReply->errorString()));
        throw NetworkError(networkErrorText(rawReply->error(), sslErrors));
    }
    Reply result;
    result.status = statusAttr.toInt();
    // Qt can end a reply whose connection closed early as if it were whole (seen under load,
    // and with a capped read buffer): a body shorter than announced is a broken reply, never
    // a file or an answer.
    const auto checkWhole = [&](qint64 received) {
        const QVariant announced = rawReply->header(QNetworkRequest::ContentLengthHeader);
        // The length check applies only to uncompressed bodies, since an encoded length need not
        // match the bytes read.
        const bool identity = rawReply->rawHeader("Content-Encoding").isEmpty() ||
                              rawReply->rawHeader("Content-Encoding") == "identity";
        // For example, a reply announcing 1000 bytes that delivered 600 throws with "llegaron 600
        // de 1000 bytes".
        if (identity && announced.isValid() && announced.toLongLong() != received)
            throw NetworkError(QStringLiteral("La descarga se cortó: llegaron %1 de %2 bytes")
                                   .arg(received)
                                   .arg(announced.toLongLong()));
    };
    if (sink) {
        if (success()) {
            // Writes whatever pump had not taken, so streamed counts the whole body before the
            // length check.
            const QByteArray rest = rawReply->readAll();
            if (sink->write(rest) != rest.size())
                throw Error(
                    QStringLiteral("No se pudo escribir el archivo: %1").arg(sink->errorString()));
            streamed += rest.size();
            checkWhole(streamed);
        } else {
            // An error reply's body, capped at errorBodyCap, is returned in body for the caller to
            // read a message from; the status itself throws nothing here.
            errorBody += rawReply->read(std::max<qint64>(0, errorBodyCap - errorBody.size()));
            result.body = errorBody;
        }
        // Set on every call with a sink; 0 when nothing was written.
        result.streamed = streamed;
    } else {
        result.body = rawReply->readAll();
        // Only replies below 400 are checked for completeness; an error body is returned as it
        // came.
        if (result.status < 400)
            checkWhole(result.body.size());
    }
    co_return result;
}

QCoro::Task<ApiClient::Value> ApiClient::_getJson(QString path, Query query) {
    // This helper and the three below all go through _send with the default inactivity limit. The
    // first three unwrap the envelope with _decode, so error statuses surface as ApiException.
    const Reply reply = co_await _send("GET", _headers(_uri(path, query)));
    co_return _decode(reply.status, reply.body);
}

QCoro::Task<ApiClient::Value> ApiClient::_sendJson(QByteArray verb, QString path, Value body) {
    // The JSON value is serialized as the request body and sent with a JSON content type.
    const Reply reply = co_await _send(verb, _jsonRequest(_uri(path)), json::serialize(body));
    co_return _decode(reply.status, reply.body);
}

QCoro::Task<ApiClient::Value> ApiClient::_postEmpty(QString path) {
    const Reply reply = co_await _send("POST", _headers(_uri(path)));
    co_return _decode(reply.status, reply.body);
}

QCoro::Task<> ApiClient::_sendIgnoringStatus(QByteArray verb, QString path) {
    // Only transport failures raise here; the reply's status and body are discarded.
    co_await _send(verb, _headers(_uri(path)));
}

QCoro::Task<UserRecord> ApiClient::login(QString deviceName, QString email, QString password) {
    // Built by hand rather than with _headers, so no Authorization header is sent even when a
    // token is already held.
    QNetworkRequest request(_uri(QStringLiteral("/auth/login")));
    request.setRawHeader("Accept", "application/json");
    request.setRawHeader("Content-Type", "application/json");
    bj::object body;
    body["email"] = json::toJson(email);
    body["password"] = json::toJson(password);
    body["device_name"] = json::toJson(deviceName);
    const Reply reply = co_await _send("POST", request, json::serialize(body));
    const Value data = _decode(reply.status, reply.body);
    const auto& object = json::asObject(data, QStringLiteral("la respuesta de inicio de sesión"));
    // The token is replaced by the reply's, or cleared when the reply has none; later requests
    // send it through _headers.
    _token = json::optText(object, "token");
    const bj::object* realtime = json::optObject(object, "realtime");
    // A copy of the "realtime" object is kept as it came and parsed only when realtimeSettings is
    // called.
    _realtime = realtime ? std::optional<Object>(*realtime) : std::nullopt;
    const auto it = object.find("user");
    // A missing "user" throws only after the token and realtime settings were already stored.
    if (it == object.end())
        throw TypeError(QStringLiteral("Respuesta inesperada del servidor: falta \"user\""));
    co_return UserRecord::parse(it->value(), QStringLiteral("\"user\""));
}

QCoro::Task<UserRecord> ApiClient::me() {
    const Value data = co_await _getJson(QStringLiteral("/auth/me"));
    co_return UserRecord::parse(data, QStringLiteral("\"data\""));
}

QCoro::Task<> ApiClient::logout() {
    // The stored token stays set after logout, whatever the server answers.
    co_await _sendIgnoringStatus("POST", QStringLiteral("/auth/logout"));
}

std::optional<RealtimeSettings> ApiClient::realtimeSettings() const {
    if (!_realtime)
        return std::nullopt;
    // Without a stored "realtime" object the result is empty.
    return RealtimeSettings::parse(*_realtime);
}

ApiClient::Array pageItems(const ApiClient::Value& data) {
    // Accepts a paged envelope or a bare array: {"data":[1,2]} and [1,2] both give [1,2]. An
    // object without a "data" array, or any other value, gives an empty array.
    if (data.is_object()) {
        const auto& object = data.get_object();
        const auto it = object.find("data");
        if (it != object.end() && it->value().is_array())
            return it->value().get_array();
        return {};
    }
    if (data.is_array())
        return data.get_array();
    return {};
}

} // namespace ondrel
