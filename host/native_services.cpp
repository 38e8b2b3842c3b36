/*
 * Gives the application library a file or folder chooser and a per-user preferences store. Both
 * choosers share _choose, which opens a window-modal QFileDialog without blocking and awaits its
 * finished signal, yielding an absolute path or nothing. Preferences live in one QSettings INI
 * file. loadPreferences rereads the file and returns every key as a string. Each change is written
 * at once through _commit, which makes the file private, syncs it and throws if the write fails.
 */
#include "native_services.h"

#include "api/errors.h"
#include "platform/private_files.h"
#include "session/account.h"

#include <QCoro/QCoroSignal>
#include <QFileDialog>

namespace ondrel::host {

// An empty settingsFile uses the user-scope INI location for the organization and application
// names; any other value is taken as the file path.
NativeServices::NativeServices(QWidget* dialogParent, const QString& settingsFile)
    : _dialogParent(dialogParent),
      _settings(settingsFile.isEmpty()
                    ? std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                                  settings::organization, settings::application)
                    : std::make_unique<QSettings>(settingsFile, QSettings::IniFormat)) {}

NativeServices::~NativeServices() = default;

QString NativeServices::settingsFile() const {
    return _settings->fileName();
}

QCoro::Task<std::optional<QString>> NativeServices::chooseFolder() {
    co_return co_await _choose(true);
}

QCoro::Task<std::optional<QString>> NativeServices::chooseFile() {
    co_return co_await _choose(false);
}

QCoro::Task<std::optional<QString>> NativeServices::_choose(bool folder) {
    // No start folder: the dialog opens where the platform opens it.
    QPointer<QFileDialog> dialog = new QFileDialog(_dialogParent);
    // The dialog must outlive its finished signal so that selectedFiles can still be read; it is
    // deleted later below.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    if (folder) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(QFileDialog::ExistingFile);
    }
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    std::optional<QString> chosen;
    // If the dialog was destroyed during the wait, nothing is read from it and no choice is
    // returned.
    if (dialog) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            chosen = QFileInfo(files.constFirst()).absoluteFilePath();
        dialog->deleteLater();
    }
    co_return chosen;
}

QCoro::Task<QMap<QString, QString>> NativeServices::loadPreferences() {
    _settings->sync();
    // Only a format error fails the load; any other status still returns whatever keys were read.
    if (_settings->status() == QSettings::FormatError)
        throw Error(
            QStringLiteral("No se pudieron leer las preferencias: %1").arg(_settings->fileName()));
    QMap<QString, QString> values;
    const QStringList keys = _settings->allKeys();
    for (const QString& key : keys)
        values.insert(key, _settings->value(key).toString());
    co_return values;
}

QCoro::Task<> NativeServices::setPreference(QString key, QString value) {
    _settings->setValue(key, value);
    _commit();
    co_return;
}

QCoro::Task<> NativeServices::removePreference(QString key) {
    _settings->remove(key);
    _commit();
    co_return;
}

void NativeServices::_commit() {
    // The preferences name the account: readable by this user only.
    platform::makePrivateFile(_settings->fileName());
    _settings->sync();
    if (_settings->status() != QSettings::NoError)
        throw Error(QStringLiteral("No se pudieron guardar las preferencias: %1")
                        .arg(_settings->fileName()));
}

} // namespace ondrel::host
