#pragma once

// The tests' one way into the realtime model's private state, for what public behaviour
// cannot stage or show: a session without a connection, an editing event handed straight
// to a file, a notification added from a screen test, one closed-file check run now, and
// whether the background work (renewal, closed-file check, guarding of copies) runs.
// Nothing in the program uses it.

#include "api/json.h"
#include "realtime/realtime_service.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace ondrel {

class RealtimeTestAccess {
public:
    // What the session holds now: the lent API client, the user id, the connection.
    static const RealtimeSession& session(const RealtimeService& service) {
        return service._session;
    }
    // Lends the API client (and the user's id) as connect does, without connecting.
    static void lendApi(RealtimeService& service, std::shared_ptr<ApiClient> api,
                        qint64 userId = 0) {
        service._session.api = std::move(api);
        service._session.userId = userId;
    }

    // The edit locks and the presence channels, to read.
    static const EditLocks& locks(const RealtimeService& service) { return service._locks; }
    static const PresenceChannels& presence(const RealtimeService& service) {
        return service._presence;
    }

    // Handles an event as the file's channel handler does.
    static void deliverEvent(RealtimeService& service, const FileRef& file, const QString& event,
                             const json::bj::object& data = {}) {
        service._presence._onEvent(file, event, data);
    }
    // Appends a notification (changed() is left to the caller).
    static void addNotification(RealtimeService& service, const QString& text) {
        service._notifications.append(text);
    }

    // One closed-file check, now.
    static QCoro::Task<> checkClosedFiles(RealtimeService& service) {
        return service._locks._checkClosedFiles();
    }
    // Whether the held locks are being renewed, and closed files looked for.
    static bool renewing(const RealtimeService& service) {
        return service._locks._renewTimer != nullptr;
    }
    static bool checkingClosedFiles(const RealtimeService& service) {
        return service._locks._closeCheckTimer != nullptr;
    }
    // Whether copies are still being brought in line with their lock state.
    static bool guarding(const RealtimeService& service) { return service._presence._guarding; }
};

} // namespace ondrel
