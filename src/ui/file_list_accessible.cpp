/*
 * Exposes each FileListView to assistive technology through a factory registered with Qt's
 * accessibility layer. The factory gives each FileListView a ListAccessible. That list reports the
 * model's rows under the view's root as its children and makes a RowAccessible for a row only when
 * one is asked for. It registers each one so the row keeps one id, and keeps those ids in a
 * row-to-id map that it deletes when it is destroyed. A row reads its name and description from
 * the model's accessible roles, offers the actions of the row's menu, and carries one out through
 * FileListView::trigger, as a click would.
 */
#include "ui/file_list_accessible.h"

#include "ui/file_list_delegate.h"
#include "ui/file_list_model.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QWindow>

namespace ondrel {

namespace {

using Action = FileListModel::Action;

// One row of a FileListView. It follows its row while the listing keeps its entries and
// is no longer valid once the listing is replaced.
class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    // The view is held as a QPointer and the row as a persistent index, so a deleted view or a
    // reset model turns the row invalid instead of leaving it dangling.
    RowAccessible(FileListView* view, const QModelIndex& index) : _view(view), _index(index) {}

    FileListView* view() const { return _view; }
    int row() const { return _index.row(); }

    bool isValid() const override { return _view && _index.isValid(); }
    QObject* object() const override { return nullptr; }
    // Reports the native window of the view's top-level widget.
    QWindow* window() const override { return _view ? _view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override {
        return QAccessible::queryAccessibleInterface(_view);
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    void setText(QAccessible::Text, const QString&) override {}

    QString text(QAccessible::Text which) const override {
        if (!isValid())
            return {};
        switch (which) {
        case QAccessible::Name:
            return _index.data(Qt::AccessibleTextRole).toString();
        case QAccessible::Description:
            return _index.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }

    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect shown = _view->visualRect(_index);
        // visualRect is in viewport coordinates; moving it by the viewport's global origin gives
        // screen coordinates. For example, a viewport at (100, 200) and a row at (0, 60) gives
        // (100, 260).
        return shown.translated(_view->viewport()->mapToGlobal(QPoint(0, 0)));
    }

    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        // Rows scrolled away are there, but not shown.
        if (!_view->isVisible() ||
            !_view->visualRect(_index).intersects(_view->viewport()->rect())) {
            s.invisible = true;
            s.offscreen = true;
        }
        // The current row is always active, but it is focused only while the view itself holds
        // keyboard focus.
        if (_view->currentIndex() == _index) {
            s.focused = _view->hasFocus();
            s.active = true;
        }
        return s;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        QStringList names;
        for (const Action action : _actions())
            names.append(FileListView::actionName(action));
        return names;
    }
    // The names are already the texts the row shows, so they serve as their own localized name and
    // description.
    QString localizedActionName(const QString& name) const override { return name; }
    QString localizedActionDescription(const QString& name) const override { return name; }
    QStringList keyBindingsForAction(const QString& name) const override {
        for (const Action action : _actions())
            if (FileListView::actionName(action) == name) {
                const QString keys = FileListModel::shortcutText(action);
                // An action with no shortcut text reports no key binding, not an empty one.
                return keys.isEmpty() ? QStringList() : QStringList{keys};
            }
        return {};
    }
    // A name that matches none of the row's actions does nothing; trigger checks again that the
    // action is offered.
    void doAction(const QString& name) override {
        for (const Action action : _actions())
            if (FileListView::actionName(action) == name) {
                _view->trigger(_index, action);
                return;
            }
    }

private:
    QList<Action> _actions() const {
        const auto* model =
            isValid() ? qobject_cast<const FileListModel*>(_view->model()) : nullptr;
        // The row number is checked against rowCount before model->row is used, so a stale row
        // yields no actions.
        if (!model || _index.row() >= model->rowCount())
            return {};
        return FileListView::menuActions(model->row(_index.row()));
    }

    QPointer<FileListView> _view;
    QPersistentModelIndex _index;
};

// The list itself: its rows are its children (the scroll bars are not told about).
class ListAccessible : public QAccessibleWidget {
public:
    explicit ListAccessible(FileListView* view) : QAccessibleWidget(view, QAccessible::List) {}
    // Row interfaces are owned by Qt's registry once registered, so they are removed by id here.
    ~ListAccessible() override {
        for (const QAccessible::Id id : std::as_const(_rows))
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override {
        // Without a model the list has no children; otherwise it counts the rows under the view's
        // root index.
        const QAbstractItemModel* model = _view()->model();
        return model ? model->rowCount(_view()->rootIndex()) : 0;
    }

    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        // A row keeps its interface (and so its identity on the bus) while the listing
        // keeps its entries; after a new listing the row gets a new one.
        if (const auto it = _rows.constFind(index); it != _rows.constEnd()) {
            auto* known = static_cast<RowAccessible*>(QAccessible::accessibleInterface(*it));
            // The persistent index moves with its row. If a row was inserted above, the interface
            // cached for row 3 now points at row 4, so it is deleted and row 3 gets a fresh one.
            if (known && known->isValid() && known->row() == index)
                return known;
            QAccessible::deleteAccessibleInterface(*it);
        }
        auto* made =
            new RowAccessible(_view(), _view()->model()->index(index, 0, _view()->rootIndex()));
        // The new interface's registered id is stored under the row number, which child fills
        // lazily even though it is const.
        _rows.insert(index, QAccessible::registerAccessibleInterface(made));
        return made;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        for (auto it = _rows.constBegin(); it != _rows.constEnd(); ++it)
            if (QAccessible::accessibleInterface(it.value()) == child)
                return static_cast<const RowAccessible*>(child)->isValid() ? it.key() : -1;
        return -1;
    }

    QAccessibleInterface* childAt(int x, int y) const override {
        // Screen coordinates go into viewport coordinates before indexAt, the reverse of
        // RowAccessible::rect.
        const QPoint at = _view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = _view()->indexAt(at);
        return index.isValid() ? child(index.row()) : nullptr;
    }

    QAccessibleInterface* focusChild() const override {
        const QModelIndex current = _view()->currentIndex();
        return _view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }

private:
    // widget() is the FileListView given to the constructor, so the static cast holds.
    FileListView* _view() const { return static_cast<FileListView*>(widget()); }

    mutable QHash<int, QAccessible::Id> _rows;
};

QAccessibleInterface* fileListFactory(const QString& key, QObject* object) {
    // Qt asks factories by class name; any other key returns null so other factories can answer.
    if (key != QLatin1String(FileListView::staticMetaObject.className()))
        return nullptr;
    auto* view = qobject_cast<FileListView*>(object);
    return view ? new ListAccessible(view) : nullptr;
}

} // namespace

void installFileListAccessibility() {
    // A function-local static runs its initializer once, so the constructor of every FileListView
    // may call this and the factory is installed only once.
    static const bool installed = [] {
        QAccessible::installFactory(fileListFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace ondrel
