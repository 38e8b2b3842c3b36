/*
 * Stands in for the platform credential store with an in-memory map whose read, write and remove
 * can each be made to fail by a flag. Each operation answers with an Outcome at once, and the
 * removals counter lets a test check how often a removal was attempted.
 */
#pragma once

#include "platform/secure_store.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>

namespace ondrel::testing {

// The platform credential store, kept in a map, whose operations can be made to fail.
class ScriptedKeychain : public KeychainSecureStore {
public:
    QMap<QString, QString> platform;
    bool readFails = false;
    bool writeFails = false;
    bool removeFails = false;
    // Counts every remove call, failed ones included.
    int removals = 0;

protected:
    QCoro::Task<Outcome> _platformRead(QString key) override {
        Outcome outcome;
        // A failing read wins over a key that is present.
        if (readFails)
            outcome.result = Outcome::Result::Failed;
        else if (!platform.contains(key))
            outcome.result = Outcome::Result::NotFound;
        else
            outcome.value = platform.value(key);
        co_return outcome;
    }
    QCoro::Task<Outcome> _platformWrite(QString key, QString value) override {
        Outcome outcome;
        if (writeFails)
            outcome.result = Outcome::Result::Failed;
        else
            platform.insert(key, value);
        // On a failed write the map stays untouched.
        co_return outcome;
    }
    QCoro::Task<Outcome> _platformRemove(QString key) override {
        // Counted before the failure check, so a failed removal still counts.
        ++removals;
        Outcome outcome;
        if (removeFails) {
            outcome.result = Outcome::Result::Failed;
            outcome.errorMessage = QStringLiteral("llavero bloqueado");
        } else if (!platform.remove(key)) {
            outcome.result = Outcome::Result::NotFound;
        }
        co_return outcome;
    }
};

} // namespace ondrel::testing
