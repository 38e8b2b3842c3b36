/*
 * Draws a three-quarter arc in one colour that turns 10 degrees every 25 ms, one full turn in 36
 * frames, or 900 ms. The timer runs only between showEvent and hideEvent.
 */
#include "ui/progress_circle.h"

#include <QPainter>

namespace ondrel {

namespace {
constexpr int kStepDegrees = 10;
constexpr int kFrameMs = 25;
} // namespace

ProgressCircle::ProgressCircle(QColor colour, int diameter, QWidget* parent)
    : QWidget(parent), _colour(colour) {
    setFixedSize(diameter, diameter);
    // Clicks pass through to the widget underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer.setInterval(kFrameMs);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + kStepDegrees) % 360;
        update();
    });
}

void ProgressCircle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Pen width is a ninth of the width with a floor of 2: a 20-pixel circle gets about 2.2.
    const qreal pen = qMax(2.0, width() / 9.0);
    QPen stroke(_colour, pen, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(stroke);
    // Insetting by half the pen keeps the stroke inside the widget.
    const QRectF box = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock.
    painter.drawArc(box, -_angle * 16, 270 * 16);
}

void ProgressCircle::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _timer.start();
}

void ProgressCircle::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    _timer.stop();
}

} // namespace ondrel
