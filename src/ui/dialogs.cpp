/*
 * Builds the window's card-style dialogs and runs them as coroutines. PopupDialog is a frameless
 * QDialog with a title, a content layout and a right-aligned button row. While shown it watches
 * every press in the application, rejects itself on a press outside its widgets, and stays centred
 * over its parent window. showDialog turns a shown dialog into a task that yields its result code,
 * or nothing if the dialog is destroyed first. The confirm, name, ignore and bandwidth helpers
 * build their fields, copy values out on accepted while the widgets still exist, and return
 * nothing unless the dialog was accepted.
 */
#include "ui/dialogs.h"

#include "session/account.h"
#include "sync_engine/local/ignore_rules.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoro/QCoroFuture>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace ondrel {

namespace {

// Plain buttons are accent-coloured text on a transparent ground. Filled and Danger share one
// sheet, Danger only swapping the accent for red, with darker shades of the fill for hover and for
// the focus border.
QString buttonStyle(PopupDialog::ButtonStyle style) {
    const QColor accent = theme::accent();
    const QColor red(0xDC, 0x26, 0x26);
    switch (style) {
    case PopupDialog::ButtonStyle::Plain:
        return QStringLiteral("QPushButton { border: none; border-radius: 8px; padding: 8px 16px;"
                              " color: %1; background: transparent; font-weight: 600; }"
                              "QPushButton:hover, QPushButton:focus { background: %2; }")
            .arg(accent.name(), theme::tone(80, 240).name());
    case PopupDialog::ButtonStyle::Filled:
    case PopupDialog::ButtonStyle::Danger: {
        const QColor fill = style == PopupDialog::ButtonStyle::Danger ? red : accent;
        return QStringLiteral("QPushButton { border: 2px solid %1; border-radius: 8px;"
                              " padding: 6px 16px; color: white; background: %1;"
                              " font-weight: 600; }"
                              "QPushButton:hover { background: %2; border-color: %2; }"
                              "QPushButton:focus { border-color: %3; }")
            .arg(fill.name(), fill.darker(115).name(), fill.darker(160).name());
    }
    }
    // Reached only for a style outside the enumeration.
    return {};
}

} // namespace

PopupDialog::PopupDialog(QWidget* parent, const QString& title, int width)
    // A frameless dialog rather than a Qt::Popup: popup windows are left out of the
    // accessibility tree, so a screen reader could not reach the card's fields. The
    // popup's one behaviour we want, a press outside closing it, is done by hand below.
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    // The dialog deletes itself once closed, which is why every helper below copies its values out
    // on accepted.
    setAttribute(Qt::WA_DeleteOnClose);
    // The card is white throughout, scrolling parts included.
    QPalette card = palette();
    // The Window role takes the Base colour, the same colour paintEvent fills with.
    card.setColor(QPalette::Window, card.color(QPalette::Base));
    setPalette(card);
    setFixedWidth(width);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 18);
    layout->setSpacing(14);

    _title = new QLabel(title, this);
    _title->setObjectName(QStringLiteral("dialogTitle"));
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    QFont font = _title->font();
    font.setPixelSize(18);
    font.setWeight(QFont::DemiBold);
    _title->setFont(font);
    layout->addWidget(_title);

    _content = new QVBoxLayout;
    _content->setSpacing(8);
    layout->addLayout(_content);

    _buttons = new QHBoxLayout;
    _buttons->setSpacing(8);
    // Added before any button, so the stretch pushes every button to the right edge.
    _buttons->addStretch(1);
    layout->addSpacing(6);
    layout->addLayout(_buttons);
    setAccessibleName(title);
}

// A negative result leaves the button unconnected, for callers that wire the click themselves.
// Otherwise a click calls done(result), which closes the dialog and emits finished with that code.
// autoDefault is off so that Return is handled only by keyPressEvent.
QPushButton* PopupDialog::addButton(const QString& text, ButtonStyle style, int result) {
    auto* button = new QPushButton(text, this);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(buttonStyle(style));
    if (result >= 0)
        connect(button, &QPushButton::clicked, this, [this, result] { done(result); });
    _buttons->addWidget(button);
    return button;
}

void PopupDialog::_centre() {
    // Centres over the parent's top-level window in global coordinates; without a parent the
    // position is left to the window system.
    if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) {
        const QRect area(window->mapToGlobal(QPoint(0, 0)), window->size());
        move(area.center() - rect().center());
    }
}

void PopupDialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // A dialog whose content grew stays in the middle of its window.
    if (isVisible())
        _centre();
}

void PopupDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Sized once to the content, then capped at the window height less dialogMargin on each side,
    // never below 120 pixels, and sized again under that cap. E.g. a 600-pixel window with
    // dialogMargin 40 caps the card at 520.
    adjustSize();
    if (QWidget* window = parentWidget() ? parentWidget()->window() : nullptr) {
        // Never taller than the window it belongs to.
        setMaximumHeight(std::max(120, window->height() - 2 * dialogMargin));
        adjustSize();
    }
    _centre();
    // The application-wide filter lets eventFilter see presses on every window; hideEvent removes
    // it, so a hidden card reacts to nothing.
    qApp->installEventFilter(this);
    activateWindow();
    raise();
}

void PopupDialog::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    QDialog::hideEvent(event);
}

bool PopupDialog::ownsWidget(const QWidget* widget) const {
    // Across windows too: a combo box's list opens in a window of its own.
    for (; widget; widget = widget->parentWidget()) {
        if (widget == this)
            return true;
    }
    return false;
}

bool PopupDialog::eventFilter(QObject* watched, QEvent* event) {
    // Only mouse presses on widgets count; every other event goes on to QDialog.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        const auto* widget = static_cast<QWidget*>(watched);
        // While another popup is open, such as a dropped-down list, its presses are left to it.
        if (!ownsWidget(widget) && !QApplication::activePopupWidget()) {
            // Like a popup: the press that closes the card goes no further.
            reject();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void PopupDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        reject();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Only a button closes the dialog with a result.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void PopupDialog::paintEvent(QPaintEvent*) {
    // Painted by hand: a Base-coloured fill and a one-pixel Mid border. The rectangle is shrunk by
    // one so the right and bottom edges fall inside the widget.
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

QCoro::Task<std::optional<int>> showDialog(QDialog* dialog) {
    // Always settled with a value: the awaiter reads one.
    auto promise = std::make_shared<QPromise<std::optional<int>>>();
    QFuture<std::optional<int>> closed = promise->future();
    promise->start();
    // Only the first call counts. A dialog closed with a result also emits destroyed when it
    // deletes itself, and that later nullopt must not replace the result.
    const auto settle = [promise](std::optional<int> result) {
        if (promise->future().isFinished())
            return;
        promise->addResult(result);
        promise->finish();
    };
    // The destroyed connection has no context object, so it still fires while the dialog is being
    // deleted.
    QObject::connect(dialog, &QDialog::finished, dialog, [settle](int result) { settle(result); });
    QObject::connect(dialog, &QObject::destroyed, [settle] { settle(std::nullopt); });
    // Shown without a modal loop; the coroutine resumes from the event loop once the future
    // finishes.
    dialog->show();
    const std::optional<int> result = co_await closed;
    co_return result;
}

namespace {

// "Cancelar" and the button that accepts (`accept`, filled), named as the tests find them.
std::pair<QPushButton*, QPushButton*> addCancelAndAccept(PopupDialog* dialog,
                                                         const QString& accept) {
    auto* cancel = dialog->addButton(QStringLiteral("Cancelar"), PopupDialog::ButtonStyle::Plain,
                                     QDialog::Rejected);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* ok = dialog->addButton(accept, PopupDialog::ButtonStyle::Filled, QDialog::Accepted);
    ok->setObjectName(QStringLiteral("acceptButton"));
    return {cancel, ok};
}

} // namespace

QCoro::Task<bool> confirmDelete(QWidget* parent, QString title, QString message) {
    // Owned by Qt from here on: it deletes itself when closed.
    auto* dialog = new PopupDialog(parent, title);
    dialog->setObjectName(QStringLiteral("confirmDialog"));
    auto* text = new QLabel(message, dialog);
    text->setObjectName(QStringLiteral("confirmMessage"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    dialog->content()->addWidget(text);
    auto* cancel = dialog->addButton(QStringLiteral("Cancelar"), PopupDialog::ButtonStyle::Plain,
                                     QDialog::Rejected);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* remove = dialog->addButton(QStringLiteral("Eliminar"), PopupDialog::ButtonStyle::Danger,
                                     QDialog::Accepted);
    remove->setObjectName(QStringLiteral("deleteButton"));
    // Focus starts on Cancelar, so pressing Return without moving the focus cancels rather than
    // deletes.
    cancel->setFocus();
    const std::optional<int> result = co_await showDialog(dialog);
    // A destroyed dialog yields nullopt, which is not equal to Accepted, so it counts as not
    // confirmed.
    co_return result == QDialog::Accepted;
}

// The caller names the dialog through objectName; the field is always nameField.
QCoro::Task<std::optional<QString>> askName(QWidget* parent, QString objectName, QString title,
                                            QString fieldLabel, QString initial, QString accept) {
    auto* dialog = new PopupDialog(parent, title);
    dialog->setObjectName(objectName);
    auto* label = new QLabel(fieldLabel, dialog);
    auto* field = new QLineEdit(initial, dialog);
    field->setObjectName(QStringLiteral("nameField"));
    field->setAccessibleName(fieldLabel);
    field->setMinimumHeight(36);
    label->setBuddy(field);
    dialog->content()->addWidget(label);
    dialog->content()->addWidget(field);
    const auto [cancel, ok] = addCancelAndAccept(dialog, accept);
    // Tab goes from the field to Cancelar, then to the accept button.
    QWidget::setTabOrder(field, cancel);
    QWidget::setTabOrder(cancel, ok);
    // The text is kept when the dialog is accepted: the field goes with the dialog.
    auto text = std::make_shared<QString>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [text, field] { *text = field->text(); });
    field->setFocus();
    // All the text is selected, so typing replaces the initial name.
    field->selectAll();
    const std::optional<int> result = co_await showDialog(dialog);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    // Trimmed only here: an accepted blank field returns an empty string, not nullopt.
    co_return text->trimmed();
}

QCoro::Task<std::optional<IgnoreChoice>> askIgnore(QWidget* parent, IgnoreChoice current) {
    auto* dialog = new PopupDialog(parent, QStringLiteral("Archivos ignorados"), 460);
    dialog->setObjectName(QStringLiteral("ignoreDialog"));
    // The word joiner keeps "!" on the line of the name it re-includes.
    auto* help = new QLabel(
        QStringLiteral("Los archivos nuevos que coincidan con estos patrones no se suben al "
                       "servidor; lo ya sincronizado sigue sincronizándose. Un patrón por "
                       "línea, como en .gitignore: *.log, build/ (una carpeta), "
                       "!\u2060importante.log (vuelve a incluir). Cada carpeta puede tener "
                       "además su archivo .ondrelignore."),
        dialog);
    help->setWordWrap(true);
    help->setTextFormat(Qt::PlainText);
    auto* label = new QLabel(QStringLiteral("Patrones"), dialog);
    // The current patterns fill the field one per line.
    auto* field = new QPlainTextEdit(current.patterns.join(u'\n'), dialog);
    field->setObjectName(QStringLiteral("patternsField"));
    field->setAccessibleName(QStringLiteral("Patrones"));
    // Tab moves the focus instead of inserting a tab character, so the keyboard can still leave
    // the field.
    field->setTabChangesFocus(true);
    field->setMinimumHeight(120);
    label->setBuddy(field);
    auto* defaults =
        new QCheckBox(QStringLiteral("Ignorar lo que dejan los editores y el escritorio"), dialog);
    // The built-in patterns are listed under their check box, indented by 24 pixels.
    auto* defaultList =
        new QLabel(sync::IgnoreRules::defaultPatterns().join(QStringLiteral(", ")), dialog);
    defaultList->setTextFormat(Qt::PlainText);
    defaultList->setWordWrap(true);
    defaultList->setIndent(24);
    defaultList->setStyleSheet(QStringLiteral("color: #64748B;"));
    defaults->setObjectName(QStringLiteral("ignoreDefaultsCheck"));
    defaults->setChecked(current.defaults);
    auto* report =
        new QCheckBox(QStringLiteral("Mostrar en la actividad lo que se ignora"), dialog);
    report->setObjectName(QStringLiteral("reportIgnoredCheck"));
    report->setChecked(current.report);
    for (QWidget* widget :
         std::initializer_list<QWidget*>{help, label, field, defaults, defaultList, report})
        dialog->content()->addWidget(widget);
    addCancelAndAccept(dialog, QStringLiteral("Guardar"));
    // Read when accepted: the widgets go with the dialog.
    auto chosen = std::make_shared<IgnoreChoice>();
    QObject::connect(dialog, &QDialog::accepted, dialog, [chosen, field, defaults, report] {
        chosen->defaults = defaults->isChecked();
        chosen->report = report->isChecked();
        // Blank lines are dropped, but kept lines are stored untrimmed, so spaces around a pattern
        // stay in it.
        for (const QString& line : field->toPlainText().split(u'\n')) {
            if (!line.trimmed().isEmpty())
                chosen->patterns.append(line);
        }
    });
    field->setFocus();
    const std::optional<int> result = co_await showDialog(dialog);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return *chosen;
}

QCoro::Task<std::optional<BandwidthChoice>> askBandwidth(QWidget* parent, BandwidthChoice current) {
    auto* dialog = new PopupDialog(parent, QStringLiteral("Límites de velocidad"), 420);
    dialog->setObjectName(QStringLiteral("bandwidthDialog"));
    auto* help = new QLabel(QStringLiteral("La velocidad máxima de la sincronización, entre "
                                           "todas las transferencias a la vez, en kB/s (1 kB = "
                                           "1000 bytes). Sin marcar: sin límite. Un cambio se "
                                           "aplica también a lo que se está transfiriendo."),
                            dialog);
    help->setWordWrap(true);
    help->setTextFormat(Qt::PlainText);
    dialog->content()->addWidget(help);
    // One row per direction: the check box turns the limit on, the field holds it.
    const auto addRow = [&](const char* name, const QString& text, qint64 value) {
        auto* row = new QHBoxLayout;
        auto* on = new QCheckBox(text, dialog);
        on->setObjectName(QString::fromLatin1(name) + QStringLiteral("Check"));
        on->setChecked(value > 0);
        auto* field = new QSpinBox(dialog);
        field->setObjectName(QString::fromLatin1(name) + QStringLiteral("Field"));
        field->setAccessibleName(text);
        // QSpinBox holds an int, so the upper bound is the smaller of maxBandwidthLimitKBps and
        // 2000000000, inside int's range.
        field->setRange(1, int(std::min<qint64>(maxBandwidthLimitKBps, 2000000000)));
        // A limit of 0 or less reads as off: the box starts unchecked, and the disabled field
        // shows 1000 as a starting value.
        field->setValue(value > 0 ? int(value) : 1000);
        field->setSuffix(QStringLiteral(" kB/s"));
        field->setEnabled(value > 0);
        // Checking or unchecking the box enables or disables its field, so a limit can only be
        // typed while it is on.
        QObject::connect(on, &QCheckBox::toggled, field, &QSpinBox::setEnabled);
        row->addWidget(on);
        row->addStretch(1);
        row->addWidget(field);
        dialog->content()->addLayout(row);
        return std::pair{on, field};
    };
    const auto [uploadOn, uploadField] =
        addRow("uploadLimit", QStringLiteral("Limitar la subida"), current.uploadKBps);
    const auto [downloadOn, downloadField] =
        addRow("downloadLimit", QStringLiteral("Limitar la bajada"), current.downloadKBps);
    addCancelAndAccept(dialog, QStringLiteral("Guardar"));
    // Read when accepted: the widgets go with the dialog.
    auto chosen = std::make_shared<BandwidthChoice>();
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [chosen, uploadOn, uploadField, downloadOn, downloadField] {
                         // An unchecked row saves 0, the same value that opens the dialog with
                         // that row off.
                         chosen->uploadKBps = uploadOn->isChecked() ? uploadField->value() : 0;
                         chosen->downloadKBps =
                             downloadOn->isChecked() ? downloadField->value() : 0;
                     });
    // Focus starts on the first check box, the top of the tab order.
    uploadOn->setFocus();
    const std::optional<int> result = co_await showDialog(dialog);
    if (result != QDialog::Accepted)
        co_return std::nullopt;
    co_return *chosen;
}

} // namespace ondrel
