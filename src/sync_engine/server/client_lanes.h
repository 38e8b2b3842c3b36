#pragma once

#include "api/api_client.h"
#include "api/bandwidth.h"

#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace ondrel::sync {

// Clients of one server and token for the transfers of a pass, handed out in turn. Their
// requests go over sockets of their own where the server speaks plain "http"
// (ApiClient::setDirect), as many as requests are under way; where Qt carries them, it opens
// at most six connections to a host per client, so a pass with a dozen transfers under way
// spreads them over two. The clients are made on first use, in the thread that uses them,
// and stay there; their transfers share the limits given (absent: none).
class ClientLanes {
public:
    ClientLanes(QString baseUrl, std::optional<QString> token,
                std::shared_ptr<Bandwidth> upload = {}, std::shared_ptr<Bandwidth> download = {})
        : _baseUrl(std::move(baseUrl)), _token(std::move(token)), _upload(std::move(upload)),
          _download(std::move(download)) {}

    std::shared_ptr<ApiClient> next() {
        auto& lane = _clients[_next++ % _clients.size()];
        if (!lane) {
            lane = std::make_shared<ApiClient>(_baseUrl, _token);
            lane->setBandwidth(_upload, _download);
            lane->setDirect(true);
        }
        return lane;
    }
    // Lets the clients go (a transfer still under way keeps its own).
    void clear() { _clients = {}; }

private:
    QString _baseUrl;
    std::optional<QString> _token;
    std::shared_ptr<Bandwidth> _upload;
    std::shared_ptr<Bandwidth> _download;
    std::array<std::shared_ptr<ApiClient>, 2> _clients;
    size_t _next = 0;
};

} // namespace ondrel::sync
