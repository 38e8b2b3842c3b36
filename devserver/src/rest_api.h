// Routes of the REST interface (/api/v1), channel authorisation and public share links.
#pragma once

#include "backend.h"
#include "http_server.h"

#include <QFuture>
#include <QObject>
#include <QRegularExpression>

#include <functional>

namespace ondrel::devserver {

struct RealtimeInfo {
    QString host;
    quint16 port = 0;
    QString key;
    QString scheme = QStringLiteral("ws");
};

class RestApi : public QObject {
    Q_OBJECT
public:
    RestApi(Backend* backend, std::function<RealtimeInfo()> realtime,
            std::function<QByteArray()> secret, QObject* parent = nullptr);
    ~RestApi() override;

    void handle(const HttpRequest& request, ReplyFn reply);
    // Waits for hashing still running on the thread pool.
    void waitForBackgroundWork();

private:
    using Match = QRegularExpressionMatch;
    using Route = std::function<void(const HttpRequest&, const Match&, ReplyFn&)>;
    struct Entry {
        QByteArray method;
        QRegularExpression pattern;
        bool needsUser;
        std::function<void(const HttpRequest&, const User*, const Match&, ReplyFn&)> run;
    };
    void add(const char* method, const char* pattern, bool needsUser,
             std::function<void(const HttpRequest&, const User*, const Match&, ReplyFn&)> run);
    void buildRoutes();
    std::optional<User> bearerUser(const HttpRequest& request) const;
    void completeUpload(const User& user, const QString& uploadUuid, ReplyFn reply);
    // Stores the assembled upload under its hash (empty: the part file could not be read).
    void finishUpload(const UploadAssembly& assembly, const QByteArray& hash, const ReplyFn& reply);
    void broadcastingAuth(const HttpRequest& request, ReplyFn& reply);

    Backend* _backend;
    std::function<RealtimeInfo()> _realtime;
    std::function<QByteArray()> _secret;
    QList<Entry> _routes;
    QList<QFuture<QByteArray>> _running;
};

} // namespace ondrel::devserver
