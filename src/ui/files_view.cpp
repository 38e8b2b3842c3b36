#include "ui/files_view.h"

#include "api/json.h"
#include "app_state.h"
#include "realtime/realtime_service.h"
#include "ui/app_context.h"
#include "ui/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace ondrel {

namespace {

constexpr int kFolderRole = Qt::UserRole + 1; // folder id, on folder rows

QString nameOf(const ApiClient::Object& record) {
    const auto it = record.find("name");
    return it == record.end() ? QString() : json::textForm(it->value());
}

std::optional<qint64> idOf(const ApiClient::Object& record) {
    const auto it = record.find("id");
    if (it == record.end() || !json::isNumber(it->value()))
        return std::nullopt;
    return json::truncate(it->value());
}

QListWidgetItem* folderRow(const QString& name, std::optional<qint64> id) {
    auto* item = new QListWidgetItem(
        icons::tinted(QStringLiteral("folder"), QColor(0x25, 0x63, 0xEB)), name);
    if (id)
        item->setData(kFolderRole, *id);
    return item;
}

QListWidgetItem* fileRow(const QString& name) {
    return new QListWidgetItem(icons::tinted(QStringLiteral("file"), QColor(0x64, 0x74, 0x8B)),
                               name);
}

} // namespace

FilesView::FilesView(AppContext& context, QWidget* parent) : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("filesView"));

    auto* title = new QLabel(QStringLiteral("Archivos"), this);
    title->setObjectName(QStringLiteral("filesTitle"));
    QFont big = title->font();
    big.setPixelSize(24);
    big.setBold(true);
    title->setFont(big);

    _infoStrip = new QFrame(this);
    _infoStrip->setObjectName(QStringLiteral("syncInfoStrip"));
    _infoStrip->setStyleSheet(QStringLiteral("QFrame#syncInfoStrip { background: #EFF6FF; border: "
                                             "1px solid #BFDBFE; border-radius: 8px; }"));
    auto* infoText = new QLabel(
        QStringLiteral("Elige una carpeta local para mantener tus archivos sincronizados."),
        _infoStrip);
    infoText->setWordWrap(true);
    auto* configure = new QPushButton(QStringLiteral("Configurar"), _infoStrip);
    configure->setObjectName(QStringLiteral("configureButton"));
    connect(configure, &QPushButton::clicked, this, &FilesView::configureRequested);
    auto* infoLayout = new QHBoxLayout(_infoStrip);
    infoLayout->addWidget(infoText, 1);
    infoLayout->addWidget(configure);

    _banner = new QFrame(this);
    _banner->setObjectName(QStringLiteral("realtimeBanner"));
    _banner->setStyleSheet(QStringLiteral("QFrame#realtimeBanner { background: #FFFBEB; border: "
                                          "1px solid #FCD34D; border-radius: 8px; }"
                                          "QLabel { color: #92400E; }"));
    auto* bannerIcon = new QLabel(_banner);
    bannerIcon->setPixmap(
        icons::tinted(QStringLiteral("cloud-off"), QColor(0xB4, 0x53, 0x09)).pixmap(18, 18));
    _bannerText = new QLabel(_banner);
    _bannerText->setObjectName(QStringLiteral("realtimeBannerText"));
    _bannerText->setTextFormat(Qt::PlainText);
    _bannerText->setWordWrap(true);
    auto* reconnect = new QPushButton(QStringLiteral("Reconectar"), _banner);
    reconnect->setObjectName(QStringLiteral("reconnectButton"));
    connect(reconnect, &QPushButton::clicked, this, &FilesView::reconnectRequested);
    auto* bannerLayout = new QHBoxLayout(_banner);
    bannerLayout->addWidget(bannerIcon);
    bannerLayout->addWidget(_bannerText, 1);
    bannerLayout->addWidget(reconnect);

    _breadcrumb = new QLabel(this);
    _breadcrumb->setObjectName(QStringLiteral("breadcrumb"));
    _breadcrumb->setTextFormat(Qt::PlainText);

    _list = new QListWidget(this);
    _list->setObjectName(QStringLiteral("filesList"));
    _list->setAccessibleName(QStringLiteral("Archivos"));
    connect(_list, &QListWidget::itemActivated, this, &FilesView::_open);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(_infoStrip);
    layout->addWidget(_banner);
    layout->addWidget(_breadcrumb);
    layout->addWidget(_list, 1);

    _refreshTimer.setSingleShot(true);
    _refreshTimer.setInterval(0);
    connect(&_refreshTimer, &QTimer::timeout, this, &FilesView::_refresh);
    const auto later = [this] { _refreshTimer.start(); };
    connect(&_context.realtimeService(), &RealtimeService::changed, this, later);
    connect(&_context.appState(), &AppState::changed, this, later);
    _refresh();
}

void FilesView::setRealtimeError(std::optional<QString> error) {
    _realtimeError = std::move(error);
    _refresh();
}

void FilesView::setShowingSearch(bool showing) {
    _showingSearch = showing;
    _refresh();
}

void FilesView::_refresh() {
    const RealtimeService& service = _context.realtimeService();
    _infoStrip->setVisible(!_context.appState().rootFolder);
    _banner->setVisible(!service.connected);
    _bannerText->setText(_realtimeError ? QStringLiteral("Tiempo real: ") + *_realtimeError
                                        : QStringLiteral("Tiempo real desconectado"));

    QStringList crumbs{QStringLiteral("Inicio")};
    for (const auto& folder : service.breadcrumb)
        crumbs.append(nameOf(folder));
    _breadcrumb->setText(_showingSearch ? QStringLiteral("Resultados de la búsqueda")
                                        : crumbs.join(QStringLiteral(" / ")));

    _list->clear();
    if (_showingSearch) {
        for (const auto& result : service.searchResults) {
            const auto type = result.find("type");
            const bool folder = type != result.end() && json::textForm(type->value()) == u"folder";
            _list->addItem(folder ? folderRow(nameOf(result), idOf(result))
                                  : fileRow(nameOf(result)));
        }
        return;
    }
    for (const auto& folder : service.folders)
        _list->addItem(folderRow(nameOf(folder), idOf(folder)));
    for (const FileRef& file : service.files)
        _list->addItem(fileRow(file->name));
}

void FilesView::_open(QListWidgetItem* item) {
    const QVariant id = item->data(kFolderRole);
    if (!id.isValid())
        return;
    if (_showingSearch)
        Q_EMIT searchFolderOpened();
    startDetached(_context.realtimeService().loadFolder(id.toLongLong()));
}

} // namespace ondrel
