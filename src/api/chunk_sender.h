#pragma once

#include "api/api_client.h"
#include "api/errors.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace ondrel {

// The bytes of one chunk: `length` bytes from `offset`, either of an open file (over http
// handed to the socket by the kernel, never copied into this process; over https read in
// large blocks into one buffer that the encryption reads) or of `bytes`.
struct ChunkBytes {
    int fd = -1;
    QByteArray bytes;
    qint64 offset = 0;
    qint64 length = 0;

    static ChunkBytes ofFile(int fd, qint64 offset, qint64 length) {
        return ChunkBytes{fd, {}, offset, length};
    }
    static ChunkBytes inMemory(QByteArray bytes, qint64 offset, qint64 length) {
        return ChunkBytes{-1, std::move(bytes), offset, length};
    }
};

// Sends the chunks of uploads to an "http" or "https" server over HTTP/1.1 connections of
// its own, the same request ApiClient::uploadChunk sends (its address, headers and multipart
// form), but with the request head written in one piece and the chunk's bytes going from the
// file to the socket with sendfile(2) (http), or read from the file in large blocks and
// encrypted as the connection takes them (https, QSslSocket, trusting what tls_trust.h
// says). Qt's HTTP layer would copy the body into its own buffers and hand it to the socket
// in small pieces from another thread; for a 10 MiB chunk that cost more than everything
// else of an upload put together.
//
// Connections are kept alive and reused by the next chunk (one per upload under way); one
// that the server closed while idle is replaced, and a request that found its reused
// connection closed before any answer is sent once more on a new one. Silence longer than
// the client's inactivity limit fails a call with TimeoutError, a status of 400 or more
// with ApiException, exactly as ApiClient's calls do; a broken connection fails with
// NetworkError. Runs on the thread that calls it, which needs an event loop; the sender
// must outlive its calls.
class ChunkSender {
public:
    explicit ChunkSender(std::shared_ptr<ApiClient> api);
    ~ChunkSender();
    ChunkSender(const ChunkSender&) = delete;
    ChunkSender& operator=(const ChunkSender&) = delete;

    // Whether this sender can reach `baseUrl` ("http" or "https").
    static bool serves(const QString& baseUrl);

    // A file that ended before the chunk did: it shrank while being sent. The request was
    // abandoned with its connection; nothing of it was completed on the server.
    class SourceShrank : public Error {
    public:
        SourceShrank() : Error(QStringLiteral("el archivo cambió durante la subida")) {}
    };

    // POST /files/upload/{uploadUuid}/chunk with chunk `index`; the reply is checked as
    // ApiClient::uploadChunk checks it.
    QCoro::Task<> uploadChunk(QString uploadUuid, qint64 index, ChunkBytes bytes);

    // One request of a client whose requests go this way (ApiClient::setDirect), as
    // ApiClient::_send sends it: `verb`, the request's address and headers, `body` (with its
    // length always for POST and PATCH). Gives the status and body, never judged here. With
    // `sink`, the body of a success streams into it as it arrives, no faster than the
    // client's download limit allows, and of any other reply only the first bytes are kept
    // (ApiClient::errorBodyCap). Silence beyond the client's inactivity limit, or a reply
    // slower than its deadline for what the request moves, fails with TimeoutError;
    // `inactivity` replaces the client's limit for this one request.
    QCoro::Task<ApiClient::Reply>
    exchange(QByteArray verb, QNetworkRequest request, QByteArray body = {},
             QIODevice* sink = nullptr,
             std::optional<std::chrono::milliseconds> inactivity = std::nullopt);

    // Connections opened so far (for tests and figures).
    int connectionsOpened() const { return _opened; }

    struct Connection; // one connection to the server (plain or TLS)
    struct Response;   // one reply read from it
    struct BodyTarget; // where a reply's body goes

private:
    QCoro::Task<std::unique_ptr<Connection>> _connect();
    // Sends `head`, then `bytes` when given, then `tail`, on an idle connection or a new one
    // (once more on a new one when a reused connection was found closed), and reads the reply
    // into `target`.
    QCoro::Task<Response> _roundTrip(QByteArray head, const ChunkBytes* bytes, QByteArray tail,
                                     BodyTarget* target);
    std::unique_ptr<Connection> _takeIdle();

    std::shared_ptr<ApiClient> _api;
    std::vector<std::unique_ptr<Connection>> _idle;
    int _opened = 0;
};

} // namespace ondrel
