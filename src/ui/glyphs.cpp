/*
 * Turns each Glyph into a tinted, density-aware picture: body() gives a glyph's SVG elements,
 * pixmap() wraps them in a 24x24 stroked group, puts the requested colour in place of the "C"
 * marker, renders the result and caches it, and icon() collects several sizes of that picture into
 * one QIcon. The cache lives in pixmap() as a function-local static that is never emptied, so each
 * distinct glyph, colour, size and screen ratio is rendered once and then copied from memory on
 * later calls.
 */
#include "ui/glyphs.h"

#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

namespace ondrel::glyphs {

namespace {

// Stroked 24x24 drawings; "C" stands for the colour.
const char* body(Glyph glyph) {
    // Each case returns only the inner elements. The outer svg element, the viewBox, the stroke
    // width and the line caps and joins are added by pixmap(), so every glyph shares one stroke
    // style. The attribute value "C" is a marker that pixmap() replaces with the real colour.
    switch (glyph) {
    case Glyph::Folder:
        return R"(<path d="M3 7 A2 2 0 0 1 5 5 H9.5 L11.5 7.5 H19 A2 2 0 0 1 21 9.5 V17 A2 2 0 0 1 19 19 H5 A2 2 0 0 1 3 17 Z" fill="C" fill-opacity="0.15"/>)";
    case Glyph::FolderPlus:
        return R"(<path d="M3 7 A2 2 0 0 1 5 5 H9.5 L11.5 7.5 H19 A2 2 0 0 1 21 9.5 V17 A2 2 0 0 1 19 19 H5 A2 2 0 0 1 3 17 Z"/><line x1="12" y1="10.5" x2="12" y2="16.5"/><line x1="9" y1="13.5" x2="15" y2="13.5"/>)";
    case Glyph::Upload:
        return R"(<path d="M4 15 V18 A2 2 0 0 0 6 20 H18 A2 2 0 0 0 20 18 V15"/><polyline points="7,9 12,4 17,9"/><line x1="12" y1="4" x2="12" y2="15"/>)";
    case Glyph::Search:
        return R"(<circle cx="11" cy="11" r="6.5"/><line x1="16" y1="16" x2="20.5" y2="20.5"/>)";
    case Glyph::Grid:
        return R"(<rect x="4" y="4" width="6.5" height="6.5" rx="1.2"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.2"/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.2"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.2"/>)";
    case Glyph::List:
        return R"(<line x1="9" y1="6" x2="20" y2="6"/><line x1="9" y1="12" x2="20" y2="12"/><line x1="9" y1="18" x2="20" y2="18"/><circle cx="4.5" cy="6" r="0.8"/><circle cx="4.5" cy="12" r="0.8"/><circle cx="4.5" cy="18" r="0.8"/>)";
    case Glyph::Sort:
        return R"(<line x1="7" y1="4" x2="7" y2="20"/><polyline points="3.5,16.5 7,20 10.5,16.5"/><line x1="17" y1="20" x2="17" y2="4"/><polyline points="13.5,7.5 17,4 20.5,7.5"/>)";
    case Glyph::Reload:
        return R"(<path d="M19.5 12 A7.5 7.5 0 1 1 17 6.4"/><polyline points="17.5,2.5 17.5,6.8 13.2,6.8"/>)";
    // A plug: the link of "Crear enlace" is another thing.
    case Glyph::Reconnect:
        return R"(<line x1="9" y1="3" x2="9" y2="7.5"/><line x1="15" y1="3" x2="15" y2="7.5"/><path d="M6 7.5 H18 V11 A6 6 0 0 1 6 11 Z"/><line x1="12" y1="17" x2="12" y2="21"/>)";
    case Glyph::CloudOff:
        return R"(<path d="M8 18 H6.5 A4.5 4.5 0 0 1 6 9.1 A6 6 0 0 1 16.2 7.4"/><path d="M18.6 10.2 A4 4 0 0 1 17.5 18 H12"/><line x1="3" y1="3" x2="21" y2="21"/>)";
    case Glyph::Home:
        return R"(<path d="M4 11 L12 4 L20 11"/><path d="M6 9.5 V19 A1 1 0 0 0 7 20 H10 V14.5 H14 V20 H17 A1 1 0 0 0 18 19 V9.5"/>)";
    case Glyph::Chevron:
        return R"(<polyline points="9.5,6 15.5,12 9.5,18"/>)";
    case Glyph::Pencil:
        return R"(<path d="M4 20 L4.8 16.2 L15.5 5.5 A2.1 2.1 0 0 1 18.5 8.5 L7.8 19.2 Z"/><line x1="13.8" y1="7.2" x2="16.8" y2="10.2"/>)";
    case Glyph::Share:
        return R"(<circle cx="17.5" cy="5.5" r="2.5"/><circle cx="6.5" cy="12" r="2.5"/><circle cx="17.5" cy="18.5" r="2.5"/><line x1="8.7" y1="10.7" x2="15.3" y2="6.8"/><line x1="8.7" y1="13.3" x2="15.3" y2="17.2"/>)";
    case Glyph::Bin:
        return R"(<line x1="4" y1="6.5" x2="20" y2="6.5"/><path d="M9 6.5 V4.5 A1 1 0 0 1 10 3.5 H14 A1 1 0 0 1 15 4.5 V6.5"/><path d="M6 6.5 L7 19 A1.5 1.5 0 0 0 8.5 20.5 H15.5 A1.5 1.5 0 0 0 17 19 L18 6.5"/><line x1="10" y1="10.5" x2="10" y2="16.5"/><line x1="14" y1="10.5" x2="14" y2="16.5"/>)";
    case Glyph::OpenExternal:
        return R"(<path d="M18 13.5 V18 A2 2 0 0 1 16 20 H6 A2 2 0 0 1 4 18 V8 A2 2 0 0 1 6 6 H10.5"/><polyline points="14.5,4 20,4 20,9.5"/><line x1="11" y1="13" x2="20" y2="4"/>)";
    case Glyph::LockClosed:
        return R"(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11 V8 A4 4 0 0 1 16 8 V11"/>)";
    case Glyph::LockOpen:
        return R"(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11 V8 A4 4 0 0 1 15.7 6.5"/>)";
    case Glyph::Link:
        return R"(<path d="M10 14 A4 4 0 0 0 15.7 14 L18.5 11.2 A4 4 0 0 0 12.8 5.5 L11.5 6.8"/><path d="M14 10 A4 4 0 0 0 8.3 10 L5.5 12.8 A4 4 0 0 0 11.2 18.5 L12.5 17.2"/>)";
    case Glyph::Copy:
        return R"(<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5.5 15 H5 A1.5 1.5 0 0 1 3.5 13.5 V5 A1.5 1.5 0 0 1 5 3.5 H13.5 A1.5 1.5 0 0 1 15 5 V5.5"/>)";
    case Glyph::Person:
        return R"(<circle cx="12" cy="8" r="4"/><path d="M4.5 20.5 A7.5 7.5 0 0 1 19.5 20.5"/>)";
    case Glyph::Close:
        return R"(<line x1="6" y1="6" x2="18" y2="18"/><line x1="18" y1="6" x2="6" y2="18"/>)";
    case Glyph::Pdf:
        return R"(<path d="M6 3 H14 L19 8 V20 A1 1 0 0 1 18 21 H6 A1 1 0 0 1 5 20 V4 A1 1 0 0 1 6 3 Z"/><polyline points="14,3 14,8 19,8"/><line x1="8.5" y1="13" x2="15.5" y2="13"/><line x1="8.5" y1="16.5" x2="13" y2="16.5"/>)";
    case Glyph::Image:
        return R"(<rect x="3.5" y="4.5" width="17" height="15" rx="2"/><circle cx="9" cy="10" r="1.6"/><polyline points="4,18 10,13 13.5,16 16,14 20,17.5"/>)";
    case Glyph::Video:
        return R"(<rect x="3" y="6" width="13" height="12" rx="2"/><path d="M16 10 L21 7 V17 L16 14"/>)";
    case Glyph::Audio:
        return R"(<path d="M9 18 V5.5 L19 3.5 V16"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="16.5" cy="16" r="2.5"/>)";
    case Glyph::Spreadsheet:
        return R"(<rect x="4" y="3.5" width="16" height="17" rx="2"/><line x1="4" y1="9" x2="20" y2="9"/><line x1="4" y1="14.5" x2="20" y2="14.5"/><line x1="10" y1="9" x2="10" y2="20.5"/>)";
    case Glyph::TextDocument:
        return R"(<path d="M6 3 H14 L19 8 V20 A1 1 0 0 1 18 21 H6 A1 1 0 0 1 5 20 V4 A1 1 0 0 1 6 3 Z"/><line x1="8.5" y1="11" x2="15.5" y2="11"/><line x1="8.5" y1="14" x2="15.5" y2="14"/><line x1="8.5" y1="17" x2="12.5" y2="17"/>)";
    case Glyph::Archive:
        return R"(<rect x="4" y="3.5" width="16" height="17" rx="2"/><line x1="12" y1="3.5" x2="12" y2="6"/><line x1="12" y1="7.5" x2="12" y2="9.5"/><rect x="10.5" y="11" width="3" height="4" rx="0.8"/>)";
    case Glyph::GenericFile:
        return R"(<path d="M6 3 H14 L19 8 V20 A1 1 0 0 1 18 21 H6 A1 1 0 0 1 5 20 V4 A1 1 0 0 1 6 3 Z"/><polyline points="14,3 14,8 19,8"/>)";
    }
    return "";
}

// What tells two pictures apart. Rows ask for their icons at every paint, so the key is
// plain numbers: no text is built for a look-up.
struct Key {
    // The glyph is hashed through its int value, since qHashMulti is given int(key.glyph).
    Glyph glyph;
    // The colour is kept as RGBA, so the same hue at two opacities gives two separate cache
    // entries.
    QRgb color;
    int size;
    // The screen ratio is part of the key, so a window moved to a screen of another density gets
    // new pictures rather than scaled copies of old ones.
    qreal ratio;
    // QHash needs equality as well as qHash; the defaulted operator compares all four fields.
    bool operator==(const Key&) const = default;
};

size_t qHash(const Key& key, size_t seed = 0) {
    // Every field of Key goes into the hash, which matches the defaulted equality, so equal keys
    // always hash alike.
    return qHashMulti(seed, int(key.glyph), key.color, key.size, key.ratio);
}

} // namespace

QPixmap pixmap(Glyph glyph, const QColor& color, int size) {
    // With no application object yet, the ratio falls back to 1.0 and the picture is drawn at its
    // plain size.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    static QHash<Key, QPixmap> cache;
    const Key key{glyph, color.rgba(), size, ratio};
    // On a hit the stored pixmap is returned at once, with no SVG parsing and no painting.
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    // The body goes in at %1. Afterwards each quoted "C", in both the group stroke and any fill
    // inside the body, is replaced by the colour as #rrggbb. That form has no alpha, so the
    // opacity is applied separately when painting.
    const QString svg =
        QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" )"
                       R"(viewBox="0 0 24 24"><g fill="none" stroke="C" stroke-width="1.8" )"
                       R"(stroke-linecap="round" stroke-linejoin="round">%1</g></svg>)")
            .arg(QString::fromUtf8(body(glyph)))
            .replace(QStringLiteral("\"C\""), u'"' + color.name(QColor::HexRgb) + u'"');
    QSvgRenderer renderer(svg.toUtf8());
    // The canvas is measured in device pixels. For example, size 20 at ratio 1.5 gives a 30x30
    // pixmap.
    QPixmap picture(QSize(size, size) * ratio);
    // Without this fill, the pixmap would start with undefined pixels behind the strokes and the
    // transparent parts.
    picture.fill(Qt::transparent);
    {
        // The painter is scoped to this block so that it finishes before the pixmap's ratio is
        // changed, the pixmap is stored and it is returned.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        // The alpha left out of the hex name comes back here. For example, an alpha of 128 paints
        // the whole glyph at about 0.5 opacity.
        painter.setOpacity(color.alphaF());
        // The renderer scales the 24x24 viewBox to the full device-pixel canvas.
        renderer.render(&painter);
    }
    // Set after rendering, this ratio makes the 30x30 pixmap from the example report itself as 20
    // logical pixels.
    picture.setDevicePixelRatio(ratio);
    cache.insert(key, picture);
    return picture;
}

QIcon icon(Glyph glyph, const QColor& color) {
    QIcon result;
    // Four sizes let the icon pick the closest match for each place it is shown. Each size goes
    // through pixmap(), so repeated calls only copy cached pictures.
    for (const int size : {16, 20, 24, 32})
        result.addPixmap(pixmap(glyph, color, size));
    return result;
}

} // namespace ondrel::glyphs
