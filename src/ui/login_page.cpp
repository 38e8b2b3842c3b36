/*
 * Builds the sign-in screen: a centred, scrollable card split into a branding half and a form
 * half, styled by one sheet whose placeholders are filled with theme colours. Pressing the submit
 * button checks the e-mail and password locally. It then disables the button, shows a spinner and
 * asks the shared state to set the server address and sign in; any std::exception becomes text in
 * the error box. The page may be destroyed while that coroutine waits, so the coroutine checks a
 * guarded pointer before it touches any widget again.
 */
#include "ui/login_page.h"

#include "api/api_client.h"
#include "api/errors.h"
#include "app_state.h"
#include "platform/defaults.h"
#include "ui/progress_circle.h"
#include "ui/theme.h"

#include <QAction>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadialGradient>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace ondrel {

namespace {

// Each half of the card is at least this wide; below twice that the card scrolls.
constexpr int kHalfMinimumWidth = 340;
constexpr int kCardMaximumWidth = 880;
constexpr int kLogoHeight = 56;
constexpr int kSubmitHeight = 50;

// Writes a colour in the style sheet's rgba() form with alpha as a 0–255 integer; opaque white
// gives "rgba(255, 255, 255, 255)".
QString rgba(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

// The sheet's %NAME% markers are plain text, swapped one by one for colour strings below; a marker
// left unreplaced would leave that property unparsable.
QString loginStyleSheet() {
    const QColor accent = theme::accent();
    QString css = QStringLiteral(R"(
#loginScroll, #loginScrollContent { background: transparent; }
#loginCard { background: transparent; }
#brandPanel {
    border-top-left-radius: 20px; border-bottom-left-radius: 20px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 %BRAND_TOP%, stop:1 %BRAND_BOTTOM%);
}
#brandTitle { color: white; font-size: 30px; font-weight: 700; }
#brandTagline { color: %TAGLINE%; }
#brandDescription { color: %DESCRIPTION%; font-size: 14px; }
#formPanel {
    background: white;
    border-top-right-radius: 20px; border-bottom-right-radius: 20px;
}
#formTitle { color: %TEXT%; font-size: 26px; font-weight: 700; }
#formSubtitle { color: %MUTED%; font-size: 14px; }
#formPanel QLabel[role="fieldLabel"] { color: %LABEL%; font-size: 13px; font-weight: 600; }
#formPanel QLabel[role="fieldError"] { color: #DC2626; font-size: 12px; }
#formPanel QLabel[role="fieldWarning"] { color: #B45309; font-size: 12px; }
#formPanel QLineEdit {
    color: %TEXT%; font-size: 14px;
    background: %FIELD%; border: 1px solid %BORDER%; border-radius: 10px;
    padding: 9px 8px; min-height: 22px;
    selection-background-color: %ACCENT%; selection-color: white;
}
#formPanel QLineEdit:focus { background: white; border: 1px solid %ACCENT%; }
#formPanel QLineEdit[invalid="true"] { border: 1px solid #DC2626; }
#serverToggleButton {
    color: %ACCENT%; background: transparent; border: none;
    font-size: 13px; font-weight: 600; padding: 2px 0px; text-align: left;
}
#serverToggleButton:hover { color: %ACCENT_DARK%; }
#errorBox {
    color: #B91C1C; background: #FEF2F2; border: 1px solid #FECACA; border-radius: 10px;
    padding: 10px 12px; font-size: 13px; margin-bottom: 12px;
}
#submitButton {
    color: white; background: %ACCENT%; border: none; border-radius: 10px;
    font-size: 15px; font-weight: 700;
}
#submitButton:hover { background: %ACCENT_HOVER%; }
#submitButton:pressed { background: %ACCENT_DARK%; }
#submitButton:disabled { background: %ACCENT_BUSY%; color: white; }
)");
    css.replace(QStringLiteral("%BRAND_TOP%"), rgba(theme::tone(150, 62)));
    css.replace(QStringLiteral("%BRAND_BOTTOM%"), rgba(theme::tone(120, 28)));
    css.replace(QStringLiteral("%TAGLINE%"), rgba(theme::tone(95, 185)));
    css.replace(QStringLiteral("%DESCRIPTION%"), rgba(theme::tone(40, 210)));
    css.replace(QStringLiteral("%TEXT%"), rgba(theme::tone(110, 30)));
    css.replace(QStringLiteral("%MUTED%"), rgba(theme::tone(30, 125)));
    css.replace(QStringLiteral("%LABEL%"), rgba(theme::tone(80, 55)));
    css.replace(QStringLiteral("%FIELD%"), rgba(theme::tone(60, 249)));
    css.replace(QStringLiteral("%BORDER%"), rgba(theme::tone(50, 215)));
    css.replace(QStringLiteral("%ACCENT_HOVER%"), rgba(accent.darker(110)));
    css.replace(QStringLiteral("%ACCENT_DARK%"), rgba(accent.darker(125)));
    // The disabled button keeps the accent hue at alpha 200 of 255, so it looks slightly faded
    // while a sign-in runs.
    QColor busy = accent;
    busy.setAlpha(200);
    css.replace(QStringLiteral("%ACCENT_BUSY%"), rgba(busy));
    css.replace(QStringLiteral("%ACCENT%"), rgba(accent));
    return css;
}

// The "role" property is what the sheet's QLabel[role="fieldLabel"] selector matches.
QLabel* fieldLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setProperty("role", QStringLiteral("fieldLabel"));
    return label;
}

// Starts hidden and stays so until showFieldError gives it a message.
QLabel* fieldError(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setProperty("role", QStringLiteral("fieldError"));
    label->setVisible(false);
    return label;
}

// With no message, the label is emptied and hidden and the field's "invalid" flag goes false,
// which drops the red border from the QLineEdit[invalid="true"] rule.
void showFieldError(QLineEdit* field, QLabel* label, const std::optional<QString>& message) {
    label->setText(message.value_or(QString()));
    label->setVisible(message.has_value());
    field->setProperty("invalid", message.has_value());
    // Qt does not reapply property selectors when a property changes, so the field is unpolished
    // and polished to pick up the new border.
    field->style()->unpolish(field);
    field->style()->polish(field);
}

} // namespace

LoginPage::LoginPage(AppState& state, QWidget* parent) : QWidget(parent), _state(state) {
    setObjectName(QStringLiteral("loginPage"));
    setStyleSheet(loginStyleSheet());

    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("loginCard"));
    card->setMaximumWidth(kCardMaximumWidth);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* halves = new QHBoxLayout(card);
    halves->setContentsMargins(0, 0, 0, 0);
    halves->setSpacing(0);
    // Both panels are built before the width measurement below; _formPanel also fills the member
    // pointers that the rest of the page uses.
    QWidget* brand = _brandPanel();
    QWidget* form = _formPanel();
    halves->addWidget(brand, 1);
    halves->addWidget(form, 1);

    // The card sits in the middle of the page and scrolls when the window is too small.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("loginScrollContent"));
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(24, 24, 24, 24);
    rows->addStretch(1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // Stretch 1, 100, 1: while the card is below its maximum width it takes nearly all spare room;
    // once it reaches that maximum, the two outer stretches share what is left equally and keep it
    // centred.
    row->addWidget(card, 100);
    row->addStretch(1);
    rows->addLayout(row);
    rows->addStretch(1);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("loginScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the viewport's size, so the stretches can centre the card; scroll bars
    // appear only once the viewport is smaller than the content's minimum.
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    // Both the viewport and the content are left unfilled, so the dark background and glows drawn
    // by paintEvent show through.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    // Equal halves: each at least as wide as the wider of the two needs, measured with
    // the fonts of the style sheet.
    ensurePolished();
    // If the form needs 372 px and the brand panel 300, both halves get 372; any smaller need is
    // raised to kHalfMinimumWidth.
    const int halfMinimum = std::max(
        {kHalfMinimumWidth, brand->minimumSizeHint().width(), form->minimumSizeHint().width()});
    brand->setMinimumWidth(halfMinimum);
    form->setMinimumWidth(halfMinimum);

    // What went wrong before this screen appeared (start-up, the last sign-out).
    if (std::optional<QString> error = _state.takeLoginError())
        _setError(std::move(error));
}

QWidget* LoginPage::_brandPanel() {
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("brandPanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    // Ignored tells the layout to disregard the panel's own size hint, so the stretch factors
    // split the card evenly, while the minimum width set in the constructor still holds.
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* logo = new QLabel(panel);
    logo->setObjectName(QStringLiteral("brandLogo"));
    // The logo is scaled in device pixels and then tagged with the ratio: at ratio 2 the pixmap is
    // 112 px high and is drawn 56 logical pixels high.
    const qreal ratio = qApp->devicePixelRatio();
    QPixmap pixmap = QPixmap(QStringLiteral(":/assets/logo-white.png"))
                         .scaledToHeight(qRound(kLogoHeight * ratio), Qt::SmoothTransformation);
    pixmap.setDevicePixelRatio(ratio);
    logo->setPixmap(pixmap);
    logo->setAlignment(Qt::AlignCenter);

    auto* title = new QLabel(QStringLiteral("Ondrel Cloud"), panel);
    title->setObjectName(QStringLiteral("brandTitle"));
    title->setAlignment(Qt::AlignCenter);

    auto* tagline = new QLabel(QStringLiteral("Almacena · Sincroniza · Colabora"), panel);
    tagline->setObjectName(QStringLiteral("brandTagline"));
    tagline->setAlignment(Qt::AlignCenter);
    QFont small = tagline->font();
    small.setPixelSize(12);
    small.setWeight(QFont::DemiBold);
    small.setLetterSpacing(QFont::AbsoluteSpacing, 2.0);
    tagline->setFont(small);

    auto* description = new QLabel(QStringLiteral("Plataforma cloud empresarial para gestionar, "
                                                  "compartir y sincronizar tus archivos entre "
                                                  "todos tus equipos."),
                                   panel);
    description->setObjectName(QStringLiteral("brandDescription"));
    description->setAlignment(Qt::AlignCenter);
    description->setWordWrap(true);

    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(32, 48, 32, 48);
    layout->setSpacing(0);
    layout->addStretch(1);
    layout->addWidget(logo);
    layout->addSpacing(20);
    layout->addWidget(title);
    layout->addSpacing(10);
    layout->addWidget(tagline);
    layout->addSpacing(24);
    layout->addWidget(description);
    layout->addStretch(1);
    return panel;
}

// The icon from theme::icon(icon, fallback) sits as an action at the left end inside the field.
QLineEdit* LoginPage::_field(const QString& objectName, const QString& icon,
                             const QString& fallback) {
    auto* field = new QLineEdit;
    field->setObjectName(objectName);
    field->addAction(theme::icon(icon, fallback), QLineEdit::LeadingPosition);
    return field;
}

QWidget* LoginPage::_formPanel() {
    auto* panel = new QWidget;
    panel->setObjectName(QStringLiteral("formPanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* title = new QLabel(QStringLiteral("Iniciar sesión"), panel);
    title->setObjectName(QStringLiteral("formTitle"));
    auto* subtitle = new QLabel(QStringLiteral("Ingresa tus credenciales para acceder"), panel);
    subtitle->setObjectName(QStringLiteral("formSubtitle"));
    subtitle->setWordWrap(true);

    _email = _field(QStringLiteral("emailField"), QStringLiteral("internet-mail"),
                    QStringLiteral("mail"));
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
    auto* emailLabel = fieldLabel(QStringLiteral("Correo electrónico"), panel);
    emailLabel->setBuddy(_email);
    _emailError = fieldError(QStringLiteral("emailError"), panel);

    _password = _field(QStringLiteral("passwordField"), QStringLiteral("system-lock-screen"),
                       QStringLiteral("lock"));
    _password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                                   Qt::ImhNoAutoUppercase);
    // The action starts with no icon; _setObscure below gives it one, so that call must come after
    // the action exists.
    _obscureToggle = _password->addAction(QIcon(), QLineEdit::TrailingPosition);
    _obscureToggle->setObjectName(QStringLiteral("passwordVisibilityToggle"));
    _obscureToggle->setText(QStringLiteral("Mostrar u ocultar contraseña")); // name and tooltip
    connect(_obscureToggle, &QAction::triggered, this, [this] { _setObscure(!_obscure); });
    auto* passwordLabel = fieldLabel(QStringLiteral("Contraseña"), panel);
    passwordLabel->setBuddy(_password);
    _passwordError = fieldError(QStringLiteral("passwordError"), panel);
    _setObscure(true);

    auto* serverToggle = new QPushButton(QStringLiteral("Configuración del servidor"), panel);
    serverToggle->setObjectName(QStringLiteral("serverToggleButton"));
    serverToggle->setCursor(Qt::PointingHandCursor);
    serverToggle->setAutoDefault(false);
    serverToggle->setFocusPolicy(Qt::TabFocus);
    connect(serverToggle, &QPushButton::clicked, this, [this] { _setShowServer(!_showServer); });

    _serverSection = new QWidget(panel);
    _serverSection->setObjectName(QStringLiteral("serverSection"));
    _server = _field(QStringLiteral("serverField"), QStringLiteral("network-server"),
                     QStringLiteral("server"));
    // An empty field shows the default address as a hint, while the text starts from the address
    // the state holds now.
    _server->setPlaceholderText(QString::fromLatin1(defaults::serverUrl));
    _server->setText(_state.serverUrl);
    _server->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
    auto* serverLabel = fieldLabel(QStringLiteral("URL del servidor"), _serverSection);
    serverLabel->setBuddy(_server);
    auto* serverLayout = new QVBoxLayout(_serverSection);
    serverLayout->setContentsMargins(0, 10, 0, 0);
    serverLayout->setSpacing(6);
    serverLayout->addWidget(serverLabel);
    serverLayout->addWidget(_server);
    _serverWarning = new QLabel(unencryptedSignInWarning(), _serverSection);
    _serverWarning->setObjectName(QStringLiteral("serverWarning"));
    _serverWarning->setProperty("role", QStringLiteral("fieldWarning"));
    _serverWarning->setWordWrap(true);
    serverLayout->addWidget(_serverWarning);
    // The warning is shown whenever travelsUnencrypted accepts the trimmed address, and is checked
    // again on each edit.
    const auto updateWarning = [this] {
        _serverWarning->setVisible(travelsUnencrypted(_server->text().trimmed()));
    };
    connect(_server, &QLineEdit::textChanged, this, updateWarning);
    // Run once now so the warning matches the address loaded from the state.
    updateWarning();
    // An error about another address (a certificate refused, nobody there) is not this one's.
    connect(_server, &QLineEdit::textChanged, this, [this] {
        // Edits made while a sign-in is under way leave the error box as it is.
        if (!_loading)
            _setError(std::nullopt);
    });
    // Hidden at first to match _showServer being false; the toggle button flips both together.
    _serverSection->setVisible(false);

    _errorBox = new QLabel(panel);
    _errorBox->setObjectName(QStringLiteral("errorBox"));
    _errorBox->setWordWrap(true);
    // The error text comes from caught exceptions and is shown literally, never read as markup.
    _errorBox->setTextFormat(Qt::PlainText);
    // Selectable so the user can copy the message.
    _errorBox->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _errorBox->setVisible(false);

    _submitButton = new QPushButton(QStringLiteral("Ingresar"), panel);
    _submitButton->setObjectName(QStringLiteral("submitButton"));
    _submitButton->setFixedHeight(kSubmitHeight);
    _submitButton->setCursor(Qt::PointingHandCursor);
    // A click leaves the focus in the field the user was typing in, so that disabling
    // the button while signing in does not move it elsewhere.
    _submitButton->setFocusPolicy(Qt::TabFocus);
    // Only a press of the button signs in; Return in a field does nothing.
    _submitButton->setAutoDefault(false);
    _submitButton->setDefault(false);
    _progress = new ProgressCircle(Qt::white, 20, _submitButton);
    _progress->setObjectName(QStringLiteral("submitProgress"));
    _progress->setVisible(false);
    // The layout centres the spinner over the button; _setLoading empties the button's text while
    // the spinner is visible, so the two never overlap.
    auto* buttonLayout = new QHBoxLayout(_submitButton);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->addWidget(_progress, 0, Qt::AlignCenter);
    // The returned task is not awaited: it runs up to its first co_await and is resumed later from
    // the event loop.
    connect(_submitButton, &QPushButton::clicked, this, [this] { _submit(); });

    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(44, 44, 44, 44);
    layout->setSpacing(0);
    // The stretches above and below keep the form block centred vertically inside the white half.
    layout->addStretch(1);
    layout->addWidget(title);
    layout->addSpacing(6);
    layout->addWidget(subtitle);
    layout->addSpacing(28);
    layout->addWidget(emailLabel);
    layout->addSpacing(6);
    layout->addWidget(_email);
    layout->addWidget(_emailError);
    layout->addSpacing(16);
    layout->addWidget(passwordLabel);
    layout->addSpacing(6);
    layout->addWidget(_password);
    layout->addWidget(_passwordError);
    layout->addSpacing(12);
    layout->addWidget(serverToggle, 0, Qt::AlignLeft);
    layout->addWidget(_serverSection);
    layout->addSpacing(16);
    layout->addWidget(_errorBox);
    layout->addWidget(_submitButton);
    layout->addStretch(1);
    // The messages under the fields sit a little below them when shown.
    for (QLabel* label : {_emailError, _passwordError})
        label->setContentsMargins(2, 5, 0, 0);
    return panel;
}

void LoginPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first showing moves focus to the e-mail field, so hiding and showing the page again
    // leaves the focus where the user put it.
    if (!_focused) {
        _focused = true;
        _email->setFocus(Qt::OtherFocusReason);
    }
}

// Each glow is a radial gradient from the colour at its centre to the same colour fully
// transparent at its radius, painted over the whole page. In a 1200×800 window the first glow is
// centred at (180, 80) with a radius of 540.
void LoginPage::paintEvent(QPaintEvent*) {
    // The dark page with two soft glows of the accent colour behind the card.
    QPainter painter(this);
    painter.fillRect(rect(), theme::tone(60, 16));
    const auto glow = [&](QPointF centre, qreal radius, QColor colour) {
        QRadialGradient gradient(centre, radius);
        gradient.setColorAt(0, colour);
        colour.setAlpha(0);
        gradient.setColorAt(1, colour);
        painter.fillRect(rect(), gradient);
    };
    const qreal size = qMax(width(), height());
    QColor first = theme::accent();
    first.setAlpha(70);
    glow(QPointF(width() * 0.15, height() * 0.1), size * 0.45, first);
    QColor second = theme::tone(200, 150);
    second.setAlpha(45);
    glow(QPointF(width() * 0.9, height() * 0.95), size * 0.4, second);
}

// The only checks are that the e-mail contains '@' and that the password is not empty. Both
// messages are updated on each call, so one that was fixed disappears. The e-mail is not trimmed
// here; _submit trims it, so " a@b " passes and is sent as "a@b".
bool LoginPage::_validate() {
    std::optional<QString> emailMessage;
    if (!_email->text().contains(QLatin1Char('@')))
        emailMessage = QStringLiteral("Correo inválido");
    std::optional<QString> passwordMessage;
    if (_password->text().isEmpty())
        passwordMessage = QStringLiteral("Contraseña requerida");
    showFieldError(_email, _emailError, emailMessage);
    showFieldError(_password, _passwordError, passwordMessage);
    return !emailMessage && !passwordMessage;
}

QCoro::Task<> LoginPage::_submit() {
    if (!_validate())
        co_return;
    // Loading is set and the old error cleared before any await, so a second click cannot start
    // another sign-in while this one waits.
    _setLoading(true);
    _setError(std::nullopt);

    // The state outlives every screen; this page may be gone when the sign-in ends.
    QPointer<LoginPage> self(this);
    // The state and the field values are taken before the first co_await, because the widgets may
    // no longer exist when it resumes.
    AppState* state = &_state;
    const QString server = _server->text();
    const QString email = _email->text().trimmed();
    const QString password = _password->text();

    std::optional<QString> failure;
    try {
        // The server is set first so that the sign-in goes to the address typed; if setting it
        // throws, the sign-in is skipped and the same error path shows the message.
        co_await state->setServerUrl(server);
        co_await state->login(email, password);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    // If the page was destroyed while waiting, return without touching any member.
    if (!self)
        co_return;
    if (failure)
        _setError(failure);
    // Loading ends after a failure and after a success; in both cases the button is enabled again
    // and the spinner is hidden.
    _setLoading(false);
}

void LoginPage::_setLoading(bool loading) {
    _loading = loading;
    _submitButton->setEnabled(!loading);
    // The text is emptied so the centred spinner shows alone on the button.
    _submitButton->setText(loading ? QString() : QStringLiteral("Ingresar"));
    _progress->setVisible(loading);
}

// No message hides the box; any message, even an empty one, shows it.
void LoginPage::_setError(std::optional<QString> error) {
    _error = std::move(error);
    _errorBox->setText(_error.value_or(QString()));
    _errorBox->setVisible(_error.has_value());
}

void LoginPage::_setObscure(bool obscure) {
    _obscure = obscure;
    // Password mode masks the typed characters; Normal shows them as typed.
    _password->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
    // A crossed eye while the password is hidden, an open eye while it shows.
    _obscureToggle->setIcon(
        theme::ownIcon(obscure ? QStringLiteral("eye-off") : QStringLiteral("eye")));
}

void LoginPage::_setShowServer(bool show) {
    _showServer = show;
    _serverSection->setVisible(show);
}

} // namespace ondrel
