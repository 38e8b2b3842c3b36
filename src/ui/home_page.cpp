#include "ui/home_page.h"

#include "app_state.h"
#include "ui/app_context.h"
#include "ui/theme.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ondrel {

namespace {
QCoro::Task<> signOut(AppState* state) {
    try {
        co_await state->logout();
    } catch (const std::exception&) {
        // The state is signed out in memory already; a store that refused the removal
        // leaves nothing for this screen to show.
    }
}
} // namespace

HomePage::HomePage(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("homePage"));

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("homeLogo"));
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pixmap = QPixmap(QStringLiteral(":/assets/logo.png"))
                         .scaledToHeight(qRound(44 * ratio), Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(ratio);
    logo->setPixmap(pixmap);
    logo->setAlignment(Qt::AlignCenter);

    auto* title = new QLabel(QStringLiteral("Ondrel Cloud"), this);
    title->setObjectName(QStringLiteral("homeTitle"));
    title->setAlignment(Qt::AlignCenter);
    QFont bold = title->font();
    bold.setPixelSize(20);
    bold.setBold(true);
    title->setFont(bold);

    _userName = new QLabel(this);
    _userName->setObjectName(QStringLiteral("homeUserName"));
    _userName->setAlignment(Qt::AlignCenter);
    _userName->setTextFormat(Qt::PlainText);
    QFont name = _userName->font();
    name.setPixelSize(16);
    _userName->setFont(name);

    auto* logout = new QPushButton(QStringLiteral("Cerrar sesión"), this);
    logout->setObjectName(QStringLiteral("logoutButton"));
    logout->setIcon(theme::icon(QStringLiteral("system-log-out"), QStringLiteral("log-out")));
    logout->setCursor(Qt::PointingHandCursor);
    logout->setMinimumHeight(36);
    logout->setStyleSheet(QStringLiteral("padding: 6px 18px;"));
    connect(logout, &QPushButton::clicked, this, &HomePage::_logout);

    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(logo);
    layout->addSpacing(8);
    layout->addWidget(title);
    layout->addSpacing(24);
    layout->addWidget(_userName);
    layout->addSpacing(16);
    layout->addWidget(logout, 0, Qt::AlignCenter);
    layout->addStretch(1);

    connect(&_context.appState(), &AppState::changed, this, &HomePage::_rebuild);
    _rebuild();
}

void HomePage::_rebuild() {
    _userName->setText(_context.appState().userName().value_or(QStringLiteral("—")));
}

void HomePage::_logout() {
    signOut(&_context.appState());
}

} // namespace ondrel
