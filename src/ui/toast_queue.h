#pragma once

#include <QLabel>
#include <QString>
#include <QTimer>

#include <chrono>

namespace ondrel {

// The transient messages of one window: a dark strip floating at the bottom of the
// window it is given, showing one text at a time; texts that come while one shows wait
// their turn and follow one after another.
class ToastQueue : public QLabel {
    Q_OBJECT
public:
    explicit ToastQueue(QWidget* window);

    // How long each text stays up (4 seconds unless a test shortens it).
    void setDuration(std::chrono::milliseconds duration) { _duration = duration; }
    void enqueue(const QString& text);
    // Texts still waiting, oldest first (the one shown now is not among them).
    QStringList waiting() const { return _waiting; }

Q_SIGNALS:
    // A text has just been put on the screen.
    void shown(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _showNext();
    void _place();

    std::chrono::milliseconds _duration{4000};
    QStringList _waiting;
    QTimer _timer;
};

} // namespace ondrel
