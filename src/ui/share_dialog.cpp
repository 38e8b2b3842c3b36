/*
 * Lists and edits a resource's public share links and, for a folder, its access entries. Each
 * change runs as a QCoro coroutine against the ApiClient, then _load fetches everything again.
 * _rebuild discards the whole shown widget tree and builds a new one from the member state:
 * loading, error, links, entries, people and the current selection. Every coroutine keeps a
 * QPointer to the dialog and a copy of the client pointer, and checks the QPointer after each
 * await, because the dialog may be deleted while a request is pending. Messages appear in the
 * dialog's own label for four seconds and are also emitted as snackRequested.
 */
#include "ui/share_dialog.h"

#include "api/errors.h"
#include "logger.h"
#include "ui/glyphs.h"
#include "ui/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ondrel {

namespace {

using glyphs::Glyph;

const QColor kRed(0xDC, 0x26, 0x26);

// An icon-only button: the tip doubles as the accessible name, since no text is there to read.
QToolButton* iconButton(QWidget* parent, const char* objectName, Glyph glyph, const QColor& color,
                        const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setIcon(glyphs::icon(glyph, color));
    button->setIconSize(QSize(18, 18));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Plain text the person can select and copy; a minimum width of 1 lets long addresses wrap instead
// of widening the dialog.
QLabel* selectable(QWidget* parent, const char* objectName, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    label->setMinimumWidth(1);
    return label;
}

QLabel* sectionTitle(QWidget* parent, const QString& text) {
    auto* label = new QLabel(text, parent);
    QFont f = label->font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    return label;
}

} // namespace

// This order sets the chip order and must match permissionLabel's labels index by index.
const QStringList& ShareDialog::permissionCodes() {
    static const QStringList codes = {QStringLiteral("VIEW"),   QStringLiteral("DOWNLOAD"),
                                      QStringLiteral("UPLOAD"), QStringLiteral("EDIT"),
                                      QStringLiteral("DELETE"), QStringLiteral("MOVE"),
                                      QStringLiteral("SHARE"),  QStringLiteral("MANAGE")};
    return codes;
}

QString ShareDialog::permissionLabel(const QString& code) {
    static const QStringList labels = {
        QStringLiteral("Ver"),       QStringLiteral("Descargar"),  QStringLiteral("Crear / Subir"),
        QStringLiteral("Editar"),    QStringLiteral("Eliminar"),   QStringLiteral("Mover"),
        QStringLiteral("Compartir"), QStringLiteral("Administrar")};
    const qsizetype at = permissionCodes().indexOf(code);
    // An unknown code, for example a new one from the server, gives -1 and is returned unchanged.
    return at < 0 ? code : labels[at];
}

ShareDialog::ShareDialog(std::shared_ptr<ApiClient> api, QString resourceType, qint64 resourceId,
                         QString resourceName, QWidget* parent)
    : PopupDialog(parent, QStringLiteral("Compartir \"%1\"").arg(resourceName), 480 + 48),
      _api(std::move(api)), _resourceType(std::move(resourceType)), _resourceId(resourceId),
      _isFolder(_resourceType == QStringLiteral("folder")) {
    setObjectName(QStringLiteral("shareDialog"));
    // _body, the holder's layout, receives each rebuilt tree, so content() keeps one stable child.
    auto* holder = new QWidget(this);
    _body = new QVBoxLayout(holder);
    _body->setContentsMargins(0, 0, 0, 0);
    content()->addWidget(holder);
    // The dialog's own messages, just above "Cerrar": the window's toasts would be hidden
    // under the dialog.
    _message = new QLabel(this);
    _message->setObjectName(QStringLiteral("shareMessage"));
    _message->setTextFormat(Qt::PlainText);
    _message->setWordWrap(true);
    _message->setAccessibleName(QStringLiteral("Aviso"));
    _message->setStyleSheet(QStringLiteral("background: #1F2937; color: white; border-radius: 8px;"
                                           " padding: 8px 12px;"));
    _message->hide();
    content()->addWidget(_message);
    _messageTimer = new QTimer(this);
    _messageTimer->setSingleShot(true);
    _messageTimer->setInterval(4000);
    connect(_messageTimer, &QTimer::timeout, _message, &QWidget::hide);
    auto* close = addButton(QStringLiteral("Cerrar"), ButtonStyle::Plain, QDialog::Rejected);
    close->setObjectName(QStringLiteral("closeButton"));
    // Shows the loading view first (_loading starts true), then starts the fetch without awaiting
    // it.
    _rebuild();
    _load();
}

void ShareDialog::_snack(const QString& text) {
    // A message while hidden is dropped entirely, signal included.
    if (!isVisible())
        return;
    _message->setText(text);
    _message->show();
    // Restarting the single-shot timer gives each new message the full four seconds.
    _messageTimer->start();
    Q_EMIT snackRequested(text);
}

QString ShareDialog::_url(const ShareLink& link) const {
    const QString address = _api->linkAddress(link);
    // The placeholder keeps a row from being blank when the client gives no address for a link.
    return address.isEmpty() ? QStringLiteral("Enlace sin dirección") : address;
}

QCoro::Task<> ShareDialog::_load() {
    _loading = true;
    _error.reset();
    _rebuild();
    QPointer<ShareDialog> self(this);
    // The local copy keeps the client alive across the awaits even if the dialog, and with it
    // _api, is destroyed.
    const std::shared_ptr<ApiClient> api = _api;
    try {
        const std::vector<ShareLink> links = co_await api->shareLinks();
        if (!self)
            co_return;
        std::vector<ShareLink> mine;
        // The server returns every link; only those of this resource's type and id are kept.
        for (const ShareLink& link : links) {
            if (link.resourceType == _resourceType && link.resourceId == _resourceId)
                mine.push_back(link);
        }
        _links = std::move(mine);
        if (_isFolder) {
            // The three requests run one after another, and each result is checked against self
            // before use.
            std::vector<AccessEntry> acl = co_await api->aclEntries(_resourceId);
            if (!self)
                co_return;
            _acl = std::move(acl);
            CompanyPeople people = co_await api->companyPeople();
            if (!self)
                co_return;
            _users = std::move(people.users);
            _groups = std::move(people.groups);
            // A person is picked only when none is chosen yet, so a reload keeps the current
            // choice.
            if (!_subjectId)
                _firstRecipient();
        }
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        // The error view replaces the sections; members already assigned in this run keep their
        // new values.
        _error = errorText(e);
    }
    if (!self)
        co_return;
    // Success and failure both end here, so the progress bar is always replaced.
    _loading = false;
    _rebuild();
}

QString ShareDialog::_subjectLabel(const AccessEntry& entry) const {
    const QString named = entry.subjectName.value_or(QString());
    if (!named.trimmed().isEmpty())
        return named;
    // No name from the server (a user or group since deleted, or one never named): the
    // row still has to say whose access "Quitar acceso" takes away.
    const QString& type = entry.subjectType;
    const std::optional<qint64> id = entry.subjectId;
    const bool group = type == QStringLiteral("group");
    // A type other than user or group, or no id, reads as unknown: type "group" with id 7 and no
    // named group 7 becomes "Grupo #7".
    if (!id || (!group && type != QStringLiteral("user")))
        return QStringLiteral("Destinatario desconocido");
    for (const Person& person : group ? _groups : _users)
        if (person.id == id && !person.name.trimmed().isEmpty())
            return person.name;
    return (group ? QStringLiteral("Grupo #%1") : QStringLiteral("Usuario #%1")).arg(*id);
}

void ShareDialog::_firstRecipient() {
    const auto& list = _subjectType == QStringLiteral("group") ? _groups : _users;
    // An empty list gives no recipient, and _grant then refuses until one is chosen.
    _subjectId = list.empty() ? std::nullopt : list.front().id;
}

QCoro::Task<> ShareDialog::_createLink() {
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    try {
        const ShareLink link = co_await api->createShareLink(_resourceId, _resourceType);
        if (!self)
            co_return;
        // The new address shows at once, before the reload that follows.
        _createdUrl = _url(link);
        _rebuild();
    } catch (const std::exception& e) {
        if (self)
            _snack(errorText(e));
        // After a failure there is no reload, so the list stays as it was.
        co_return;
    }
    co_await _load();
}

QCoro::Task<> ShareDialog::_deleteLink(qint64 linkId) {
    const std::shared_ptr<ApiClient> api = _api;
    // The request task is handed to _removeThenLoad, which handles both a refusal and an
    // exception.
    auto deleting = api->deleteShareLink(linkId);
    co_await _removeThenLoad(std::move(deleting));
}

QCoro::Task<> ShareDialog::_removeThenLoad(QCoro::Task<ApiClient::Deletion> removal) {
    QPointer<ShareDialog> self(this);
    QString failure;
    try {
        const ApiClient::Deletion done = co_await std::move(removal);
        // A Deletion that is not done carries the server's reason in text().
        if (!done.done())
            failure = done.text();
    } catch (const std::exception& e) {
        AppLog::log(QStringLiteral("compartir: %1").arg(errorText(e)));
        // Exceptions are logged as well as shown; refusals are only shown.
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        // Refused or not sent: the link or the entry is still there, and shown so.
        _snack(failure);
        co_return;
    }
    co_await _load();
}

void ShareDialog::_copy(const QString& text) {
    QApplication::clipboard()->setText(text);
    _snack(QStringLiteral("Enlace copiado"));
}

QCoro::Task<> ShareDialog::_grant() {
    // Either gap stops the request: no recipient chosen, or no chip checked, only shows the
    // message.
    if (!_subjectId || _permissions.isEmpty()) {
        _snack(QStringLiteral("Selecciona un destinatario y al menos un permiso"));
        co_return;
    }
    QPointer<ShareDialog> self(this);
    const std::shared_ptr<ApiClient> api = _api;
    try {
        co_await api->grantAcl(_resourceId, _permissions, *_subjectId, _subjectType);
    } catch (const std::exception& e) {
        if (self)
            _snack(errorText(e));
        co_return;
    }
    if (!self)
        co_return;
    // The chips are cleared only on success; after a failure they stay checked for another try.
    _permissions.clear();
    co_await _load();
}

QCoro::Task<> ShareDialog::_revoke(qint64 entryId) {
    const std::shared_ptr<ApiClient> api = _api;
    auto revoking = api->revokeAcl(entryId);
    co_await _removeThenLoad(std::move(revoking));
}

int ShareDialog::_roomForSections() const {
    const QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    // Without a parent window this falls back to 460, the same cap that _rebuild applies.
    if (!window)
        return 460;
    // The window's height less the dialog's own parts: margins, title (two lines), a
    // message and the buttons.
    return window->height() - 2 * dialogMargin - 270;
}

void ShareDialog::_rebuild() {
    // The focused control is found again by its name in the new content.
    const QWidget* focused = focusWidget();
    const QString focusName = focused ? focused->objectName() : QString();

    // The new tree is built unparented and joins _body only at the end.
    auto* shown = new QWidget;
    auto* column = new QVBoxLayout(shown);
    column->setContentsMargins(0, 0, 0, 0);
    if (_loading) {
        auto* progress = new QProgressBar(shown);
        progress->setObjectName(QStringLiteral("shareProgress"));
        // A 0 to 0 range makes an indeterminate busy bar.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setMaximumHeight(6);
        column->addSpacing(30);
        column->addWidget(progress);
        column->addSpacing(30);
    } else if (_error) {
        auto* error = new QLabel(*_error, shown);
        error->setObjectName(QStringLiteral("shareError"));
        error->setTextFormat(Qt::PlainText);
        error->setWordWrap(true);
        error->setStyleSheet(QStringLiteral("color: %1;").arg(kRed.name()));
        column->addWidget(error);
    } else {
        auto* scroll = new QScrollArea(shown);
        scroll->setObjectName(QStringLiteral("shareScroll"));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* inner = new QWidget;
        auto* sections = new QVBoxLayout(inner);
        sections->setContentsMargins(0, 0, 4, 0);
        sections->addWidget(_buildPublicLink());
        if (_isFolder) {
            auto* line = new QFrame(inner);
            line->setObjectName(QStringLiteral("shareSeparator"));
            line->setFrameShape(QFrame::HLine);
            line->setFrameShadow(QFrame::Plain);
            line->setStyleSheet(
                QStringLiteral("color: %1;").arg(palette().color(QPalette::Mid).name()));
            sections->addWidget(line);
            sections->addWidget(_buildAcl());
        }
        sections->addStretch(1);
        scroll->setWidget(inner);
        // The sections' width when the scroll bar shows, used to measure their height with wrapped
        // text.
        const int width = 480 - scroll->verticalScrollBar()->sizeHint().width();
        const int height = sections->hasHeightForWidth() ? sections->totalHeightForWidth(width)
                                                         : inner->sizeHint().height();
        // Within the window: the title, the message and "Cerrar" stay on screen and the
        // sections scroll.
        scroll->setMinimumHeight(std::min({height + 4, 460, std::max(80, _roomForSections())}));
        column->addWidget(scroll);
    }
    // The old tree is hidden now and deleted later, because _rebuild may run from a handler of one
    // of its own buttons.
    if (_shown) {
        _shown->hide();
        _shown->deleteLater();
    }
    _shown = shown;
    _body->addWidget(shown);
    shown->show();
    if (!focusName.isEmpty())
        if (auto* again = shown->findChild<QWidget*>(focusName))
            again->setFocus();
    // Resizes the dialog to the new content only once it is on screen.
    if (isVisible())
        adjustSize();
}

QWidget* ShareDialog::_buildPublicLink() {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sectionTitle(section, QStringLiteral("Enlace público")));
    auto* create = new QPushButton(glyphs::icon(Glyph::Link, theme::accent()),
                                   QStringLiteral("Crear enlace"), section);
    create->setObjectName(QStringLiteral("createLinkButton"));
    create->setAutoDefault(false);
    // The task is started and not awaited; its outcome reaches the view through the members and
    // _rebuild.
    connect(create, &QPushButton::clicked, this, [this] { _createLink(); });
    layout->addWidget(create, 0, Qt::AlignLeft);
    // _createdUrl survives reloads, so the last created address keeps its copy row above the list.
    if (_createdUrl) {
        auto* row = new QHBoxLayout;
        row->addWidget(selectable(section, "createdUrl", *_createdUrl), 1);
        auto* copy = iconButton(section, "copyButton", Glyph::Copy, theme::accent(),
                                QStringLiteral("Copiar"));
        const QString url = *_createdUrl;
        connect(copy, &QToolButton::clicked, this, [this, url] { _copy(url); });
        row->addWidget(copy);
        layout->addLayout(row);
    }
    for (const ShareLink& link : _links) {
        auto* row = new QHBoxLayout;
        row->addWidget(selectable(section, "linkUrl", _url(link)), 1);
        auto* remove = iconButton(section, "deleteLinkButton", Glyph::Bin, kRed,
                                  QStringLiteral("Eliminar enlace"));
        const std::optional<qint64> id = link.id;
        // A link without an id cannot be deleted: the button is disabled and the lambda checks
        // again.
        remove->setEnabled(id.has_value());
        connect(remove, &QToolButton::clicked, this, [this, id] {
            if (id)
                _deleteLink(*id);
        });
        row->addWidget(remove);
        layout->addLayout(row);
    }
    return section;
}

void ShareDialog::_fillRecipients() {
    if (!_recipients)
        return;
    // Blocks signals so clearing and refilling fire no index changes.
    const QSignalBlocker block(_recipients.data());
    _recipients->clear();
    const auto& list = _subjectType == QStringLiteral("group") ? _groups : _users;
    for (const Person& person : list) {
        // People without an id are left out, since the id is the item data that selection relies
        // on.
        if (person.id)
            _recipients->addItem(person.name, *person.id);
    }
    // An id no longer in the list gives -1, and the box shows its placeholder.
    _recipients->setCurrentIndex(_subjectId ? _recipients->findData(*_subjectId) : -1);
}

QWidget* ShareDialog::_buildAcl() {
    auto* section = new QWidget;
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(sectionTitle(section, QStringLiteral("Permisos de carpeta")));

    auto* choosers = new QHBoxLayout;
    auto* kind = new QComboBox(section);
    kind->setObjectName(QStringLiteral("subjectTypeBox"));
    kind->setAccessibleName(QStringLiteral("Tipo de destinatario"));
    // On Linux a combo box reads out its current text as its name; the description says
    // what is chosen.
    kind->setAccessibleDescription(kind->accessibleName());
    kind->addItem(QStringLiteral("Usuario"), QStringLiteral("user"));
    kind->addItem(QStringLiteral("Grupo"), QStringLiteral("group"));
    // The box shows _subjectType, so a rebuild keeps the chosen kind.
    kind->setCurrentIndex(_subjectType == QStringLiteral("group") ? 1 : 0);
    kind->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _recipients = new QComboBox(section);
    _recipients->setObjectName(QStringLiteral("subjectBox"));
    _recipients->setAccessibleName(QStringLiteral("Destinatario"));
    _recipients->setAccessibleDescription(_recipients->accessibleName());
    _recipients->setPlaceholderText(QStringLiteral("Destinatario"));
    _recipients->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _fillRecipients();
    // Switching kind picks the first person of that kind and refills the recipient box in place,
    // without a rebuild.
    connect(kind, &QComboBox::currentIndexChanged, this, [this, kind](int) {
        const QString value = kind->currentData().toString();
        // An item without data counts as a user.
        _subjectType = value.isEmpty() ? QStringLiteral("user") : value;
        _firstRecipient();
        _fillRecipients();
    });
    QComboBox* recipients = _recipients;
    // activated fires only on the person's own choice, not on setCurrentIndex, so refilling the
    // box never overwrites _subjectId.
    connect(recipients, &QComboBox::activated, this,
            [this, recipients](int at) { _subjectId = recipients->itemData(at).toLongLong(); });
    choosers->addWidget(kind, 1);
    choosers->addWidget(_recipients, 1);
    layout->addLayout(choosers);

    auto* chips = new QHBoxLayout;
    auto* chipRows = new QVBoxLayout;
    int inRow = 0;
    // Eight codes at four per row make two full rows; inRow is then 0 and the last, empty row
    // layout is deleted below.
    for (const QString& code : permissionCodes()) {
        auto* chip = new QPushButton(permissionLabel(code), section);
        chip->setObjectName(QStringLiteral("chip_") + code);
        chip->setCheckable(true);
        chip->setAutoDefault(false);
        // Chip states come from _permissions, so they survive a rebuild.
        chip->setChecked(_permissions.contains(code));
        chip->setStyleSheet(
            QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 14px;"
                           " padding: 4px 12px; background: white; }"
                           "QPushButton:checked { background: %2; border-color: %3; color: %3; }"
                           "QPushButton:focus { border: 2px solid %3; }")
                .arg(palette().color(QPalette::Mid).name(), theme::tone(80, 235).name(),
                     theme::accent().name()));
        connect(chip, &QPushButton::toggled, this, [this, code](bool on) {
            // The contains check keeps _permissions free of duplicates.
            if (on && !_permissions.contains(code))
                _permissions.append(code);
            else if (!on)
                _permissions.removeAll(code);
        });
        chips->addWidget(chip);
        if (++inRow == 4) {
            chips->addStretch(1);
            chipRows->addLayout(chips);
            chips = new QHBoxLayout;
            inRow = 0;
        }
    }
    if (inRow > 0) {
        chips->addStretch(1);
        chipRows->addLayout(chips);
    } else {
        // This row layout was never added to a parent, so nothing else would free it.
        delete chips;
    }
    layout->addLayout(chipRows);

    auto* grant = new QPushButton(QStringLiteral("Agregar permiso"), section);
    grant->setObjectName(QStringLiteral("grantButton"));
    grant->setAutoDefault(false);
    connect(grant, &QPushButton::clicked, this, [this] { _grant(); });
    layout->addWidget(grant, 0, Qt::AlignRight);

    if (_acl.empty()) {
        auto* none = new QLabel(QStringLiteral("Aún no hay accesos configurados."), section);
        none->setObjectName(QStringLiteral("aclEmpty"));
        none->setStyleSheet(QStringLiteral("color: %1;").arg(theme::tone(40, 130).name()));
        layout->addWidget(none);
    }
    for (const AccessEntry& entry : _acl) {
        auto* row = new QHBoxLayout;
        auto* person = new QLabel(section);
        person->setPixmap(glyphs::pixmap(Glyph::Person, theme::tone(40, 130), 20));
        row->addWidget(person, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* name = new QLabel(_subjectLabel(entry), section);
        name->setObjectName(QStringLiteral("aclName"));
        name->setTextFormat(Qt::PlainText);
        QStringList labels;
        // Codes show through their labels; unknown ones show as the code itself.
        for (const QString& code : entry.permissions)
            labels.append(permissionLabel(code));
        auto* perms = new QLabel(labels.join(QStringLiteral(", ")), section);
        perms->setObjectName(QStringLiteral("aclPermissions"));
        perms->setTextFormat(Qt::PlainText);
        perms->setWordWrap(true);
        perms->setStyleSheet(QStringLiteral("color: %1;").arg(theme::tone(40, 130).name()));
        texts->addWidget(name);
        texts->addWidget(perms);
        row->addLayout(texts, 1);
        auto* revoke =
            iconButton(section, "revokeButton", Glyph::Bin, kRed, QStringLiteral("Quitar acceso"));
        const std::optional<qint64> id = entry.id;
        // An entry without an id cannot be revoked: the button is disabled and the lambda checks
        // again.
        revoke->setEnabled(id.has_value());
        connect(revoke, &QToolButton::clicked, this, [this, id] {
            if (id)
                _revoke(*id);
        });
        row->addWidget(revoke);
        layout->addLayout(row);
    }
    return section;
}

} // namespace ondrel
