#include "api/chunk_sender.h"

#include "api/bandwidth.h"
#include "api/tls_trust.h"
#include "logger.h"

#include <QCoro/QCoroFuture>
#include <QElapsedTimer>
#include <QIODevice>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <cerrno>
#include <coroutine>
#include <csignal>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace ondrel {

namespace {

// A reply head or body larger than this is not an answer of the upload endpoints.
constexpr qsizetype maxHeadSize = 64 * 1024;
constexpr qint64 maxBodySize = 16 * 1024 * 1024;

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

struct LaterDelete {
    void operator()(QObject* o) const { o->deleteLater(); }
};

// The connection could not take the request (reset, closed): the server may still have
// answered before it closed, so the answer is read before this is reported.
struct WriteFailed {
    QString reason;
};

// The connection ended before the reply's first byte.
struct ClosedBeforeReply {};

NetworkError invalidReply() {
    return NetworkError(QStringLiteral("Respuesta HTTP no válida del servidor"));
}

// Whether the socket `fd` has neither been closed by the other end nor holds anything
// unasked to be read.
bool quietAndOpen(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

} // namespace

// One connection to the server: the request goes out through write() and sendFile(), the
// reply comes in through receive(); the HTTP on top of them is the same for every kind.
struct ChunkSender::Connection {
    bool reused = false;

    Connection() = default;
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `size` bytes from `data`, as fast as `bandwidth` (when given) allows. `more`: the
    // request goes on after them.
    QCoro::Task<> write(const char* data, qsizetype size, bool more,
                        std::chrono::milliseconds limit, Bandwidth* bandwidth = nullptr) {
        while (size > 0) {
            qsizetype portion = size;
            if (bandwidth) {
                auto granting = bandwidth->grant(size);
                portion = qsizetype(co_await std::move(granting));
            }
            auto putting = put(data, portion, more || portion < size, limit);
            co_await std::move(putting);
            data += portion;
            size -= portion;
        }
    }

    // All `size` bytes of `data` onto the connection; WriteFailed when it broke.
    virtual QCoro::Task<> put(const char* data, qsizetype size, bool more,
                              std::chrono::milliseconds limit) = 0;
    // `length` bytes of the open file `file` from `offset`, as fast as `bandwidth` (when
    // given) allows; SourceShrank when the file ends before.
    virtual QCoro::Task<> sendFile(int file, qint64 offset, qint64 length,
                                   std::chrono::milliseconds limit, Bandwidth* bandwidth) = 0;
    // Up to `max` more bytes into `into`; false at the end of the stream.
    virtual QCoro::Task<bool> receive(QByteArray* into, qsizetype max,
                                      std::chrono::milliseconds limit) = 0;
    // Whether an idle connection can carry another request: not closed by the server, and
    // with nothing unasked waiting to be read.
    virtual bool stillOpen() const = 0;
};

namespace {

// A plain TCP connection on a non-blocking socket of our own: the chunk's bytes go from the
// file to the socket with sendfile(2).
struct PlainConnection final : ChunkSender::Connection {
    int fd = -1;
    std::unique_ptr<QSocketNotifier, LaterDelete> readable;
    std::unique_ptr<QSocketNotifier, LaterDelete> writable;
    std::unique_ptr<QTimer, LaterDelete> silence;

    explicit PlainConnection(int socket)
        : fd(socket), readable(new QSocketNotifier(socket, QSocketNotifier::Read)),
          writable(new QSocketNotifier(socket, QSocketNotifier::Write)), silence(new QTimer) {
        readable->setEnabled(false);
        writable->setEnabled(false);
        silence->setSingleShot(true);
    }
    ~PlainConnection() override {
        if (const int socket = release(); socket >= 0)
            ::close(socket);
    }

    // The socket, handed over to a new owner; this connection is left without one.
    int release() {
        if (readable) {
            readable->setEnabled(false);
            writable->setEnabled(false);
        }
        readable.reset();
        writable.reset();
        return std::exchange(fd, -1);
    }

    // Suspends until the socket is ready for `notifier`'s kind of work, or fails with
    // TimeoutError after `limit` of waiting.
    class Ready {
    public:
        Ready(QSocketNotifier* notifier, QTimer* silence)
            : _notifier(notifier), _silence(silence) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            _handle = handle;
            _fired = QObject::connect(_notifier, &QSocketNotifier::activated, _notifier,
                                      [this] { _finish(false); });
            _expired =
                QObject::connect(_silence, &QTimer::timeout, _silence, [this] { _finish(true); });
            _notifier->setEnabled(true);
            _silence->start();
        }
        bool await_resume() const noexcept { return !_timedOut; }

    private:
        void _finish(bool timedOut) {
            _timedOut = timedOut;
            _notifier->setEnabled(false);
            _silence->stop();
            QObject::disconnect(_fired);
            QObject::disconnect(_expired);
            _handle.resume(); // this awaiter may be gone after this line
        }
        QSocketNotifier* _notifier;
        QTimer* _silence;
        std::coroutine_handle<> _handle;
        QMetaObject::Connection _fired;
        QMetaObject::Connection _expired;
        bool _timedOut = false;
    };

    QCoro::Task<> ready(bool forWriting, std::chrono::milliseconds limit) {
        silence->setInterval(limit);
        Ready waiting(forWriting ? writable.get() : readable.get(), silence.get());
        if (!co_await waiting)
            throw TimeoutError(silenceText(limit));
    }

    QCoro::Task<> put(const char* data, qsizetype size, bool more,
                      std::chrono::milliseconds limit) override {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                co_await ready(true, limit);
                continue;
            }
            if (n < 0)
                throw WriteFailed{systemText(errno)};
            data += n;
            size -= n;
        }
    }

    // Straight from the file to the socket.
    QCoro::Task<> sendFile(int file, qint64 offset, qint64 length, std::chrono::milliseconds limit,
                           Bandwidth* bandwidth) override {
        off_t position = off_t(offset);
        qint64 left = length;
        qint64 portion = 0;
        while (left > 0) {
            if (portion <= 0) {
                portion = left;
                if (bandwidth) {
                    auto granting = bandwidth->grant(left);
                    portion = co_await std::move(granting);
                }
            }
            // sendfile has no MSG_NOSIGNAL: a peer that has gone raises SIGPIPE in the
            // sending thread, held back here and taken off again so that it never lands.
            sigset_t pipe;
            sigset_t previous;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, &previous);
            const ssize_t n = ::sendfile(fd, file, &position, size_t(portion));
            const int error = errno;
            if (n < 0 && error == EPIPE) {
                const timespec now{0, 0};
                while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            if (n < 0 && error == EINTR)
                continue;
            if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
                co_await ready(true, limit);
                continue;
            }
            if (n < 0 && (error == EPIPE || error == ECONNRESET))
                throw WriteFailed{systemText(error)};
            if (n < 0)
                throw Error(
                    QStringLiteral("No se pudo leer el archivo: %1").arg(systemText(error)));
            if (n == 0)
                throw ChunkSender::SourceShrank();
            left -= n;
            portion -= n;
        }
    }

    QCoro::Task<bool> receive(QByteArray* into, qsizetype max,
                              std::chrono::milliseconds limit) override {
        const qsizetype had = into->size();
        into->resize(had + max);
        for (;;) {
            const ssize_t n = ::recv(fd, into->data() + had, size_t(max), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                co_await ready(false, limit);
                continue;
            }
            if (n < 0 && errno != ECONNRESET)
                throw NetworkError(
                    QStringLiteral("Error de conexión con el servidor: %1").arg(systemText(errno)));
            into->resize(had + std::max<qsizetype>(0, n));
            co_return n > 0;
        }
    }

    bool stillOpen() const override { return quietAndOpen(fd); }
};

// A TLS connection (QSslSocket) over a connected socket, trusting what every other connection
// to the server trusts. The file's bytes are read in large blocks into one buffer and handed
// to the socket no faster than it sends them: Qt's buffers hold a few blocks at most.
struct TlsConnection final : ChunkSender::Connection {
    // What may wait in Qt's buffers (to be encrypted, and encrypted) before more is given.
    static constexpr qint64 highWater = 1 << 20;
    static constexpr qint64 fileBlock = 512 * 1024;

    std::unique_ptr<QSslSocket, LaterDelete> socket{new QSslSocket};
    std::unique_ptr<QTimer, LaterDelete> silence{new QTimer};
    QByteArray block; // the file's bytes on their way, reused from block to block

    TlsConnection() { silence->setSingleShot(true); }
    ~TlsConnection() override { socket->abort(); }

    // Suspends until the socket made progress (read, wrote, encrypted, closed, failed), or
    // fails with TimeoutError after `limit` of nothing. The coroutine goes on from the
    // event loop, never from inside the socket's signal.
    class Progress {
    public:
        Progress(QSslSocket* socket, QTimer* silence) : _socket(socket), _silence(silence) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) {
            _handle = handle;
            const auto progress = [this] { _finish(false); };
            _connections = {
                QObject::connect(_socket, &QSslSocket::readyRead, _silence, progress),
                QObject::connect(_socket, &QSslSocket::bytesWritten, _silence, progress),
                QObject::connect(_socket, &QSslSocket::encryptedBytesWritten, _silence, progress),
                QObject::connect(_socket, &QSslSocket::encrypted, _silence, progress),
                QObject::connect(_socket, &QSslSocket::disconnected, _silence, progress),
                QObject::connect(_socket, &QSslSocket::errorOccurred, _silence, progress),
                QObject::connect(_silence, &QTimer::timeout, _silence, [this] { _finish(true); }),
            };
            _silence->start();
        }
        bool await_resume() const noexcept { return !_timedOut; }

    private:
        void _finish(bool timedOut) {
            _timedOut = timedOut;
            _silence->stop();
            for (const QMetaObject::Connection& c : _connections)
                QObject::disconnect(c);
            QMetaObject::invokeMethod(
                _silence, [handle = _handle] { handle.resume(); }, Qt::QueuedConnection);
        }
        QSslSocket* _socket;
        QTimer* _silence;
        std::coroutine_handle<> _handle;
        std::vector<QMetaObject::Connection> _connections;
        bool _timedOut = false;
    };

    QCoro::Task<> progress(std::chrono::milliseconds limit) {
        silence->setInterval(limit);
        Progress waiting(socket.get(), silence.get());
        if (!co_await waiting)
            throw TimeoutError(silenceText(limit));
    }

    // Takes over the connected socket `fd` and completes the handshake with `host`: the
    // server's certificate must be trusted and be that host's.
    QCoro::Task<> start(int fd, QString host, std::chrono::milliseconds limit) {
        if (!socket->setSocketDescriptor(fd)) {
            ::close(fd);
            throw NetworkError(QStringLiteral("No se pudo conectar con el servidor: %1")
                                   .arg(socket->errorString()));
        }
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket->setSslConfiguration(tls::clientConfiguration());
        socket->setPeerVerifyName(host);
        socket->startClientEncryption();
        while (!socket->isEncrypted()) {
            if (socket->state() != QAbstractSocket::ConnectedState ||
                socket->error() != QAbstractSocket::UnknownSocketError) {
                const QList<QSslError> problems = socket->sslHandshakeErrors();
                if (!problems.isEmpty() ||
                    socket->error() == QAbstractSocket::SslHandshakeFailedError)
                    throw NetworkError(
                        networkErrorText(QNetworkReply::SslHandshakeFailedError, problems));
                throw NetworkError(QStringLiteral("No se pudo conectar con el servidor: %1")
                                       .arg(socket->errorString()));
            }
            co_await progress(limit);
        }
    }

    qint64 pending() const { return socket->bytesToWrite() + socket->encryptedBytesToWrite(); }

    QCoro::Task<> put(const char* data, qsizetype size, bool,
                      std::chrono::milliseconds limit) override {
        while (size > 0) {
            if (socket->state() != QAbstractSocket::ConnectedState)
                throw WriteFailed{socket->errorString()};
            if (pending() >= highWater) {
                co_await progress(limit);
                continue;
            }
            const qint64 n = socket->write(data, std::min<qint64>(size, highWater - pending()));
            if (n < 0)
                throw WriteFailed{socket->errorString()};
            data += n;
            size -= qsizetype(n);
        }
    }

    QCoro::Task<> sendFile(int file, qint64 offset, qint64 length, std::chrono::milliseconds limit,
                           Bandwidth* bandwidth) override {
        block.resize(qsizetype(std::min(length, fileBlock)));
        while (length > 0) {
            const ssize_t n = ::pread(
                file, block.data(), size_t(std::min<qint64>(length, block.size())), off_t(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw Error(
                    QStringLiteral("No se pudo leer el archivo: %1").arg(systemText(errno)));
            if (n == 0)
                throw ChunkSender::SourceShrank();
            auto writing = write(block.constData(), qsizetype(n), true, limit, bandwidth);
            co_await std::move(writing);
            offset += n;
            length -= n;
        }
    }

    QCoro::Task<bool> receive(QByteArray* into, qsizetype max,
                              std::chrono::milliseconds limit) override {
        for (;;) {
            if (socket->bytesAvailable() > 0) {
                const qsizetype had = into->size();
                into->resize(had + max);
                const qint64 n = socket->read(into->data() + had, max);
                into->resize(had + qsizetype(std::max<qint64>(0, n)));
                if (n < 0)
                    throw NetworkError(QStringLiteral("Error de conexión con el servidor: %1")
                                           .arg(socket->errorString()));
                co_return true;
            }
            if (socket->state() != QAbstractSocket::ConnectedState) {
                const QAbstractSocket::SocketError error = socket->error();
                if (error == QAbstractSocket::UnknownSocketError ||
                    error == QAbstractSocket::RemoteHostClosedError)
                    co_return false;
                throw NetworkError(QStringLiteral("Error de conexión con el servidor: %1")
                                       .arg(socket->errorString()));
            }
            co_await progress(limit);
        }
    }

    bool stillOpen() const override {
        return socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesAvailable() == 0 && quietAndOpen(int(socket->socketDescriptor()));
    }
};

} // namespace

struct ChunkSender::Response {
    int status = 0;
    QByteArray body;     // kept in memory: all of it, or with a sink a failure's first bytes
    qint64 streamed = 0; // written into the sink
    bool keepAlive = false;
};

// Where a reply's body goes and what bounds it. By default (an upload step's answer) the
// body is kept in memory up to maxBodySize; a client's request (`client` set) keeps up to
// the client's reply limit and has the client's deadline; with a sink, a success's body is
// streamed into it and of any other reply only the first `errorCap` bytes are kept.
struct ChunkSender::BodyTarget {
    QIODevice* sink = nullptr;
    Bandwidth* bandwidth = nullptr; // paces what goes into the sink
    qint64 errorCap = 0;
    qint64 cap = maxBodySize;
    const ApiClient* client = nullptr;
    std::optional<std::chrono::milliseconds> silence; // instead of the client's inactivity limit
    qint64 requestBytes = 0;
    QElapsedTimer clock;
    std::chrono::milliseconds allowed{0};

    // The deadline once the reply's length is known (0 when it is not).
    void announce(qint64 length) {
        if (client)
            allowed = client->deadlineFor(requestBytes + length);
    }
    void checkTime() const {
        if (client && clock.hasExpired(allowed.count()))
            throw TimeoutError(QStringLiteral("El servidor no terminó de responder a tiempo (%1 s)")
                                   .arg((allowed.count() + 999) / 1000));
    }
    [[noreturn]] void tooLarge() const {
        if (client)
            throw FormatError(
                QStringLiteral("Respuesta inesperada del servidor: pasa de %1 MiB").arg(cap >> 20));
        throw invalidReply();
    }
};

namespace {

// Bytes asked of the socket at once while a body streams through.
constexpr qint64 bodyBlock = 256 * 1024;

QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name) {
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

bool hasToken(const QByteArray& value, const QByteArray& token) {
    for (const QByteArray& part : value.split(','))
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

std::optional<qint64> parseLength(const QByteArray& text, int base, qint64 max) {
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok, base);
    if (!ok || n < 0 || n > max)
        return std::nullopt;
    return n;
}

using Connection = ChunkSender::Connection;

using BodyTarget = ChunkSender::BodyTarget;

// Takes the body's bytes for `out` as `target` says.
struct Delivery {
    BodyTarget& target;
    ChunkSender::Response& out;
    bool toSink = false;

    void take(const char* data, qsizetype size) {
        if (toSink) {
            if (target.sink->write(data, size) != size)
                throw Error(QStringLiteral("No se pudo escribir el archivo: %1")
                                .arg(target.sink->errorString()));
            out.streamed += size;
        } else if (target.sink) {
            out.body.append(data,
                            std::clamp<qsizetype>(target.errorCap - out.body.size(), 0, size));
        } else {
            if (out.body.size() + size > target.cap)
                target.tooLarge();
            out.body.append(data, size);
        }
    }
    // How much of a body this long may be announced.
    qint64 maxLength() const {
        return toSink ? std::numeric_limits<qint64>::max() / 2 : target.cap;
    }
};

// Reads on until `buffer` holds at least `size` bytes.
QCoro::Task<> fill(Connection* c, QByteArray* buffer, qsizetype size,
                   std::chrono::milliseconds limit) {
    while (buffer->size() < size) {
        const bool more =
            co_await c->receive(buffer, std::max<qsizetype>(16384, size - buffer->size()), limit);
        if (!more)
            throw NetworkError(
                QStringLiteral("El servidor cerró la conexión a mitad de la respuesta"));
    }
}

// Hands the next `size` bytes of the body (those in `buffer` first, then the socket's) to
// `d`, a block at a time, at the pace of the sink's bandwidth. False when the stream ended
// first.
QCoro::Task<bool> pass(Connection* c, QByteArray* buffer, qint64 size, Delivery* d,
                       std::chrono::milliseconds limit) {
    while (size > 0) {
        if (buffer->isEmpty()) {
            qint64 want = std::min(size, bodyBlock);
            if (d->toSink && d->target.bandwidth) {
                auto granting = d->target.bandwidth->grant(want);
                want = co_await std::move(granting);
            }
            if (!co_await c->receive(buffer, qsizetype(want), limit))
                co_return false;
            d->target.checkTime();
        }
        const qsizetype n = qsizetype(std::min<qint64>(size, buffer->size()));
        d->take(buffer->constData(), n);
        buffer->remove(0, n);
        size -= n;
    }
    co_return true;
}

// Reads one reply: status line, headers, and the body by its length, in chunks, or up to
// the end of the stream.
QCoro::Task<ChunkSender::Response> readResponse(Connection* c, std::chrono::milliseconds limit,
                                                BodyTarget* target) {
    ChunkSender::Response out;
    QByteArray buffer;
    for (;;) {
        qsizetype end = buffer.indexOf("\r\n\r\n");
        while (end < 0) {
            if (buffer.size() > maxHeadSize)
                throw invalidReply();
            const bool more = co_await c->receive(&buffer, 16384, limit);
            if (!more) {
                if (buffer.isEmpty())
                    throw ClosedBeforeReply{};
                throw NetworkError(
                    QStringLiteral("El servidor cerró la conexión a mitad de la respuesta"));
            }
            target->checkTime();
            end = buffer.indexOf("\r\n\r\n");
        }
        QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.remove(0, end + 4);
        for (QByteArray& line : lines)
            line = line.trimmed();
        const QList<QByteArray> statusLine = lines.value(0).split(' ');
        if (statusLine.size() < 2 || !statusLine[0].startsWith("HTTP/1."))
            throw invalidReply();
        bool ok = false;
        out.status = statusLine[1].toInt(&ok);
        if (!ok || out.status < 100 || out.status > 999)
            throw invalidReply();
        lines.removeFirst();
        if (out.status < 200)
            continue; // an interim answer ("100 Continue"): the real one follows
        const QByteArray connection = headerValue(lines, "Connection");
        out.keepAlive = statusLine[0] == "HTTP/1.1" ? !hasToken(connection, "close")
                                                    : hasToken(connection, "keep-alive");
        Delivery d{*target, out, target->sink && out.status >= 200 && out.status < 300};
        if (hasToken(headerValue(lines, "Transfer-Encoding"), "chunked")) {
            for (;;) {
                qsizetype eol = buffer.indexOf("\r\n");
                while (eol < 0) {
                    co_await fill(c, &buffer, buffer.size() + 1, limit);
                    eol = buffer.indexOf("\r\n");
                    if (eol < 0 && buffer.size() > maxHeadSize)
                        throw invalidReply();
                }
                const QByteArray sizeText = buffer.left(eol).split(';').value(0);
                const std::optional<qint64> size = parseLength(sizeText, 16, d.maxLength());
                if (!size)
                    throw invalidReply();
                buffer.remove(0, eol + 2);
                if (!co_await pass(c, &buffer, *size, &d, limit))
                    throw NetworkError(
                        QStringLiteral("El servidor cerró la conexión a mitad de la respuesta"));
                co_await fill(c, &buffer, 2, limit);
                buffer.remove(0, 2);
                if (*size == 0)
                    break; // no trailers are sent by the servers we talk to
            }
        } else if (const QByteArray length = headerValue(lines, "Content-Length");
                   !length.isEmpty()) {
            const std::optional<qint64> size = parseLength(length, 10, d.maxLength());
            if (!size) {
                if (parseLength(length, 10, std::numeric_limits<qint64>::max()))
                    target->tooLarge();
                throw invalidReply();
            }
            target->announce(*size);
            if (!co_await pass(c, &buffer, *size, &d, limit)) {
                if (!target->client)
                    throw NetworkError(
                        QStringLiteral("El servidor cerró la conexión a mitad de la respuesta"));
                // As the client's requests through Qt say it.
                throw NetworkError(QStringLiteral("La descarga se cortó: llegaron %1 de %2 bytes")
                                       .arg(out.streamed + out.body.size())
                                       .arg(*size));
            }
        } else {
            // No length: the body runs to the end of the stream.
            out.keepAlive = false;
            co_await pass(c, &buffer, std::numeric_limits<qint64>::max(), &d, limit);
        }
        if (!buffer.isEmpty())
            out.keepAlive = false; // more than one answer to one request: not to be trusted
        co_return out;
    }
}

struct Address {
    int family = 0;
    int type = 0;
    int protocol = 0;
    QByteArray address;
};

struct Resolved {
    std::vector<Address> addresses;
    QString error;
};

Resolved resolve(QByteArray host, int port, int flags) {
    addrinfo hints{};
    hints.ai_flags = flags;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = ::getaddrinfo(host.constData(), service.constData(), &hints, &list);
    Resolved out;
    if (rc != 0) {
        out.error = QString::fromLocal8Bit(gai_strerror(rc));
        return out;
    }
    for (const addrinfo* a = list; a; a = a->ai_next)
        out.addresses.push_back(
            Address{a->ai_family, a->ai_socktype, a->ai_protocol,
                    QByteArray(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen)});
    ::freeaddrinfo(list);
    return out;
}

} // namespace

ChunkSender::ChunkSender(std::shared_ptr<ApiClient> api) : _api(std::move(api)) {}

ChunkSender::~ChunkSender() = default;

bool ChunkSender::serves(const QString& baseUrl) {
    const QUrl url(baseUrl);
    const QString scheme = url.scheme().toLower();
    return url.isValid() &&
           (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) &&
           !url.host().isEmpty();
}

std::unique_ptr<ChunkSender::Connection> ChunkSender::_takeIdle() {
    while (!_idle.empty()) {
        std::unique_ptr<Connection> c = std::move(_idle.back());
        _idle.pop_back();
        if (c->stillOpen()) {
            c->reused = true;
            return c;
        }
    }
    return nullptr;
}

QCoro::Task<std::unique_ptr<ChunkSender::Connection>> ChunkSender::_connect() {
    const QUrl url(_api->baseUrl());
    const bool secure = url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) == 0;
    const std::chrono::milliseconds limit = _api->inactivityTimeout();
    const QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    const int port = url.port(secure ? 443 : 80);
    // An address given as numbers needs no look-up; a name is looked up on the thread pool.
    Resolved resolved = resolve(host, port, AI_NUMERICHOST);
    if (resolved.addresses.empty()) {
        QFuture<Resolved> resolving = QtConcurrent::run(resolve, host, port, 0);
        resolved = co_await resolving;
    }
    if (!resolved.error.isEmpty()) {
        AppLog::log(QStringLiteral("red: %1: %2").arg(url.host(), resolved.error));
        throw NetworkError(networkErrorText(QNetworkReply::HostNotFoundError));
    }
    int lastError = EHOSTUNREACH;
    for (const Address& a : resolved.addresses) {
        const int fd = ::socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        auto c = std::make_unique<PlainConnection>(fd);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(a.address.constData()),
                           socklen_t(a.address.size()));
        if (rc < 0 && errno == EINPROGRESS) {
            co_await c->ready(true, limit);
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
            rc = error == 0 ? 0 : -1;
            errno = error;
        }
        if (rc == 0 && !secure) {
            ++_opened;
            co_return c;
        }
        if (rc == 0) {
            auto tls = std::make_unique<TlsConnection>();
            auto starting = tls->start(c->release(), url.host(), limit);
            co_await std::move(starting);
            ++_opened;
            co_return tls;
        }
        lastError = errno;
    }
    // Said as the client's other requests say it.
    AppLog::log(QStringLiteral("red: %1: %2").arg(url.authority(), systemText(lastError)));
    switch (lastError) {
    case ECONNREFUSED:
        throw NetworkError(networkErrorText(QNetworkReply::ConnectionRefusedError));
    case ETIMEDOUT:
        throw NetworkError(networkErrorText(QNetworkReply::TimeoutError));
    case ENETUNREACH:
    case ENETDOWN:
        throw NetworkError(networkErrorText(QNetworkReply::TemporaryNetworkFailureError));
    default:
        throw NetworkError(networkErrorText(QNetworkReply::UnknownNetworkError));
    }
}

namespace {

// The request line, the Host header and the request's own headers (those ApiClient sets:
// Accept, Authorization, Content-Type), then the body's length when it has one (-1: none)
// and the end of the head.
QByteArray requestHead(const QByteArray& verb, const QNetworkRequest& request, qint64 length) {
    const QUrl url = request.url();
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray head = verb + ' ' + target + " HTTP/1.1\r\nHost: " +
                      url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toUtf8() + "\r\n";
    for (const QByteArray& name : request.rawHeaderList())
        head += name + ": " + request.rawHeader(name) + "\r\n";
    if (length >= 0)
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    return head + "Connection: keep-alive\r\n\r\n";
}

} // namespace

QCoro::Task<ChunkSender::Response> ChunkSender::_roundTrip(QByteArray head, const ChunkBytes* bytes,
                                                           QByteArray tail, BodyTarget* target) {
    const std::chrono::milliseconds limit = target->silence.value_or(_api->inactivityTimeout());
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> c = _takeIdle();
        if (!c) {
            auto connecting = _connect();
            c = co_await std::move(connecting);
        }
        std::optional<QString> writeError;
        try {
            co_await c->write(head.constData(), head.size(), bytes || !tail.isEmpty(), limit);
            Bandwidth* const bandwidth = _api->uploadBandwidth().get();
            if (bytes && bytes->fd >= 0)
                co_await c->sendFile(bytes->fd, bytes->offset, bytes->length, limit, bandwidth);
            else if (bytes)
                co_await c->write(bytes->bytes.constData() + bytes->offset,
                                  qsizetype(bytes->length), true, limit, bandwidth);
            if (!tail.isEmpty())
                co_await c->write(tail.constData(), tail.size(), false, limit);
        } catch (const WriteFailed& failed) {
            writeError = failed.reason;
        }
        // A server that stops taking the request may have said why before it closed.
        std::optional<Response> response;
        bool closedEarly = false;
        try {
            response = co_await readResponse(c.get(), limit, target);
        } catch (const ClosedBeforeReply&) {
            closedEarly = true;
        }
        if (closedEarly && c->reused && attempt == 0)
            continue; // the server had let the idle connection go just then
        if (closedEarly)
            throw NetworkError(
                writeError ? QStringLiteral("El servidor cerró la conexión durante el envío: %1")
                                 .arg(*writeError)
                           : networkErrorText(QNetworkReply::RemoteHostClosedError));
        if (response->keepAlive && !writeError)
            _idle.push_back(std::move(c));
        co_return std::move(*response);
    }
}

QCoro::Task<> ChunkSender::uploadChunk(QString uploadUuid, qint64 index, ChunkBytes bytes) {
    const QUrl url = _api->_uri(
        QStringLiteral("/files/upload/%1/chunk").arg(ApiClient::pathSegment(uploadUuid)));
    const QByteArray boundary = ApiClient::chunkFormBoundary();
    const QByteArray formHead = ApiClient::chunkFormHead(boundary, index);
    const QByteArray formTail = ApiClient::chunkFormTail(boundary);
    QNetworkRequest request = _api->_headers(url);
    request.setRawHeader("Content-Type", ApiClient::chunkFormType(boundary));
    QByteArray head =
        requestHead("POST", request, formHead.size() + bytes.length + formTail.size()) + formHead;
    BodyTarget target;
    auto sending = _roundTrip(std::move(head), &bytes, formTail, &target);
    const Response response = co_await std::move(sending);
    ApiClient::checkStepReply(ApiClient::_decode(response.status, response.body));
}

QCoro::Task<ApiClient::Reply>
ChunkSender::exchange(QByteArray verb, QNetworkRequest request, QByteArray body, QIODevice* sink,
                      std::optional<std::chrono::milliseconds> inactivity) {
    const bool sized = !body.isEmpty() || verb == "POST" || verb == "PATCH";
    QByteArray head = requestHead(verb, request, sized ? body.size() : -1) + body;
    BodyTarget target;
    target.sink = sink;
    target.bandwidth = sink ? _api->downloadBandwidth().get() : nullptr;
    target.errorCap = ApiClient::errorBodyCap;
    target.cap = _api->maxReplyBytes();
    target.client = _api.get();
    target.silence = inactivity;
    target.requestBytes = body.size();
    target.clock.start();
    target.announce(0);
    auto sending = _roundTrip(std::move(head), nullptr, {}, &target);
    Response response = co_await std::move(sending);
    ApiClient::Reply reply;
    reply.status = response.status;
    reply.body = std::move(response.body);
    reply.streamed = response.streamed;
    co_return reply;
}

} // namespace ondrel
