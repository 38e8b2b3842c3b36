#pragma once

// The seam between the desktop host program and the application library. The host
// implements these services natively (file dialogs, QSettings); tests implement them in
// memory. Every call is asynchronous and answered once with plain values; neither side
// keeps the other's objects.

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

#include <optional>

namespace ondrel {

class HostServices {
public:
    virtual ~HostServices() = default;

    // An absolute folder path, or nothing when the user cancels.
    virtual QCoro::Task<std::optional<QString>> chooseFolder() = 0;
    // One file of any type, or nothing when the user cancels.
    virtual QCoro::Task<std::optional<QString>> chooseFile() = 0;

    // The preferences store, kept per user across runs. A failure raises.
    virtual QCoro::Task<QMap<QString, QString>> loadPreferences() = 0;
    virtual QCoro::Task<> setPreference(QString key, QString value) = 0;
    virtual QCoro::Task<> removePreference(QString key) = 0;
};

} // namespace ondrel
