#include "ui/ondrel_cloud_app.h"

#include "app_state.h"
#include "ui/app_context.h"
#include "ui/home_page.h"
#include "ui/login_page.h"
#include "ui/theme.h"

#include <QLocale>
#include <QVBoxLayout>

namespace ondrel {

namespace {
const QString kTitle = QStringLiteral("Ondrel Cloud");
}

OndrelCloudApp::OndrelCloudApp(AppContext& context, QWidget* parent)
    : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("ondrelCloudApp"));
    theme::apply();
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    setWindowTitle(kTitle);
    if (parent)
        parent->window()->setWindowTitle(kTitle);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    connect(&_context.appState(), &AppState::changed, this, &OndrelCloudApp::_update);
    _update();
}

void OndrelCloudApp::_update() {
    const bool signedIn = _context.appState().token.has_value();
    if (_page && _pageSignedIn == signedIn)
        return;
    if (_page) {
        // The change may come from inside a handler of the old screen (its sign-out
        // button): take it away now, free it once that handler has returned.
        layout()->removeWidget(_page);
        _page->hide();
        _page->deleteLater();
    }
    QWidget* page = signedIn ? static_cast<QWidget*>(new HomePage(_context, this))
                             : static_cast<QWidget*>(new LoginPage(_context.appState(), this));
    _page = page;
    _pageSignedIn = signedIn;
    layout()->addWidget(page);
    page->show();
}

} // namespace ondrel
