/*
 * Collects conflicts, errors and messages while the main window is inactive, and shows them
 * through the show callback at most once per spacing. _add queues an item and tries flush at once.
 * flush drops everything if the window has become active, or arms the single-shot timer for the
 * rest of the spacing, or builds one summary and records the time. The clock and the window check
 * are replaceable callbacks, by default steady time and never active.
 */
#include "ui/desktop_notifier.h"

#include <QFileInfo>
#include <QStringList>

namespace ondrel {

namespace {

const QString kTitle = QStringLiteral("Ondrel Cloud");

std::chrono::milliseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
}

} // namespace

DesktopNotifier::DesktopNotifier(QObject* parent)
    : QObject(parent), windowActive([] { return false; }), now(steadyNow) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &DesktopNotifier::flush);
}

void DesktopNotifier::addActivity(const SyncActivity& item) {
    if (item.kind == SyncActivity::Kind::conflict)
        _add(Kind::conflict, QFileInfo(item.path).fileName());
    else if (item.kind == SyncActivity::Kind::error && !item.detail.isEmpty())
        _add(Kind::error, item.detail);
}

void DesktopNotifier::addMessage(const QString& text) {
    if (!text.isEmpty())
        _add(Kind::message, text);
}

void DesktopNotifier::_add(Kind kind, QString text) {
    // Items arriving while the window is active are never queued.
    if (windowActive())
        return;
    _pending.push_back({kind, std::move(text)});
    flush();
}

void DesktopNotifier::flush() {
    if (_pending.empty())
        return;
    // The window came to the front in the meantime: it shows all of it.
    if (windowActive()) {
        _pending.clear();
        return;
    }
    const std::chrono::milliseconds at = now();
    // E.g. shown at 10000 ms and flushed at 12000 ms: the timer is armed for the remaining 3000
    // ms, and later items wait for that same timer.
    if (_lastShown && at - *_lastShown < spacing) {
        if (!_timer.isActive())
            _timer.start(spacing - (at - *_lastShown));
        return;
    }
    _timer.stop();
    const QString body = _summary(_pending);
    _pending.clear();
    _lastShown = at;
    // Without a show callback the items are still consumed and the time still recorded.
    if (show)
        show(kTitle, body);
}

// One line per kind: the item itself when it is alone, a count when there are several.
QString DesktopNotifier::_summary(const std::vector<Item>& items) {
    QStringList lines;
    // Kinds are told in a fixed order: conflicts, errors, messages. A single item gives its own
    // text through last, and several give a count, so three errors read "3 errores de
    // sincronización".
    const auto line = [&items, &lines](Kind kind, const auto& single, const QString& several) {
        qsizetype count = 0;
        const Item* last = nullptr;
        for (const Item& item : items) {
            if (item.kind == kind) {
                ++count;
                last = &item;
            }
        }
        if (count == 1)
            lines.append(single(last->text));
        else if (count > 1)
            lines.append(several.arg(count));
    };
    line(
        Kind::conflict,
        [](const QString& name) {
            return QStringLiteral("Se guardó una copia en conflicto de %1").arg(name);
        },
        QStringLiteral("%1 archivos en conflicto"));
    const auto itself = [](const QString& text) { return text; };
    line(Kind::error, itself, QStringLiteral("%1 errores de sincronización"));
    line(Kind::message, itself, QStringLiteral("%1 avisos nuevos"));
    return lines.join(QLatin1Char('\n'));
}

} // namespace ondrel
