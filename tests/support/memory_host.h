#pragma once

#include "platform/host_services.h"

#include <QMap>
#include <QString>

#include <optional>
#include <stdexcept>

namespace ondrel::testing {

// The host's services in memory: a preferences map and scripted chooser answers.
class MemoryHost : public HostServices {
public:
    QMap<QString, QString> preferences;
    bool failLoad = false;
    bool failWrites = false;
    std::optional<QString> nextFolder;
    std::optional<QString> nextFile;
    int loads = 0;

    QCoro::Task<std::optional<QString>> chooseFolder() override { co_return nextFolder; }
    QCoro::Task<std::optional<QString>> chooseFile() override { co_return nextFile; }
    QCoro::Task<QMap<QString, QString>> loadPreferences() override {
        ++loads;
        if (failLoad)
            throw std::runtime_error("preferences unreadable");
        // A named copy: g++ 12 moves a member named in co_return, which would empty the
        // map the test still reads.
        QMap<QString, QString> copy = preferences;
        co_return copy;
    }
    QCoro::Task<> setPreference(QString key, QString value) override {
        if (failWrites)
            throw std::runtime_error("preferences read-only");
        preferences.insert(key, value);
        co_return;
    }
    QCoro::Task<> removePreference(QString key) override {
        if (failWrites)
            throw std::runtime_error("preferences read-only");
        preferences.remove(key);
        co_return;
    }
};

} // namespace ondrel::testing
