#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QString>

namespace ondrel::host {

// Keeps the program to one instance per user: two instances would sync the same folder
// with the same manifest. The first instance listens on a per-user local socket; a
// later start connects to it, which asks the first to show its window (or to act on a file,
// "--share PATH" and the like), and then ends. One request per line: "activate", or
// "action <name> <percent-encoded absolute path>".
class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);

    // True when no other instance answers: this one is the program and now listens for
    // later starts. False when another instance answered and was asked to come forward.
    bool claim(const QByteArray& message = activateMessage());
    static QByteArray activateMessage();
    static QByteArray fileActionMessage(const QString& action, const QString& absolutePath);

    // The user's socket: in the runtime folder when there is one, else named after the
    // user id in the system's temporary folder.
    static QString defaultName();

Q_SIGNALS:
    // A later start asked this instance to show its window.
    void activationRequested();
    // A later start asked for an action on a file ("share", "lock", …).
    void fileActionRequested(const QString& action, const QString& absolutePath);

private:
    void _read(QLocalSocket* socket);

    QString _name;
    QLocalServer _server;
};

} // namespace ondrel::host
