#pragma once

#include <QLayout>
#include <QList>

namespace ondrel {

// Places its items left to right and starts a new line when the next one does not fit.
class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 4);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    // All the items on one line.
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;
    // Each line's items at its right end instead of its left.
    void setAlignRight(bool right) { _alignRight = right; }

private:
    // Places the items in `rect` (when `apply`) and returns the height they need.
    int _arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _gap;
    bool _alignRight = false;
};

} // namespace ondrel
