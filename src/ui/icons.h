#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

// Line icons of the main window and the sync screen, drawn in a given colour.
namespace ondrel::icons {

// ":/assets/icons/<name>.svg" with its strokes in `colour`.
QIcon tinted(const QString& name, const QColor& colour);

} // namespace ondrel::icons
