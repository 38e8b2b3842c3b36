/*
 * Lays out child items in rows that wrap, so a header or breadcrumb can sit on one line when wide
 * and on several when narrow. Qt calls setGeometry to place items and heightForWidth to size the
 * widget; both go through _arrange, which runs the same line-breaking pass and only differs in
 * whether it moves the items. sizeHint assumes everything on a single line, while minimumSize is
 * just the largest single item. Items reported empty (such as hidden widgets) take no space and no
 * gap.
 */
#include "ui/flow_layout.h"

#include <QWidget>

namespace ondrel {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), _gap(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns every item added through addItem, so each one still held is deleted here.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    _items.append(item);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size())
        return nullptr;
    return _items.takeAt(index);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    QSize size;
    int shown = 0;
    for (const QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        size.rwidth() += hint.width();
        size.setHeight(std::max(size.height(), hint.height()));
        ++shown;
    }
    // Gaps go only between shown items: three items give two gaps, and none or one item gives no
    // gap.
    size.rwidth() += std::max(0, shown - 1) * _gap;
    const QMargins m = contentsMargins();
    return size.expandedTo(minimumSize()) + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int y = area.y();
    // One line at a time: its items, then where they go (pushed right when so aligned).
    QList<std::pair<QLayoutItem*, QSize>> line;
    int lineWidth = 0;
    int lineHeight = 0;
    const auto place = [&] {
        // With right alignment the line above starts at x 6 (100 - 94); a line wider than the area
        // starts at its left edge.
        int x = area.x() + (_alignRight ? std::max(0, area.width() - lineWidth) : 0);
        for (const auto& [item, hint] : line) {
            if (apply)
                item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + _gap;
        }
    };
    for (QLayoutItem* item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        const int width = line.isEmpty() ? hint.width() : lineWidth + _gap + hint.width();
        // The first item of a line stays there even when it is wider than the area, so a line is
        // never empty and the loop always moves forward.
        if (!line.isEmpty() && width > area.width()) {
            place();
            y += lineHeight + _gap;
            line.clear();
            lineWidth = 0;
            lineHeight = 0;
        }
        lineWidth = line.isEmpty() ? hint.width() : lineWidth + _gap + hint.width();
        line.append({item, hint});
        lineHeight = std::max(lineHeight, hint.height());
    }
    place();
    // The top margin is already inside y, because area starts below it; only the bottom margin is
    // added here.
    return y + lineHeight - rect.y() + contentsMargins().bottom();
}

} // namespace ondrel
