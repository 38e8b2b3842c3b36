/*
 * Draws the file browser's list items and turns clicks and keys on them into actions.
 * FileListDelegate paints section titles, folder cards for the grid, and rows with an icon, name,
 * subtitle, lock badge, action buttons and chevron. layoutRow places a row's parts; paint,
 * actionAt and actionRect all use it, so what is drawn and what is clicked agree. Fonts, laid-out
 * texts and rounded shapes are cached in a Looks rebuilt when the base font changes, and the
 * separator is kept as one picture. FileListView shares focusedAction with the delegate. Its keys,
 * its context menu and trigger all emit the delegate's actionTriggered signal, as a click does.
 */
#include "ui/file_list_delegate.h"

#include "ui/file_list_accessible.h"
#include "ui/glyphs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QCache>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QToolTip>

#include <array>

namespace ondrel {

namespace {

using Action = FileListModel::Action;
using RowKind = FileListModel::RowKind;
using glyphs::Glyph;

constexpr int kRowHeight = 60;
constexpr int kTitleHeight = 40;
// sizeHint gives a card a cell of these sizes plus kCardGap, which is 220 by 76.
constexpr int kCardWidth = 210;
constexpr int kCardHeight = 66;
// Cards are drawn inside their cell with half the gap on every side: 10 between cards.
constexpr int kCardGap = 10;
constexpr int kMargin = 14;
// Action buttons are 32-pixel squares 2 pixels apart; a file row's icon tile is 38 pixels, while
// folder rows lead with a 24-pixel icon.
constexpr int kButton = 32;
constexpr int kButtonGap = 2;
constexpr int kTile = 38;
// The least room a name keeps in a narrow row.
constexpr int kMinName = 96;

// The orange marks the subtitle of a file locked by someone else; the red marks the delete button.
const QColor kOrange(0xEA, 0x58, 0x0C);
const QColor kRed(0xDC, 0x26, 0x26);

// The secondary colour of subtitles, idle button icons and chevrons.
QColor muted() {
    return theme::tone(40, 130);
}

// OpenFolder draws as a chevron. The return after each switch covers values outside the listed
// enumerators.
Glyph actionGlyph(Action action) {
    switch (action) {
    case Action::Rename:
        return Glyph::Pencil;
    case Action::Share:
        return Glyph::Share;
    case Action::Delete:
        return Glyph::Bin;
    case Action::Open:
        return Glyph::OpenExternal;
    case Action::Lock:
        return Glyph::LockClosed;
    case Action::Unlock:
        return Glyph::LockOpen;
    case Action::OpenFolder:
        return Glyph::Chevron;
    }
    return Glyph::Chevron;
}

Glyph kindGlyph(FileKind kind) {
    switch (kind) {
    case FileKind::Pdf:
        return Glyph::Pdf;
    case FileKind::Image:
        return Glyph::Image;
    case FileKind::Video:
        return Glyph::Video;
    case FileKind::Audio:
        return Glyph::Audio;
    case FileKind::Spreadsheet:
        return Glyph::Spreadsheet;
    case FileKind::TextDocument:
        return Glyph::TextDocument;
    case FileKind::Archive:
        return Glyph::Archive;
    case FileKind::Generic:
        return Glyph::GenericFile;
    }
    return Glyph::GenericFile;
}

// Returns a copy with its alpha replaced, so any alpha the colour had is dropped.
QColor tinted(QColor c, qreal opacity) {
    c.setAlphaF(opacity);
    return c;
}

// A text laid out for one font and one width.
struct LineKey {
    // The width is part of the key because eliding, and so the laid-out text, depends on it.
    QString text;
    int width;
    int font;
    bool elide;
    bool operator==(const LineKey&) const = default;
};

size_t qHash(const LineKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.text, key.width, key.font, key.elide);
}

// A filled rounded rectangle.
struct ShapeKey {
    int width;
    int height;
    qreal radius;
    QRgb color;
    // The device pixel ratio is part of the key because the cached picture's pixel size depends on
    // it.
    qreal ratio;
    bool operator==(const ShapeKey&) const = default;
};

size_t qHash(const ShapeKey& key, size_t seed = 0) {
    return qHashMulti(seed, key.width, key.height, key.radius, key.color, key.ratio);
}

// Where the parts of a row go. Trailing parts are placed from the right edge leftwards.
struct RowLayout {
    QRect lead;
    QRect text;
    QRect badge;
    QRect chevron;
    QList<std::pair<Action, QRect>> buttons;
};

// `badgeWidth` is the width of the row's lock badge (file rows only).
RowLayout layoutRow(const FileListModel::Row& row, const QRect& rect, int badgeWidth) {
    RowLayout l;
    // Example for a 300-wide file row at x 0 with a 70-wide badge: right is 285, and room is 285 -
    // 66 - 86 - 96 = 37. So fitting is (37 + 2) / 34 = 1 and only the first action gets a button.
    int right = rect.right() - kMargin;
    const int midY = rect.center().y();
    if (row.kind == RowKind::FolderRow || row.kind == RowKind::SearchFolder) {
        // Folder and search-folder rows end in a 16-pixel chevron, 8 pixels clear of what comes
        // before it.
        l.chevron = QRect(right - 16, midY - 8, 16, 16);
        right = l.chevron.left() - 8;
    }
    const int lead = row.kind == RowKind::FileRow ? kTile : 24;
    QList<Action> actions = FileListModel::actions(row);
    // A narrow row keeps the first characters of its name: buttons that would leave it
    // less room are left out (the context menu and the keyboard still offer them).
    const int badgeRoom = row.kind == RowKind::FileRow ? badgeWidth + 16 : 0;
    const int room = right - (rect.left() + kMargin + lead + 14) - badgeRoom - kMinName;
    // Adding one gap to the room counts n buttons as needing n × 32 + (n − 1) × 2 pixels; a
    // negative room fits none.
    const int fitting = std::max(0, (room + kButtonGap) / (kButton + kButtonGap));
    if (actions.size() > fitting)
        actions = actions.mid(0, fitting);
    // Buttons are placed from the last action leftwards. Prepending keeps them in action order,
    // and each button's right edge sits on `right`.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        const QRect button(right - kButton + 1, midY - kButton / 2, kButton, kButton);
        l.buttons.prepend({*it, button});
        right = button.left() - kButtonGap;
    }
    if (row.kind == RowKind::FileRow) {
        // The badge sits 6 pixels left of the buttons, and the text stops 10 pixels before the
        // badge.
        l.badge = QRect(right - badgeWidth - 6, midY - 11, badgeWidth, 22);
        right = l.badge.left() - 10;
    }
    l.lead = QRect(rect.left() + kMargin, midY - lead / 2, lead, lead);
    // The text takes what is left, 14 pixels past the lead icon, and never has a negative width.
    l.text = QRect(l.lead.right() + 14, rect.top(), std::max(0, right - l.lead.right() - 14),
                   rect.height());
    return l;
}

} // namespace

// What the rows are drawn with, made once and kept while the view's font stays: the fonts
// of the row's texts, each text laid out once for its font and width, and the rounded
// tiles and badges as pictures. Laying out text and filling antialiased curves made most
// of the cost of a row, paid again at every paint.
struct FileListDelegate::Looks {
    explicit Looks(const QFont& from) : base(from) {
        // The four fonts are indexed by the Text value in font(), so their order must follow that
        // enum's order.
        const auto sized = [&](int pixels, bool bold) {
            QFont f = base;
            f.setPixelSize(pixels);
            if (bold)
                f.setWeight(QFont::DemiBold);
            return f;
        };
        fonts = {sized(15, true), sized(14, false), sized(12, false), sized(11, true)};
    }
    const QFont& font(Text which) const { return fonts[size_t(which)]; }

    QFont base;
    std::array<QFont, 4> fonts;
    // Enough for every text of the rows on screen several times over.
    QCache<LineKey, QTextLayout> lines{2048};
    QHash<ShapeKey, QPixmap> shapes;
    // One width per lock state, indexed by the state's value; -1 means not measured yet.
    std::array<int, 4> badgeWidths{-1, -1, -1, -1};
};

FileListDelegate::FileListDelegate(QListView* view) : QStyledItemDelegate(view), _view(view) {}

FileListDelegate::~FileListDelegate() = default;

// A change of base font drops every cached layout, shape and badge width, because they were all
// made for the old font.
FileListDelegate::Looks& FileListDelegate::_looks(const QFont& base) const {
    if (!_looksCache || _looksCache->base != base)
        _looksCache = std::make_unique<Looks>(base);
    return *_looksCache;
}

// A badge is as wide as its text plus 18 pixels of padding. It is measured once per lock state,
// and rows other than file rows have no badge.
int FileListDelegate::_badgeWidth(const FileListModel::Row& row, const QFont& base) const {
    if (row.kind != RowKind::FileRow)
        return 0;
    Looks& looks = _looks(base);
    const FileLockState::Lock lock = row.file->lockState();
    int& width = looks.badgeWidths[size_t(lock)];
    if (width < 0)
        width = QFontMetrics(looks.font(Text::Badge))
                    .horizontalAdvance(FileListModel::badgeText(lock)) +
                18;
    return width;
}

void FileListDelegate::_drawLine(QPainter* painter, const QFont& base, Text font,
                                 const QString& text, const QRect& rect, int flags,
                                 bool elide) const {
    Looks& looks = _looks(base);
    const LineKey key{text, rect.width(), int(font), elide};
    QTextLayout* layout = looks.lines.object(key);
    if (!layout) {
        const QFont& f = looks.font(font);
        // On a miss the text is laid out once, against the viewport's metrics, and handed to the
        // cache, which owns it from then on.
        layout = new QTextLayout(
            // A name keeps its end (its extension) and loses its middle.
            elide ? QFontMetrics(f).elidedText(
                        text, font == Text::Name ? Qt::ElideMiddle : Qt::ElideRight, rect.width())
                  : text,
            f, _view->viewport());
        layout->setCacheEnabled(true);
        layout->beginLayout();
        // Never wrapped: one line as wide as it needs.
        layout->createLine().setLineWidth(0x01000000);
        layout->endLayout();
        looks.lines.insert(key, layout);
    }
    // Placed as drawText places a single line in a rectangle.
    const QTextLine line = layout->lineAt(0);
    const qreal height = line.ascent() + line.descent();
    qreal x = 0;
    qreal y = 0;
    // Only vertical alignment and AlignHCenter move the line; any other horizontal flag leaves it
    // at the left edge. For example, a 20-high rectangle holding a 16-high line gives y 4 for
    // AlignBottom and 2 for AlignVCenter.
    if (flags & Qt::AlignBottom)
        y = rect.height() - height;
    else if (flags & Qt::AlignVCenter)
        y = (rect.height() - height) / 2;
    if (flags & Qt::AlignHCenter)
        x = (rect.width() - line.horizontalAdvance()) / 2;
    layout->draw(painter, QPointF(rect.x() + x, rect.y() + y));
}

void FileListDelegate::_drawRounded(QPainter* painter, const QFont& base, const QRect& rect,
                                    qreal radius, const QColor& color) const {
    // One picture is kept per size, radius, colour and pixel ratio, and it is copied at the
    // rectangle's top-left.
    const qreal ratio = painter->device()->devicePixelRatio();
    const ShapeKey key{rect.width(), rect.height(), radius, color.rgba(), ratio};
    QHash<ShapeKey, QPixmap>& shapes = _looks(base).shapes;
    auto it = shapes.constFind(key);
    if (it == shapes.constEnd()) {
        // The picture is made in device pixels. At ratio 2, a 38 by 38 tile is 76 by 76 pixels but
        // still paints 38 by 38.
        QPixmap picture(rect.size() * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(0, 0, rect.width(), rect.height()), radius, radius);
        p.end();
        it = shapes.insert(key, picture);
    }
    painter->drawPixmap(rect.topLeft(), *it);
}

const FileListModel::Row* FileListDelegate::_row(const QModelIndex& index) const {
    const auto* model = qobject_cast<const FileListModel*>(index.model());
    // Null when the index is not from a FileListModel or lies past its rows; every caller then
    // draws or handles nothing.
    if (!model || !index.isValid() || index.row() >= model->rowCount())
        return nullptr;
    return &model->row(index.row());
}

int FileListDelegate::_rowWidth() const {
    // At least 1, so a full-width item never gets a zero width while the viewport has none.
    return std::max(1, _view->viewport()->width());
}

QSize FileListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    const FileListModel::Row* row = _row(index);
    if (!row)
        return {};
    switch (row->kind) {
    case RowKind::SectionTitle:
        return {_rowWidth(), kTitleHeight};
    case RowKind::FolderCard:
        return {kCardWidth + kCardGap, kCardHeight + kCardGap};
    default:
        return {_rowWidth(), kRowHeight};
    }
}

// The row is laid out again with the view's font, so a tooltip can be tied to the button's own
// rectangle.
QRect FileListDelegate::actionRect(const QModelIndex& index, const QRect& rect,
                                   Action action) const {
    const FileListModel::Row* row = _row(index);
    if (!row)
        return {};
    for (const auto& [a, r] : layoutRow(*row, rect, _badgeWidth(*row, _view->font())).buttons)
        if (a == action)
            return r;
    return {};
}

// Only buttons that fit the row's width can be hit; actions left out of the layout return nothing
// here.
std::optional<Action> FileListDelegate::actionAt(const QModelIndex& index, const QRect& rect,
                                                 const QPoint& pos) const {
    const FileListModel::Row* row = _row(index);
    if (!row)
        return std::nullopt;
    for (const auto& [a, r] : layoutRow(*row, rect, _badgeWidth(*row, _view->font())).buttons)
        if (r.contains(pos))
            return a;
    return std::nullopt;
}

void FileListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const FileListModel::Row* row = _row(index);
    if (!row)
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = option.palette;
    const QFont& base = option.font;
    const bool hover = option.state & QStyle::State_MouseOver;
    // The keyboard highlight shows only while the view itself has focus, not just when the item is
    // current.
    const bool current = (option.state & QStyle::State_HasFocus) && _view->hasFocus();

    if (row->kind == RowKind::SectionTitle) {
        painter->setPen(pal.color(QPalette::WindowText));
        _drawLine(painter, base, Text::SectionTitle, row->title,
                  option.rect.adjusted(kMargin, 0, -kMargin, -6), Qt::AlignLeft | Qt::AlignBottom,
                  false);
        painter->restore();
        return;
    }

    if (row->kind == RowKind::FolderCard) {
        // Insetting by half the gap plus half a pixel puts a 1-pixel pen on pixel centres, so the
        // card's outline stays sharp.
        const QRectF card = QRectF(option.rect)
                                .adjusted(kCardGap / 2.0 + 0.5, kCardGap / 2.0 + 0.5,
                                          -kCardGap / 2.0 - 0.5, -kCardGap / 2.0 - 0.5);
        // The card the keyboard is on: a ring of two pixels in the accent colour.
        painter->setPen(
            QPen(hover || current ? theme::accent() : pal.color(QPalette::Mid), current ? 2 : 1));
        painter->setBrush(current ? tinted(theme::accent(), 0.06)
                          : hover ? theme::tone(80, 247)
                                  : pal.color(QPalette::Base));
        painter->drawRoundedRect(card, 10, 10);
        const QRect icon(int(card.left()) + 14, int(card.center().y()) - 12, 24, 24);
        painter->drawPixmap(icon, glyphs::pixmap(Glyph::Folder, theme::accent(), 24));
        const QRect text(icon.right() + 12, int(card.top()), int(card.right()) - icon.right() - 24,
                         int(card.height()));
        painter->setPen(pal.color(QPalette::Text));
        _drawLine(painter, base, Text::Name, row->title, text, Qt::AlignLeft | Qt::AlignVCenter);
        painter->restore();
        return;
    }

    // Rows.
    const QRect rect = option.rect;
    // The row the keyboard is on is tinted in the accent colour, and ringed while Return
    // acts on the row itself rather than on one of its buttons.
    if (current)
        painter->fillRect(rect, tinted(theme::accent(), hover ? 0.09 : 0.06));
    else if (hover)
        painter->fillRect(rect, theme::tone(80, 246));
    _drawSeparator(painter, QPoint(rect.left() + kMargin, rect.bottom()),
                   rect.width() - 2 * kMargin - 1, pal.color(QPalette::Midlight));

    const RowLayout l = layoutRow(*row, rect, _badgeWidth(*row, base));
    // focusedAction belongs only to the current row; every other row paints as if no button were
    // focused.
    const int focusedButton = current && index == _view->currentIndex() ? focusedAction : -1;
    // The row gets its ring when no button is focused, or when the focused action has no button
    // shown because a narrow row left it out.
    if (current && (focusedButton < 0 || focusedButton >= l.buttons.size())) {
        painter->setPen(QPen(theme::accent(), 2));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(rect).adjusted(2, 2, -2, -2), 8, 8);
    }
    if (row->kind == RowKind::FileRow) {
        const auto [kind, color] = FileListModel::_fileIcon(row->file->name, row->file->mimeType);
        _drawRounded(painter, base, l.lead, 8, tinted(color, 0.1));
        painter->drawPixmap(l.lead.adjusted(9, 9, -9, -9),
                            glyphs::pixmap(kindGlyph(kind), color, 20));

        const FileLockState::Lock lock = row->file->lockState();
        const bool other = lock == FileLockState::Lock::LockedByOther;
        // In a 60-high row the name fills y 10 to 30, aligned to the bottom, and the subtitle
        // starts at y 32 below it.
        const QRect title(l.text.left(), rect.top() + 10, l.text.width(), rect.height() / 2 - 10);
        const QRect sub(l.text.left(), rect.center().y() + 2, l.text.width(),
                        rect.height() / 2 - 12);
        painter->setPen(pal.color(QPalette::Text));
        _drawLine(painter, base, Text::Name, row->title, title, Qt::AlignLeft | Qt::AlignBottom);
        painter->setPen(other ? kOrange : muted());
        _drawLine(painter, base, Text::Subtitle, FileListModel::subtitle(*row->file), sub,
                  Qt::AlignLeft | Qt::AlignTop);

        const QColor badge = FileListModel::badgeColor(lock);
        _drawRounded(painter, base, l.badge, 11, tinted(badge, 0.1));
        painter->setPen(badge);
        _drawLine(painter, base, Text::Badge, FileListModel::badgeText(lock), l.badge,
                  Qt::AlignCenter, false);
    } else {
        painter->drawPixmap(l.lead, glyphs::pixmap(Glyph::Folder, theme::accent(), 24));
        painter->setPen(pal.color(QPalette::Text));
        _drawLine(painter, base, Text::Name, row->title, l.text, Qt::AlignLeft | Qt::AlignVCenter);
    }

    // _mouse is one position shared by every row, so it lights a button only while it lies inside
    // this row and the row is hovered.
    const bool rowHovered = rect.contains(_mouse) && hover;
    for (int i = 0; i < l.buttons.size(); ++i) {
        const auto& [action, r] = l.buttons[i];
        const bool danger = action == Action::Delete;
        const bool focused = focusedButton == i;
        // A button is tinted while the mouse is over it or the keyboard is on it, with a slightly
        // stronger tint for the keyboard.
        const bool lit = (rowHovered && r.contains(_mouse)) || focused;
        if (lit)
            _drawRounded(painter, base, r, 8,
                         tinted(danger ? kRed : theme::accent(), focused ? 0.14 : 0.1));
        if (focused) {
            painter->setPen(QPen(theme::accent(), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(r).adjusted(1, 1, -1, -1), 8, 8);
        }
        // The delete icon is always red; the others turn to the accent colour while lit.
        const QColor color = danger ? kRed : (lit ? theme::accent() : muted());
        painter->drawPixmap(r.adjusted(7, 7, -7, -7),
                            glyphs::pixmap(actionGlyph(action), color, 18));
    }
    if (!l.chevron.isNull())
        painter->drawPixmap(l.chevron, glyphs::pixmap(Glyph::Chevron, muted(), 16));
    painter->restore();
}

void FileListDelegate::_drawSeparator(QPainter* painter, const QPoint& from, int length,
                                      const QColor& color) const {
    // Stroking an antialiased line costs as much as the rest of the row: it is stroked once
    // into a picture that every row then copies. The picture keeps a pixel of room around
    // the line for its antialiased edges, and is drawn at whole pixels, so the copy matches
    // the line stroked in place.
    const qreal ratio = painter->device()->devicePixelRatio();
    // One picture is kept and made again whenever the length, the colour or the pixel ratio
    // changes.
    if (_separator.isNull() || _separatorLength != length || _separatorColor != color ||
        _separator.devicePixelRatio() != ratio) {
        // For length 500 the picture is 503 by 3 with the line from x 1 to 501 at y 1. Drawing it
        // one pixel up and to the left puts the line's start on `from`.
        QPixmap picture(QSize(length + 3, 3) * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(color);
        p.drawLine(1, 1, 1 + length, 1);
        p.end();
        _separator = picture;
        _separatorLength = length;
        _separatorColor = color;
    }
    painter->drawPixmap(from - QPoint(1, 1), _separator);
}

bool FileListDelegate::editorEvent(QEvent* event, QAbstractItemModel*,
                                   const QStyleOptionViewItem& option, const QModelIndex& index) {
    const FileListModel::Row* row = _row(index);
    if (!row)
        return false;
    switch (event->type()) {
    case QEvent::MouseMove: {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        // The row is repainted only when the button under the mouse changes, not on every move.
        if (actionAt(index, option.rect, pos) != actionAt(index, option.rect, _mouse))
            _view->viewport()->update(option.rect);
        _mouse = pos;
        // Returning false leaves the move to the view as well, for its hover tracking.
        return false;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return false;
        // The pressed row is kept so that releasing over a different row triggers nothing. The
        // press is consumed only on a button, so a press elsewhere still reaches the view.
        _pressed = index;
        return actionAt(index, option.rect, mouse->position().toPoint()).has_value();
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton || _pressed != index)
            return false;
        _pressed = QPersistentModelIndex();
        if (const auto action = actionAt(index, option.rect, mouse->position().toPoint())) {
            Q_EMIT actionTriggered(index, *action);
            return true;
        }
        // A release off the buttons opens a folder row, card or search folder; on a file row it
        // falls through to the view.
        if (row->kind == RowKind::FolderRow || row->kind == RowKind::FolderCard ||
            row->kind == RowKind::SearchFolder) {
            Q_EMIT actionTriggered(index, Action::OpenFolder);
            return true;
        }
        return false;
    }
    default:
        return false;
    }
}

bool FileListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                 const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() == QEvent::ToolTip) {
        if (const auto action = actionAt(index, option.rect, event->pos())) {
            const QString keys = FileListModel::shortcutText(*action);
            const QString text = FileListModel::actionText(*action);
            QToolTip::showText(event->globalPos(),
                               keys.isEmpty() ? text : QStringLiteral("%1 (%2)").arg(text, keys),
                               view, actionRect(index, option.rect, *action));
            return true;
        }
        // Elsewhere on a row: its full name, which the row may show cut.
        const QString name = index.data(Qt::ToolTipRole).toString();
        // A row without a tooltip name hides any tooltip still showing, so it cannot linger from a
        // button.
        if (name.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(event->globalPos(), name, view, option.rect);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

FileListView::FileListView(QWidget* parent)
    : QListView(parent), _delegate(new FileListDelegate(this)) {
    installFileListAccessibility();
    setItemDelegate(_delegate);
    setMouseTracking(true);
    // The hover attribute gives the delegate State_MouseOver, and mouse tracking sends moves with
    // no button held.
    viewport()->setAttribute(Qt::WA_Hover);
    // With no selection, the highlight comes only from the current index and focusedAction.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setGridLayout(false);
}

// Grid mode wraps cards left to right; list mode is a single column of full-width rows.
void FileListView::setGridLayout(bool grid) {
    _grid = grid;
    // Rows of one height in the list layout let the view place ten thousand of them
    // without asking each for its size.
    setUniformItemSizes(!grid);
    setFlow(grid ? QListView::LeftToRight : QListView::TopToBottom);
    setWrapping(grid);
}

std::pair<int, int> FileListView::rowsOnScreen() {
    // Any pending layout is done first so visualRect is current. The result is an inclusive range,
    // or {0, -1} for an empty list.
    executeDelayedItemsLayout();
    const int rows = model() ? model()->rowCount() : 0;
    if (rows == 0)
        return {0, -1};
    const QRect area = viewport()->rect();
    // The probe sits one pixel inside the viewport's top-left corner.
    QModelIndex top = indexAt(QPoint(area.left() + 1, area.top() + 1));
    int first = top.isValid() ? top.row() : 0;
    // A card row may start left of a gap: step back while the row above still shows.
    while (first > 0 && visualRect(model()->index(first - 1, 0)).intersects(area))
        --first;
    int last = first;
    // Rows are assumed to go down in model order; the range grows while the next row starts at or
    // above the viewport's bottom.
    while (last + 1 < rows && visualRect(model()->index(last + 1, 0)).top() <= area.bottom())
        ++last;
    return {first, last};
}

QList<Action> FileListView::menuActions(const FileListModel::Row& row) {
    QList<Action> actions = FileListModel::actions(row);
    if (row.kind == RowKind::FolderRow || row.kind == RowKind::FolderCard ||
        row.kind == RowKind::SearchFolder)
        actions.prepend(Action::OpenFolder);
    return actions;
}

QString FileListView::actionName(Action action) {
    // OpenFolder takes Open's text, so folders and files show the same word for opening.
    return FileListModel::actionText(action == Action::OpenFolder ? Action::Open : action);
}

void FileListView::trigger(const QModelIndex& index, Action action) {
    const auto* list = qobject_cast<const FileListModel*>(model());
    // An index from another model, an invalid index, or an action the row does not offer is
    // ignored. Otherwise the row becomes current and the same signal as a click is sent.
    if (!list || !index.isValid() || index.model() != list ||
        !menuActions(list->row(index.row())).contains(action))
        return;
    setCurrentIndex(index);
    Q_EMIT _delegate->actionTriggered(index, action);
}

void FileListView::contextMenuEvent(QContextMenuEvent* event) {
    const auto* list = qobject_cast<const FileListModel*>(model());
    // The Menu key opens the menu of the current row, the mouse that of the row under it.
    const bool byMouse = event->reason() == QContextMenuEvent::Mouse;
    const QModelIndex index = byMouse ? indexAt(event->pos()) : currentIndex();
    if (!list || !index.isValid())
        return;
    setCurrentIndex(index);
    const QList<Action> actions = menuActions(list->row(index.row()));
    if (actions.isEmpty())
        return;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("rowMenu"));
    // The menu deletes itself once it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // A persistent index makes a menu left open across a new listing do nothing once its row is
    // gone.
    const QPersistentModelIndex target(index);
    for (const Action action : actions) {
        const QString keys = FileListModel::shortcutText(action);
        const QString text = actionName(action);
        // The tab puts the shortcut in the menu's own column for keys.
        QAction* item = menu->addAction(keys.isEmpty() ? text : text + u'\t' + keys);
        connect(item, &QAction::triggered, this, [this, target, action] {
            if (target.isValid())
                trigger(target, action);
        });
    }
    // A menu opened from the keyboard appears at the centre of the current row.
    const QPoint at = byMouse ? event->pos() : visualRect(index).center();
    menu->popup(viewport()->mapToGlobal(at));
    event->accept();
}

void FileListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    // Full-width rows take their width from the viewport.
    scheduleDelayedItemsLayout();
}

void FileListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    // A new current row starts with the row itself focused, not one of its buttons.
    _delegate->focusedAction = -1;
    QListView::currentChanged(current, previous);
}

void FileListView::keyPressEvent(QKeyEvent* event) {
    const QModelIndex index = currentIndex();
    const auto* list = qobject_cast<const FileListModel*>(model());
    if (!index.isValid() || !list) {
        QListView::keyPressEvent(event);
        return;
    }
    const FileListModel::Row& row = list->row(index.row());
    const QList<Action> actions = FileListModel::actions(row);
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Left: {
        // In grid mode, Left and Right on a card fall through to the view's own move between
        // cards.
        if (_grid && row.kind == RowKind::FolderCard)
            break;
        const int step = event->key() == Qt::Key_Right ? 1 : -1;
        // focusedAction runs from -1, the row itself, to the last action, across all actions and
        // not only those with buttons shown. With three actions, Right at 2 stays at 2 and Left at
        // -1 stays at -1.
        const int next = _delegate->focusedAction + step;
        if (next >= -1 && next < actions.size())
            _delegate->focusedAction = next;
        viewport()->update(visualRect(index));
        event->accept();
        return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space: {
        const int focused = _delegate->focusedAction;
        // Return goes first to a focused button, then opens a folder, and then opens a file that
        // offers Open; Space never opens a file.
        if (focused >= 0 && focused < actions.size()) {
            Q_EMIT _delegate->actionTriggered(index, actions[focused]);
        } else if (row.kind == RowKind::FolderRow || row.kind == RowKind::FolderCard ||
                   row.kind == RowKind::SearchFolder) {
            Q_EMIT _delegate->actionTriggered(index, Action::OpenFolder);
        } else if (event->key() != Qt::Key_Space && actions.contains(Action::Open)) {
            Q_EMIT _delegate->actionTriggered(index, Action::Open);
        }
        event->accept();
        return;
    }
    case Qt::Key_F2:
    case Qt::Key_Delete: {
        const Action wanted = event->key() == Qt::Key_F2 ? Action::Rename : Action::Delete;
        // The key is accepted even when the row does not offer the action, so the view never
        // handles F2 or Delete itself.
        if (actions.contains(wanted))
            Q_EMIT _delegate->actionTriggered(index, wanted);
        event->accept();
        return;
    }
    default:
        break;
    }
    // All other keys, such as Up and Down, go to the view's own handling.
    QListView::keyPressEvent(event);
}

} // namespace ondrel
