/*
 * Shows passing messages one at a time as a dark label over the bottom of its parent window.
 * enqueue appends to a waiting list and shows a message at once only when the timer is idle. The
 * single-shot timer hides each message after _duration and shows the next one. The window's resize
 * events keep a visible message placed.
 */
#include "ui/toast_queue.h"

#include <QAccessible>
#include <QEvent>

namespace ondrel {

ToastQueue::ToastQueue(QWidget* window) : QLabel(window) {
    setObjectName(QStringLiteral("toast"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    setStyleSheet(QStringLiteral("QLabel#toast { background: #1F2937; color: white; "
                                 "border-radius: 8px; padding: 12px 18px; }"));
    setAccessibleName(QStringLiteral("Aviso"));
    hide();
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] {
        hide();
        _showNext();
    });
    window->installEventFilter(this);
}

void ToastQueue::enqueue(const QString& text) {
    _waiting.append(text);
    if (!_timer.isActive())
        _showNext();
}

void ToastQueue::_showNext() {
    if (_waiting.isEmpty())
        return;
    const QString text = _waiting.takeFirst();
    setText(text);
    setAccessibleDescription(text);
    _place();
    show();
    raise();
    // An Alert accessibility event lets assistive tools announce the message as it appears.
    QAccessibleEvent event(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
    _timer.start(_duration);
    Q_EMIT shown(text);
}

// Bottom centre of the window, at most 560 wide, above everything else.
void ToastQueue::_place() {
    QWidget* window = parentWidget();
    if (!window)
        return;
    // 32 narrower than the window, up to 560. A 400-wide window gives 368, placed at x = 16, with
    // its bottom edge 24 above the window's.
    const int width = qMin(560, window->width() - 32);
    const int height = heightForWidth(width);
    setGeometry((window->width() - width) / 2, window->height() - height - 24, width, height);
}

bool ToastQueue::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        _place();
    return QLabel::eventFilter(watched, event);
}

} // namespace ondrel
