/*
 * Builds the sync screen and keeps it in step with the shared sync and app state. The screen is
 * three parts stacked top to bottom: a status card, a folder card and the recent activity list.
 * Changes to either state are handed to a Coalescer, built with a 50 ms interval, which calls
 * _refresh. _refresh redraws the icon, label and button only when the status differs from the one
 * last shown, and records it in _shownStatus so that _onStatusButton acts on what was on screen.
 * Transfer progress arrives separately through showProgress. The autostart box is read and written
 * by coroutines that check, after each wait, that the view still exists.
 */
#include "ui/sync_view.h"

#include "app_context.h"
#include "app_state.h"
#include "logger.h"
#include "platform/autostart.h"
#include "platform/coroutines.h"
#include "ui/activity_model.h"
#include "ui/coalescer.h"
#include "ui/file_list_model.h"
#include "ui/flow_layout.h"
#include "ui/icons.h"
#include "ui/status_look.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ondrel {

namespace {

using namespace std::chrono_literals;

// Tint of the control icons. It has the same components as the syncing colour in statusLook and as
// theme::accent.
const QColor kBlue(0x25, 0x63, 0xEB);

// The style sheet is scoped to QFrame#name, so the white rounded border applies to this frame
// alone and not to frames nested inside it.
QFrame* card(const char* name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: white; border: 1px solid #E2E8F0; "
                                        "border-radius: 12px; }")
                             .arg(QString::fromLatin1(name)));
    return frame;
}

// Secondary label. Plain text keeps file names or messages that contain markup characters from
// being read as rich text. The pixel size fixes its height whatever the system font's point size.
QLabel* greyLabel(const char* name, int pixelSize, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("color: #64748B;"));
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    return label;
}

// Bold label at a fixed pixel size, keeping the label's default text format.
QLabel* heading(const QString& text, int pixelSize, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    label->setFont(font);
    return label;
}

} // namespace

// The activity list is given to the list view with setModel, which does not take ownership, so the
// model's lifetime stays with the caller.
SyncView::SyncView(AppContext& context, ActivityModel* activity, QWidget* parent)
    : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("syncView"));

    auto* title = heading(QStringLiteral("Sincronización"), 24, this);
    title->setObjectName(QStringLiteral("syncTitle"));

    // Status card.
    auto* status = card("statusCard", this);
    // 40 by 40 matches the pixmap size _refresh draws into it.
    _statusIcon = new QLabel(status);
    _statusIcon->setObjectName(QStringLiteral("statusIcon"));
    _statusIcon->setFixedSize(40, 40);
    // Starts empty; the _refresh call at the end of the constructor fills it.
    _statusLabel = heading(QString(), 17, status);
    _statusLabel->setObjectName(QStringLiteral("statusLabel"));
    _statusMessage = greyLabel("statusMessage", 13, status);
    _pending = greyLabel("pendingLabel", 11, status);

    _progressBox = new QWidget(status);
    _progressBox->setObjectName(QStringLiteral("progressBox"));
    _progressFile = new QLabel(_progressBox);
    _progressFile->setObjectName(QStringLiteral("progressFile"));
    _progressFile->setTextFormat(Qt::PlainText);
    _progressBytes = greyLabel("progressBytes", 11, _progressBox);
    _progressBar = new QProgressBar(_progressBox);
    _progressBar->setObjectName(QStringLiteral("progressBar"));
    // A range of 0 to 1000 gives steps of 0.1 %; showProgress scales the byte counts into it.
    _progressBar->setRange(0, 1000);
    _progressBar->setTextVisible(false);
    _progressBar->setFixedHeight(6);
    _progressBar->setAccessibleName(QStringLiteral("Progreso de la transferencia"));
    auto* progressLayout = new QVBoxLayout(_progressBox);
    progressLayout->setContentsMargins(0, 6, 0, 0);
    progressLayout->setSpacing(4);
    progressLayout->addWidget(_progressFile);
    progressLayout->addWidget(_progressBar);
    progressLayout->addWidget(_progressBytes);
    // Hidden until showProgress receives an active transfer.
    _progressBox->hide();

    _statusButton = new QPushButton(status);
    _statusButton->setObjectName(QStringLiteral("statusButton"));
    _statusButton->setCursor(Qt::PointingHandCursor);
    // The click goes through _onStatusButton, which decides from the shown status which request to
    // emit.
    connect(_statusButton, &QPushButton::clicked, this, &SyncView::_onStatusButton);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(_statusLabel);
    texts->addWidget(_statusMessage);
    texts->addWidget(_pending);
    texts->addWidget(_progressBox);
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(14);
    statusRow->addWidget(_statusIcon, 0, Qt::AlignTop);
    statusRow->addLayout(texts, 1);
    // Shown while the engine holds back more deletions than it sends without asking.
    _heldBox = new QWidget(status);
    _heldBox->setObjectName(QStringLiteral("heldDeletionsBox"));
    // Tinted with the error state's colour, taken from statusLook so that the two stay the same.
    auto* confirmDeletions = new QPushButton(
        icons::tinted(QStringLiteral("trash"), statusLook(SyncStatus::error).colour),
        QStringLiteral("Eliminar en el servidor"), _heldBox);
    confirmDeletions->setObjectName(QStringLiteral("confirmDeletionsButton"));
    confirmDeletions->setCursor(Qt::PointingHandCursor);
    connect(confirmDeletions, &QPushButton::clicked, this, &SyncView::confirmDeletionsRequested);
    auto* restoreDeletions = new QPushButton(icons::tinted(QStringLiteral("sync"), kBlue),
                                             QStringLiteral("Restaurar"), _heldBox);
    restoreDeletions->setObjectName(QStringLiteral("restoreDeletionsButton"));
    restoreDeletions->setCursor(Qt::PointingHandCursor);
    connect(restoreDeletions, &QPushButton::clicked, this, &SyncView::restoreDeletionsRequested);
    auto* heldLayout = new QHBoxLayout(_heldBox);
    heldLayout->setContentsMargins(0, 0, 0, 0);
    heldLayout->addWidget(restoreDeletions);
    heldLayout->addWidget(confirmDeletions);
    heldLayout->addStretch(1);
    // Hidden until _refresh sees heldDeletions above zero.
    _heldBox->hide();

    auto* statusLayout = new QVBoxLayout(status);
    statusLayout->setContentsMargins(20, 18, 20, 18);
    statusLayout->addLayout(statusRow);
    statusLayout->addWidget(_statusButton, 0, Qt::AlignLeft);
    statusLayout->addWidget(_heldBox);

    // Folder card.
    auto* folder = card("folderCard", this);
    auto* folderHeading = heading(QStringLiteral("Carpeta local"), 15, folder);
    _folderPath = new QLabel(folder);
    _folderPath->setObjectName(QStringLiteral("folderPath"));
    _folderPath->setTextFormat(Qt::PlainText);
    _folderPath->setWordWrap(true);
    _folderPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Text left empty here; _refresh sets it depending on whether a root folder is set.
    _pickButton =
        new QPushButton(icons::tinted(QStringLiteral("folder"), kBlue), QString(), folder);
    _pickButton->setObjectName(QStringLiteral("pickFolderButton"));
    _pickButton->setCursor(Qt::PointingHandCursor);
    connect(_pickButton, &QPushButton::clicked, this, &SyncView::pickFolderRequested);
    // _refresh hides this while no root folder is set.
    _openButton = new QPushButton(icons::tinted(QStringLiteral("external"), kBlue),
                                  QStringLiteral("Abrir carpeta"), folder);
    _openButton->setObjectName(QStringLiteral("openFolderButton"));
    _openButton->setCursor(Qt::PointingHandCursor);
    connect(_openButton, &QPushButton::clicked, this, &SyncView::openFolderRequested);
    auto* ignoreButton = new QPushButton(icons::tinted(QStringLiteral("eye-off"), kBlue),
                                         QStringLiteral("Archivos ignorados…"), folder);
    ignoreButton->setObjectName(QStringLiteral("ignoreButton"));
    ignoreButton->setCursor(Qt::PointingHandCursor);
    connect(ignoreButton, &QPushButton::clicked, this, &SyncView::ignoreRequested);
    auto* chooseButton = new QPushButton(icons::tinted(QStringLiteral("folder"), kBlue),
                                         QStringLiteral("Elegir carpetas…"), folder);
    chooseButton->setObjectName(QStringLiteral("chooseFoldersButton"));
    chooseButton->setCursor(Qt::PointingHandCursor);
    connect(chooseButton, &QPushButton::clicked, this, &SyncView::chooseFoldersRequested);
    auto* bandwidthButton = new QPushButton(icons::tinted(QStringLiteral("sync"), kBlue),
                                            QStringLiteral("Límites de velocidad…"), folder);
    bandwidthButton->setObjectName(QStringLiteral("bandwidthButton"));
    bandwidthButton->setCursor(Qt::PointingHandCursor);
    connect(bandwidthButton, &QPushButton::clicked, this, &SyncView::bandwidthRequested);
    // Five buttons: they wrap onto a second line in a narrow window.
    auto* folderButtons = new FlowLayout(nullptr, 6);
    folderButtons->addWidget(_pickButton);
    folderButtons->addWidget(_openButton);
    folderButtons->addWidget(chooseButton);
    folderButtons->addWidget(ignoreButton);
    folderButtons->addWidget(bandwidthButton);
    // Closing the window may leave the program running in the background.
    _keepSyncing =
        new QCheckBox(QStringLiteral("Seguir sincronizando al cerrar la ventana"), folder);
    _keepSyncing->setObjectName(QStringLiteral("keepSyncingCheck"));
    // Set before the toggled connection below, so the starting value does not emit
    // keepSyncingToggled.
    _keepSyncing->setChecked(_context.appState().keepSyncingOnClose);
    connect(_keepSyncing, &QCheckBox::toggled, this, &SyncView::keepSyncingToggled);
    // Off until the disk has said whether the entry is there.
    _autostart = new QCheckBox(QStringLiteral("Iniciar al abrir la sesión"), folder);
    _autostart->setObjectName(QStringLiteral("autostartCheck"));
    _autostart->setEnabled(false);
    // Each toggle starts its own detached write. _setAutostart disables the box until that write
    // finishes, so a second toggle cannot start while one is running.
    connect(_autostart, &QCheckBox::toggled, this, [this](bool on) {
        startDetached(_setAutostart(on), QStringLiteral("inicio con la sesión"));
    });
    // Started after the connection above. _readAutostart blocks the box's signals while it sets
    // the value it read, so reading never triggers a write.
    startDetached(_readAutostart(), QStringLiteral("inicio con la sesión"));
    auto* folderLayout = new QVBoxLayout(folder);
    folderLayout->setContentsMargins(20, 18, 20, 18);
    folderLayout->setSpacing(8);
    folderLayout->addWidget(folderHeading);
    folderLayout->addWidget(_folderPath);
    folderLayout->addLayout(folderButtons);
    // What was made here where nothing is synced: said, never uploaded on its own.
    _outsideBox = new QWidget(folder);
    _outsideBox->setObjectName(QStringLiteral("outsideSelectionBox"));
    _outsideText = new QLabel(_outsideBox);
    _outsideText->setObjectName(QStringLiteral("outsideSelectionText"));
    _outsideText->setTextFormat(Qt::PlainText);
    _outsideText->setWordWrap(true);
    _outsideText->setStyleSheet(QStringLiteral("color: #B45309;"));
    auto* includeButton = new QPushButton(QStringLiteral("Sincronizar también"), _outsideBox);
    includeButton->setObjectName(QStringLiteral("includeOutsideButton"));
    includeButton->setCursor(Qt::PointingHandCursor);
    // Emits the outsideSelection as it is at click time, read from the sync state, not the names
    // shown at the last refresh.
    connect(includeButton, &QPushButton::clicked, this,
            [this] { Q_EMIT includeOutsideRequested(_context.syncState().outsideSelection); });
    auto* outsideLayout = new QVBoxLayout(_outsideBox);
    outsideLayout->setContentsMargins(0, 4, 0, 4);
    outsideLayout->addWidget(_outsideText);
    outsideLayout->addWidget(includeButton, 0, Qt::AlignLeft);
    // Hidden until _refresh finds a non-empty outsideSelection.
    _outsideBox->hide();
    folderLayout->addWidget(_outsideBox);
    folderLayout->addWidget(_keepSyncing);
    folderLayout->addWidget(_autostart);

    // Recent activity.
    auto* activityHeading = heading(QStringLiteral("Actividad reciente"), 15, this);
    _activityEmpty = greyLabel("activityEmpty", 13, this);
    _activityEmpty->setText(QStringLiteral("Todavía no hay actividad en esta sesión."));
    _activityList = new QListView(this);
    _activityList->setObjectName(QStringLiteral("activityList"));
    _activityList->setAccessibleName(QStringLiteral("Actividad reciente"));
    // Empty text and list are switched by activityChanged below, recomputed on row insertion and
    // on model reset.
    _activityList->setModel(activity);
    _activityList->setUniformItemSizes(true);
    _activityList->setIconSize(QSize(18, 18));
    _activityList->setMinimumHeight(240);
    _activityList->setSelectionMode(QAbstractItemView::SingleSelection);
    _activityList->setStyleSheet(QStringLiteral(
        "QListView { background: white; border: 1px solid #E2E8F0; border-radius: 12px; "
        "padding: 6px; } QListView::item { padding: 4px; }"));
    const auto activityChanged = [this, activity] {
        // Either the line that says there is nothing yet or the list, never both.
        _activityEmpty->setVisible(activity->rowCount() == 0);
        _activityList->setVisible(activity->rowCount() > 0);
    };
    connect(activity, &QAbstractItemModel::rowsInserted, this, activityChanged);
    connect(activity, &QAbstractItemModel::modelReset, this, activityChanged);
    // Run once now, so the starting visibility matches a model that may already hold rows.
    activityChanged();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(16);
    layout->addWidget(title);
    layout->addWidget(status);
    layout->addWidget(folder);
    layout->addSpacing(4);
    layout->addWidget(activityHeading);
    layout->addWidget(_activityEmpty);
    layout->addWidget(_activityList, 1);
    layout->addStretch(0); // keeps the cards at the top while the list is hidden

    // The coalescer is the only route from state changes to _refresh; refreshes() reports its run
    // count.
    _coalescer = new Coalescer(
        50ms, [this] { _refresh(); }, this);
    // Both changed signals go to request rather than straight to _refresh.
    connect(&_context.syncState(), &SyncState::changed, _coalescer, &Coalescer::request);
    connect(&_context.appState(), &AppState::changed, _coalescer, &Coalescer::request);
    // Called directly, so the screen is filled before it is first shown.
    _refresh();
}

int SyncView::refreshes() const {
    return _coalescer->runs();
}

// Brings the status card and folder card in line with the current states; the progress box and
// activity list are handled elsewhere. Label text is set only when it differs from what is shown.
void SyncView::_refresh() {
    const SyncState& state = _context.syncState();
    // _anyShown forces the first call through even though _shownStatus starts as disconnected.
    // Without it, a first state of disconnected would leave the icon, the label and the button
    // blank.
    if (!_anyShown || state.status != _shownStatus) {
        _anyShown = true;
        _shownStatus = state.status;
        const StatusLook look = statusLook(state.status);
        // A 40 by 40 pixmap fills the fixed-size icon label.
        _statusIcon->setPixmap(icons::tinted(look.icon, look.colour).pixmap(40, 40, QIcon::Normal));
        _statusLabel->setText(SyncState::label(state.status));
        _statusLabel->setStyleSheet(QStringLiteral("color: %1;").arg(look.colour.name()));
        // The labels follow statusAction: pause, resume, retry, and no button once synced.
        // _onStatusButton relies on this match.
        switch (state.status) {
        case SyncStatus::syncing:
        case SyncStatus::connecting:
            _statusButton->setText(QStringLiteral("Pausar"));
            _statusButton->setIcon(icons::tinted(QStringLiteral("pause"), kBlue));
            _statusButton->show();
            break;
        case SyncStatus::paused:
            _statusButton->setText(QStringLiteral("Reanudar"));
            _statusButton->setIcon(icons::tinted(QStringLiteral("play"), kBlue));
            _statusButton->show();
            break;
        case SyncStatus::error:
        case SyncStatus::disconnected:
            _statusButton->setText(QStringLiteral("Reintentar"));
            _statusButton->setIcon(icons::tinted(QStringLiteral("sync"), kBlue));
            _statusButton->show();
            break;
        case SyncStatus::synced:
            _statusButton->hide();
            break;
        }
        // Emitted only when the status changed, carrying the new label text.
        Q_EMIT statusShown(_statusLabel->text());
    }
    if (_statusMessage->text() != state.message)
        _statusMessage->setText(state.message);
    // The message line is hidden when empty, so it takes no space in the card.
    _statusMessage->setVisible(!state.message.isEmpty());
    // A count of 0 or less gives an empty string, which hides the line; 3 gives "3 operaciones
    // pendientes".
    const QString pending = state.pending >= 1
                                ? QStringLiteral("%1 operaciones pendientes").arg(state.pending)
                                : QString();
    if (_pending->text() != pending)
        _pending->setText(pending);
    _pending->setVisible(!pending.isEmpty());
    _heldBox->setVisible(state.heldDeletions > 0);
    _outsideBox->setVisible(!state.outsideSelection.isEmpty());
    if (!state.outsideSelection.isEmpty()) {
        // At most three names are quoted. With five entries a, b, c, d and e, the list reads «a»,
        // «b», «c», y 2 más.
        QStringList named = state.outsideSelection.mid(0, 3);
        for (QString& rel : named)
            rel = QStringLiteral("«%1»").arg(rel);
        if (state.outsideSelection.size() > 3)
            named.append(QStringLiteral("y %1 más").arg(state.outsideSelection.size() - 3));
        // Rebuilt only while there are entries; once the list empties, the box is hidden and its
        // old text stays unseen.
        _outsideText->setText(
            QStringLiteral("No se suben porque están en carpetas que no se sincronizan: %1.")
                .arg(named.join(QStringLiteral(", "))));
    }

    const std::optional<QString>& root = _context.appState().rootFolder;
    // No root folder shows a placeholder sentence in the same label.
    const QString path = root ? *root : QStringLiteral("No se ha seleccionado una carpeta");
    if (_folderPath->text() != path) {
        _folderPath->setText(path);
        // Grey for the placeholder and the default colour for a real path; changed together with
        // the text.
        _folderPath->setStyleSheet(root ? QString() : QStringLiteral("color: #64748B;"));
    }
    _pickButton->setText(root ? QStringLiteral("Cambiar carpeta")
                              : QStringLiteral("Seleccionar carpeta"));
    _openButton->setVisible(root.has_value());
    // The blocker keeps this update from emitting keepSyncingToggled, so a change that came from
    // app state is not sent back as a request.
    if (_keepSyncing->isChecked() != _context.appState().keepSyncingOnClose) {
        const QSignalBlocker blocker(_keepSyncing);
        _keepSyncing->setChecked(_context.appState().keepSyncingOnClose);
    }
}

// An inactive report hides the box. Otherwise the file line, the byte counts and the bar are
// filled and the box is shown.
void SyncView::showProgress(const SyncProgress& progress) {
    if (!progress.active) {
        _progressBox->hide();
        return;
    }
    _progressFile->setText(
        (progress.upload ? QStringLiteral("Subiendo %1") : QStringLiteral("Descargando %1"))
            .arg(progress.file));
    _progressBytes->setText(QStringLiteral("%1 de %2")
                                .arg(FileListModel::_formatBytes(progress.bytesDone),
                                     FileListModel::_formatBytes(progress.bytesTotal)));
    // Raising the total to at least 1 avoids a division by zero when bytesTotal is 0. For 300 of
    // 1200 bytes, 300*1000/1200 = 250, a quarter of the bar. The clamp keeps the value within
    // 0..1000 if bytesDone exceeds the total.
    const qint64 total = qMax<qint64>(1, progress.bytesTotal);
    _progressBar->setValue(int(qBound(qint64(0), progress.bytesDone * 1000 / total, qint64(1000))));
    _progressBox->show();
}

// The QPointer tells whether the view was destroyed during the await; if it was, no member is
// touched afterwards.
QCoro::Task<> SyncView::_readAutostart() {
    QPointer<SyncView> self(this);
    auto asking = platform::autostart::isEnabled();
    const bool on = co_await std::move(asking);
    if (!self)
        co_return;
    // The blocker stops setChecked from reaching the toggled handler, which would start a write.
    const QSignalBlocker blocker(_autostart);
    _autostart->setChecked(on);
    // Enabled only now; the constructor left the box disabled until the entry's presence was
    // known.
    _autostart->setEnabled(true);
}

// Writes or removes the entry. On failure it logs the text, puts the box back without emitting
// toggled, and emits messageRequested. Either way the box is enabled again, unless the view is
// gone.
QCoro::Task<> SyncView::_setAutostart(bool on) {
    QPointer<SyncView> self(this);
    // One change at a time: the box waits until the disk has it.
    _autostart->setEnabled(false);
    auto writing = platform::autostart::setEnabled(on, QCoreApplication::applicationFilePath());
    // An empty optional means the write succeeded; otherwise it holds the failure text.
    const std::optional<QString> failure = co_await std::move(writing);
    if (!self)
        co_return;
    if (failure) {
        AppLog::log(QStringLiteral("inicio con la sesión: %1").arg(*failure));
        const QSignalBlocker blocker(_autostart);
        _autostart->setChecked(!on);
        Q_EMIT messageRequested(*failure);
    }
    _autostart->setEnabled(true);
}

// The button does what its label says: the state shown, not one that came since.
void SyncView::_onStatusButton() {
    // statusAction returns none only for synced, whose button _refresh hides.
    switch (statusAction(_shownStatus)) {
    case StatusAction::pause:
        Q_EMIT pauseRequested();
        break;
    case StatusAction::resume:
        Q_EMIT resumeRequested();
        break;
    case StatusAction::retry:
        Q_EMIT retryRequested();
        break;
    case StatusAction::none:
        break;
    }
}

} // namespace ondrel
