/*
 * Keeps an in-memory copy of the host's preferences. ensureLoaded fills it once, value reads only
 * the copy, and set and remove change the copy only after the host has accepted the change. A
 * refused write therefore raises and leaves the copy as it was. A value asked for before
 * ensureLoaded finds an empty map.
 */
#include "platform/preferences.h"

#include "api/errors.h"
#include "logger.h"

namespace ondrel {

QCoro::Task<> Preferences::ensureLoaded() {
    if (_loaded)
        co_return;
    try {
        _values = co_await _host.loadPreferences();
    } catch (const std::exception& e) {
        // An unreadable store counts as empty for this run; nothing is written over it.
        AppLog::log(QStringLiteral("preferencias: no se pudieron leer: %1").arg(errorText(e)));
        _values.clear();
    }
    // The store is marked loaded even after a failure, so it is not asked again during this run.
    _loaded = true;
}

std::optional<QString> Preferences::value(const QString& key) const {
    const auto it = _values.constFind(key);
    if (it == _values.constEnd())
        return std::nullopt;
    return *it;
}

QCoro::Task<> Preferences::set(QString key, QString value) {
    co_await _host.setPreference(key, value);
    // The copy changes only once the awaited write has returned; a host error thrown above leaves
    // it unchanged.
    _values.insert(key, value);
}

QCoro::Task<> Preferences::remove(QString key) {
    co_await _host.removePreference(key);
    _values.remove(key);
}

} // namespace ondrel
