#pragma once

#include "platform/host_services.h"

#include <QPointer>
#include <QSettings>
#include <QWidget>

#include <memory>

namespace ondrel::host {

// The native services this program offers the application library: the file and
// folder chooser (QFileDialog) and the preferences store (QSettings, per user, kept
// across runs).
class NativeServices : public HostServices {
public:
    // `dialogParent`: the window the choosers are modal to. `settingsFile`: where the
    // preferences live; empty means the user's configuration folder.
    explicit NativeServices(QWidget* dialogParent, const QString& settingsFile = {});
    ~NativeServices() override;

    QCoro::Task<std::optional<QString>> chooseFolder() override;
    QCoro::Task<std::optional<QString>> chooseFile() override;
    QCoro::Task<QMap<QString, QString>> loadPreferences() override;
    QCoro::Task<> setPreference(QString key, QString value) override;
    QCoro::Task<> removePreference(QString key) override;

    // Where the preferences are kept.
    QString settingsFile() const;

private:
    QCoro::Task<std::optional<QString>> _choose(bool folder);
    void _commit();

    QPointer<QWidget> _dialogParent;
    std::unique_ptr<QSettings> _settings;
};

} // namespace ondrel::host
