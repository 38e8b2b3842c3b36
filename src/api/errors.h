#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace ondrel {

// Base of every error the program raises on purpose. `what()` is the text alone,
// encoded as UTF-8; `text()` gives it back as a QString for the screens.
class Error : public std::exception {
public:
    explicit Error(QString text) : _text(std::move(text)), _utf8(_text.toUtf8()) {}
    const char* what() const noexcept override { return _utf8.constData(); }
    const QString& text() const noexcept { return _text; }

private:
    QString _text;
    QByteArray _utf8;
};

// A REST call answered with a status of 400 or more: the server's message, or "Error".
// `status` is the HTTP status (0 when not known); `serverMessage` what the server said, when
// the text is a fixed one of ours (a download's "Error al descargar").
class ApiException : public Error {
public:
    explicit ApiException(QString message, int status = 0, QString serverMessage = {})
        : Error(std::move(message)), _status(status), _serverMessage(std::move(serverMessage)) {}
    const QString& message() const noexcept { return text(); }
    int status() const noexcept { return _status; }
    // The server's own words when there were any, else the message.
    const QString& reason() const noexcept {
        return _serverMessage.isEmpty() ? text() : _serverMessage;
    }
    // The sign-in the request carried is no longer valid.
    bool sessionExpired() const noexcept { return _status == 401; }

private:
    int _status;
    QString _serverMessage;
};

// A request answered 401: the sign-in it carried is no longer valid. The person must sign in
// again; nothing the request was for can be had until then.
class SessionExpired : public ApiException {
public:
    SessionExpired()
        : ApiException(QStringLiteral("La sesión ha caducado. Vuelve a iniciar sesión."), 401) {}
};

// A reply that is not JSON, or not a JSON object.
class FormatError : public Error {
public:
    using Error::Error;
};

// A JSON value of another type than the one a reader needs.
class TypeError : public Error {
public:
    using Error::Error;
};

// The network layer failed (no connection, refused, invalid address, cut short);
// the text is Qt's own.
class NetworkError : public Error {
public:
    using Error::Error;
};

// An operation that needs a state the object is not in (for example "Reverb no conectado").
class StateError : public Error {
public:
    using Error::Error;
};

// A wait that ran out.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// The text a screen shows for any error: ours carry their text, others their what().
QString errorText(const std::exception& e);

} // namespace ondrel
