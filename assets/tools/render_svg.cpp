// Renders an SVG of ours to a PNG of a given height, keeping the aspect ratio and a
// transparent background: render_svg <in.svg> <out.png> <height>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: render_svg <in.svg> <out.png> <height>\n");
        return 2;
    }
    QSvgRenderer renderer(args.at(1));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render_svg: cannot read %s\n", qPrintable(args.at(1)));
        return 1;
    }
    const int height = args.at(3).toInt();
    const QSizeF box = renderer.viewBoxF().size();
    const int width = qRound(box.width() * height / box.height());
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    if (!image.save(args.at(2))) {
        std::fprintf(stderr, "render_svg: cannot write %s\n", qPrintable(args.at(2)));
        return 1;
    }
    return 0;
}
