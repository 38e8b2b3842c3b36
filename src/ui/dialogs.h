#pragma once

// The small dialogs of the file browser: a card over the main window that closes as
// "Cancelar" when the user clicks outside it or presses Escape. Return or Space presses
// the focused button; a text field has no submit action of its own.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QString>
#include <QStringList>

#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ondrel {

class PopupDialog : public QDialog {
    Q_OBJECT
public:
    enum class ButtonStyle { Plain, Filled, Danger };

    PopupDialog(QWidget* parent, const QString& title, int width = 400);

    // The least room kept between the dialog and its window's top and bottom edges.
    static constexpr int dialogMargin = 12;

    // Where the content goes, between the title and the buttons.
    QVBoxLayout* content() const { return _content; }
    // Adds a button to the right-aligned row at the bottom, left to right; pressing it
    // closes the dialog with `result` (nothing else when `result` is negative).
    QPushButton* addButton(const QString& text, ButtonStyle style, int result);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool ownsWidget(const QWidget* widget) const;
    // In the middle of the window it belongs to.
    void _centre();

    QLabel* _title;
    QVBoxLayout* _content;
    QHBoxLayout* _buttons;
};

// Opens the dialog and completes when it is closed: its result, or nothing when the
// dialog went away without one.
QCoro::Task<std::optional<int>> showDialog(QDialog* dialog);

// The delete confirmation: true for "Eliminar", false for "Cancelar" or any other way
// of closing it.
QCoro::Task<bool> confirmDelete(QWidget* parent, QString title, QString message);

// A dialog with one text field: the trimmed text when `accept` is pressed, nothing
// otherwise.
QCoro::Task<std::optional<QString>> askName(QWidget* parent, QString objectName, QString title,
                                            QString fieldLabel, QString initial, QString accept);

// What the sync keeps off the server: the default list on or off, the user's patterns, and
// whether the activity list names what they keep out.
struct IgnoreChoice {
    bool defaults = true;
    QStringList patterns;
    bool report = false;
};
// The editor of that choice: the new one when "Guardar" is pressed, nothing otherwise.
QCoro::Task<std::optional<IgnoreChoice>> askIgnore(QWidget* parent, IgnoreChoice current);

// The sync's bandwidth limits in kB/s (1 kB = 1000 bytes); 0: no limit.
struct BandwidthChoice {
    qint64 uploadKBps = 0;
    qint64 downloadKBps = 0;
};
// The editor of those limits: the new ones when "Guardar" is pressed, nothing otherwise.
QCoro::Task<std::optional<BandwidthChoice>> askBandwidth(QWidget* parent, BandwidthChoice current);

} // namespace ondrel
