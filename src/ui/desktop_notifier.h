#pragma once

#include "sync_engine/sync_activity.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace ondrel {

// Desktop notifications for what the user would miss with the window in the background:
// conflict copies, sync errors and the realtime service's messages. Nothing is shown
// while the window is the active one (it shows them itself), and never more than one
// notification per `spacing`: what comes in between is summarised in the next one.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::milliseconds()>;

    explicit DesktopNotifier(QObject* parent = nullptr);

    static constexpr std::chrono::milliseconds spacing{5000};

    // Shows one notification (the tray, or a recorder in tests).
    std::function<void(QString title, QString body)> show;
    // True while the main window is the active window.
    std::function<bool()> windowActive;
    // Monotonic time; tests move it by hand.
    Clock now;

    // What the sync engine did to a file: conflicts and errors are told.
    void addActivity(const ondrel::SyncActivity& item);
    // A message of the realtime service.
    void addMessage(const QString& text);
    // Shows what is waiting once the spacing since the last notification has passed
    // (the timer calls it; so can anyone).
    void flush();

    int waiting() const { return int(_pending.size()); }

private:
    enum class Kind { conflict, error, message };
    struct Item {
        Kind kind;
        QString text;
    };

    void _add(Kind kind, QString text);
    static QString _summary(const std::vector<Item>& items);

    std::vector<Item> _pending;
    std::optional<std::chrono::milliseconds> _lastShown;
    QTimer _timer;
};

} // namespace ondrel
