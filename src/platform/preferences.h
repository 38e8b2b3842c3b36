#pragma once

#include "platform/host_services.h"

#include <QMap>
#include <QString>

#include <optional>

namespace ondrel {

// The host's preferences store, read once at first use; later reads come from that copy
// and writes go to the host and to the copy.
class Preferences {
public:
    explicit Preferences(HostServices& host) : _host(host) {}

    // Loads the store on first use. An unreadable store counts as empty for this run.
    QCoro::Task<> ensureLoaded();

    std::optional<QString> value(const QString& key) const;
    // Both raise the host's error when the store refuses the write.
    QCoro::Task<> set(QString key, QString value);
    QCoro::Task<> remove(QString key);

private:
    HostServices& _host;
    QMap<QString, QString> _values;
    bool _loaded = false;
};

} // namespace ondrel
