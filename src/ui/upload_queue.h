#pragma once

// Uploads of local files started from the file browser ("Subir archivo" or files dropped
// on the listing), one after another, each streamed from disk in chunks into the folder
// that was in view when it was asked for. The running one can be cancelled: it stops
// after the chunk on the wire and is never completed, so the server lists nothing.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>

namespace ondrel {

class RealtimeService;

class UploadQueue : public QObject {
    Q_OBJECT
public:
    explicit UploadQueue(RealtimeService& service, QObject* parent = nullptr);

    // Queues local files for the folder in view. Empty files upload nothing.
    void enqueue(const QStringList& paths);
    bool busy() const { return _running; }
    const QString& currentName() const { return _name; }
    int percent() const { return _percent; }
    // Stops the running upload after its current chunk; queued ones still run.
    void cancel();

Q_SIGNALS:
    void changed();
    // A failed upload: the error's text.
    void failed(QString text);

private:
    struct Pending {
        QString path;
        std::optional<qint64> folderId;
    };
    QCoro::Task<> _run();
    QCoro::Task<> _upload(Pending pending);

    RealtimeService& _service;
    std::deque<Pending> _pending;
    bool _running = false;
    QString _name;
    int _percent = 0;
    std::shared_ptr<bool> _cancelled;
};

} // namespace ondrel
