#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace ondrel {

// A small spinning arc that says "working". Turns only while it is shown.
class ProgressCircle : public QWidget {
    Q_OBJECT
public:
    explicit ProgressCircle(QColor colour, int diameter = 20, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor _colour;
    QTimer _timer;
    int _angle = 0;
};

} // namespace ondrel
