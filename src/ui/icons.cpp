/*
 * Turns a named SVG from the program's resources into a QIcon drawn in one colour. Every
 * "currentColor" in the file's text becomes the colour's #rrggbb form, and the result goes to an
 * engine that renders the SVG afresh at each requested size. Icons are kept in a static table
 * keyed by name and ARGB colour, so each pair is read from the resources only once.
 */
#include "ui/icons.h"

#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

namespace ondrel::icons {

namespace {

// Draws the picture at every size asked for, so that it stays sharp on any screen.
class TintedEngine : public QIconEngine {
public:
    explicit TintedEngine(QByteArray svg) : _svg(std::move(svg)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QSvgRenderer renderer(_svg);
        // A disabled icon is the same picture drawn at 45% opacity, not a separate image.
        if (mode == QIcon::Disabled)
            painter->setOpacity(0.45);
        renderer.render(painter, rect);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap out(size);
        out.fill(Qt::transparent);
        QPainter painter(&out);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return out;
    }
    QIconEngine* clone() const override { return new TintedEngine(_svg); }

private:
    QByteArray _svg;
};

} // namespace

QIcon tinted(const QString& name, const QColor& colour) {
    static QHash<QString, QIcon> cache;
    const QString key = name + QLatin1Char('|') + colour.name(QColor::HexArgb);
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    QFile file(QStringLiteral(":/assets/icons/%1.svg").arg(name));
    // A missing resource gives a null icon that is not stored, so it is looked for again on the
    // next call.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    svg.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    const QIcon icon(new TintedEngine(svg));
    cache.insert(key, icon);
    return icon;
}

} // namespace ondrel::icons
