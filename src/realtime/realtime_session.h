#pragma once

// What the parts of the realtime model share for the signed-in user. RealtimeService owns
// it and fills it at connect; the parts read it.

#include "api/api_client.h"
#include "realtime/reverb_client.h"

#include <QPointer>

#include <memory>

namespace ondrel {

struct RealtimeSession {
    // Lent by the sign-in state at connect, dropped at sign-out. While it is absent the
    // folder, file and lock operations do nothing.
    std::shared_ptr<ApiClient> api;
    // The signed-in user (0 when the user record has none): their own editing events are
    // not news to them.
    qint64 userId = 0;
    // The realtime connection, once connect has created it.
    QPointer<ReverbClient> reverb;
};

} // namespace ondrel
