#pragma once

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>

// The program's look: one accent colour from which every other colour is derived.
namespace ondrel::theme {

// The accent colour, #2563EB.
QColor accent();
// A colour of the accent's hue with the given saturation and lightness (0-255), so that
// surfaces, text and borders all belong to the same family.
QColor tone(int saturation, int lightness, int alpha = 255);

// The light palette derived from the accent colour.
QPalette palette();

// Applies the theme and the English (United States) locale of the toolkit's own texts to
// the whole application. Safe to call more than once.
void apply();

// A freedesktop theme icon when the desktop offers one, else our own drawing from the
// resources (":/assets/icons/<fallback>.svg").
QIcon icon(const QString& themeName, const QString& fallback);
// One of our own icons, ":/assets/icons/<name>.svg", for pictures no desktop theme names.
QIcon ownIcon(const QString& name);

} // namespace ondrel::theme
