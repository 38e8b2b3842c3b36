#pragma once

// Painting and input of the file browser's rows: folder rows and cards, section titles,
// file rows with their kind tile, lock badge and buttons. The buttons are drawn, not
// widgets, so a folder of ten thousand files costs what the viewport shows.

#include "ui/file_list_model.h"

#include <QListView>
#include <QPersistentModelIndex>
#include <QPixmap>
#include <QStyledItemDelegate>

#include <memory>

namespace ondrel {

class FileListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using Action = FileListModel::Action;

    explicit FileListDelegate(QListView* view);
    ~FileListDelegate() override;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where the button of `action` sits in a row drawn at `rect`; empty when the row has
    // no such button.
    QRect actionRect(const QModelIndex& index, const QRect& rect, Action action) const;
    // The button at `pos` in a row drawn at `rect`, if any.
    std::optional<Action> actionAt(const QModelIndex& index, const QRect& rect,
                                   const QPoint& pos) const;

    // The button of the current row that the keyboard has reached (-1: the row itself).
    int focusedAction = -1;

Q_SIGNALS:
    void actionTriggered(const QModelIndex& index, FileListModel::Action action);

private:
    // The texts of a row, each in its own font.
    enum class Text { SectionTitle, Name, Subtitle, Badge };
    struct Looks;

    const FileListModel::Row* _row(const QModelIndex& index) const;
    int _rowWidth() const;
    Looks& _looks(const QFont& base) const;
    int _badgeWidth(const FileListModel::Row& row, const QFont& base) const;
    // One line of `text` placed in `rect` as QPainter::drawText places it with `flags`,
    // cut with an ellipsis at the rect's width when `elide` is set.
    void _drawLine(QPainter* painter, const QFont& base, Text font, const QString& text,
                   const QRect& rect, int flags, bool elide = true) const;
    // A rounded rectangle filled with `color`.
    void _drawRounded(QPainter* painter, const QFont& base, const QRect& rect, qreal radius,
                      const QColor& color) const;
    // The line under a row, `length` pixels long from `from`.
    void _drawSeparator(QPainter* painter, const QPoint& from, int length,
                        const QColor& color) const;

    QListView* _view;
    QPoint _mouse{-1, -1};
    QPersistentModelIndex _pressed;
    mutable QPixmap _separator;
    mutable int _separatorLength = -1;
    mutable QColor _separatorColor;
    mutable std::unique_ptr<Looks> _looksCache;
};

// The list of the file browser: rows in the list layout; cards that wrap between
// full-width titles and rows in the grid layout. From the keyboard, Left and Right walk
// the buttons of the current row and Return or Space presses the one reached (or opens
// the folder of the row).
class FileListView : public QListView {
    Q_OBJECT
public:
    explicit FileListView(QWidget* parent = nullptr);
    FileListDelegate* delegate() const { return _delegate; }
    void setGridLayout(bool grid);
    // The first and last rows the viewport shows now ({0, -1} when none), laid out first
    // if a layout is pending.
    std::pair<int, int> rowsOnScreen();
    // What a row offers in its context menu (and to assistive technology): its buttons,
    // and "Abrir" first for a folder.
    static QList<FileListModel::Action> menuActions(const FileListModel::Row& row);
    // The name of an action there: the text of its button ("Abrir" for a folder too).
    static QString actionName(FileListModel::Action action);
    // Does what pressing the row's button of `action` does, with the row made current;
    // nothing when the row does not offer the action.
    void trigger(const QModelIndex& index, FileListModel::Action action);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    FileListDelegate* _delegate;
    bool _grid = false;
};

} // namespace ondrel
