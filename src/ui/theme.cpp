/*
 * Derives the application's colours from one accent colour and installs them, together with the
 * locale, a toolkit translator and the widget style. tone keeps the accent's hue and varies only
 * saturation and lightness, and palette uses it for almost every role. apply sets the default
 * locale, loads the toolkit's Spanish translations once, switches to Fusion and then sets the
 * palette.
 */
#include "ui/theme.h"

#include "logger.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QStyle>
#include <QStyleFactory>
#include <QTranslator>

namespace ondrel::theme {

QColor accent() {
    return QColor(0x25, 0x63, 0xEB);
}

// QColor::fromHsl takes saturation and lightness in 0-255, so tone(60, 249) is a very light colour
// of the accent's hue and tone(110, 30) a very dark one.
QColor tone(int saturation, int lightness, int alpha) {
    return QColor::fromHsl(accent().hslHue(), saturation, lightness, alpha);
}

QPalette palette() {
    const QColor primary = accent();
    const QColor onPrimary = Qt::white;
    const QColor surface = Qt::white;
    const QColor background = tone(60, 249);
    const QColor text = tone(110, 30);
    const QColor mutedText = tone(40, 130);
    const QColor control = tone(70, 240);
    const QColor border = tone(50, 215);

    QPalette p;
    // Active and Inactive first get the same roles. Afterwards the Inactive highlight is
    // overridden, so a selection in an unfocused window is drawn in a paler tone with normal text.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, background);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, surface);
        p.setColor(group, QPalette::AlternateBase, tone(60, 244));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, mutedText);
        p.setColor(group, QPalette::Button, control);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, onPrimary);
        p.setColor(group, QPalette::Highlight, primary);
        p.setColor(group, QPalette::HighlightedText, onPrimary);
        p.setColor(group, QPalette::Link, primary);
        p.setColor(group, QPalette::LinkVisited, primary.darker(130));
        p.setColor(group, QPalette::ToolTipBase, text);
        p.setColor(group, QPalette::ToolTipText, onPrimary);
        p.setColor(group, QPalette::Light, surface);
        p.setColor(group, QPalette::Midlight, tone(50, 232));
        p.setColor(group, QPalette::Mid, border);
        p.setColor(group, QPalette::Dark, tone(40, 160));
        p.setColor(group, QPalette::Shadow, tone(60, 60));
    }
    p.setColor(QPalette::Inactive, QPalette::Highlight, tone(80, 215));
    p.setColor(QPalette::Inactive, QPalette::HighlightedText, text);
    // Disabled gets only the roles set here; its other roles keep the values of a default
    // QPalette.
    p.setColor(QPalette::Disabled, QPalette::Window, background);
    p.setColor(QPalette::Disabled, QPalette::Base, tone(40, 246));
    p.setColor(QPalette::Disabled, QPalette::Button, tone(40, 240));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, tone(25, 170));
    p.setColor(QPalette::Disabled, QPalette::Highlight, tone(40, 190));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, onPrimary);
    return p;
}

void apply() {
    // Numbers and dates follow en_US; the toolkit's own texts (file choosers, context
    // menus of text fields, dialog buttons) are Spanish, from the translations the system
    // ships with Qt (Debian: qt6-translations-l10n).
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        const QString translatorName = QStringLiteral("ondrelToolkitTranslator");
        // The translator is looked up by object name among the application's direct children, so a
        // repeated call does not install a second copy.
        if (!app->findChild<QTranslator*>(translatorName, Qt::FindDirectChildrenOnly)) {
            auto* toolkit = new QTranslator(app);
            toolkit->setObjectName(translatorName);
            const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
            if (toolkit->load(QLocale(QLocale::Spanish, QLocale::Spain), QStringLiteral("qtbase"),
                              QStringLiteral("_"), dir)) {
                QCoreApplication::installTranslator(toolkit);
            } else {
                AppLog::log(QStringLiteral("sin traducción de Qt al español en %1").arg(dir));
                // Deleted on failure, so a later call finds no child and tries to load again.
                delete toolkit;
            }
        }
        // Replaced only when the style is not Fusion already. The palette is set after this,
        // because QApplication::setStyle resets the application palette.
        if (QApplication::style()->name().compare(u"fusion", Qt::CaseInsensitive) != 0) {
            if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
                QApplication::setStyle(fusion);
        }
        QApplication::setPalette(palette());
        app->setLayoutDirection(Qt::LeftToRight);
    }
}

QIcon ownIcon(const QString& name) {
    return QIcon(QStringLiteral(":/assets/icons/%1.svg").arg(name));
}

// QIcon::fromTheme returns the fallback when the current icon theme has no icon of that name.
QIcon icon(const QString& themeName, const QString& fallback) {
    return QIcon::fromTheme(themeName, ownIcon(fallback));
}

} // namespace ondrel::theme
