/*
 * Turns the realtime service's listing into the rows the file browser shows, and gives the texts,
 * colours and buttons of each row. In folder mode the service's folders and files are sorted once
 * per listing generation and sort order, filtered by name, and laid out as folder rows or cards
 * followed by file rows, with section titles only in the grid layout. In search mode the rows come
 * from the service's search results instead, ignoring filter and sort. Each change of filter,
 * sort, layout or service data goes through refresh, which either announces changed data on the
 * same rows or resets the model.
 */
#include "ui/file_list_model.h"

#include "api/json.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>

namespace ondrel {

namespace {

// Kind colours.
const QColor kRed(0xDC, 0x26, 0x26);
const QColor kPurple(0x93, 0x33, 0xEA);
const QColor kPink(0xDB, 0x27, 0x77);
const QColor kTeal(0x0D, 0x94, 0x88);
const QColor kGreen(0x16, 0xA3, 0x4A);
const QColor kBlue(0x25, 0x63, 0xEB);
const QColor kAmber(0xD9, 0x77, 0x06);
const QColor kGrey(0x64, 0x74, 0x8B);

// One decimal, the nearest tenth with a value exactly halfway rounded up, computed on
// integers so that no size is too large for it.
QString tenths(qint64 n, qint64 unit) {
    // Adding half a unit before the integer division rounds to the nearest tenth; for n = 1536 and
    // unit = 1024, whole = 1, rest = 512, (10240 + 1024) / 2048 = 5, giving "1.5", and for n =
    // 2047 the tenths reach 10 and carry, giving "2.0".
    const qint64 whole = n / unit;
    const qint64 rest = n % unit;
    const qint64 t = whole * 10 + (rest * 20 + unit) / (2 * unit);
    return QStringLiteral("%1.%2").arg(t / 10).arg(t % 10);
}

// Same entries in the same order: only their data may differ.
bool sameEntries(const std::vector<FileListModel::Row>& a,
                 const std::vector<FileListModel::Row>& b) {
    // The four-iterator form also returns false when the lengths differ; file rows match by uuid,
    // and other rows by folder id and title.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        if (x.kind != y.kind)
            return false;
        if (x.file || y.file)
            return x.file && y.file && x.file->uuid == y.file->uuid;
        return x.folderId == y.folderId && x.title == y.title;
    });
}

} // namespace

FileListModel::FileListModel(RealtimeService& service, Mode mode, QObject* parent)
    : QAbstractListModel(parent), _service(service), _mode(mode) {
    // Rows are built before the connection, so the model is complete from construction and every
    // later service change rebuilds them.
    _rows = _buildRows();
    connect(&_service, &RealtimeService::changed, this, &FileListModel::refresh);
}

void FileListModel::setFilter(QString filter) {
    // An unchanged value skips the rebuild; setSort and setListMode follow the same rule.
    if (filter == _filter)
        return;
    _filter = std::move(filter);
    refresh();
}

void FileListModel::setSort(Sort sort) {
    if (sort == _sort)
        return;
    _sort = sort;
    refresh();
}

QString FileListModel::sortText(Sort sort) {
    switch (sort) {
    case Sort::NameAscending:
        return QStringLiteral("Nombre (A-Z)");
    case Sort::NameDescending:
        return QStringLiteral("Nombre (Z-A)");
    case Sort::SizeDescending:
        return QStringLiteral("Tamaño (mayor primero)");
    case Sort::SizeAscending:
        return QStringLiteral("Tamaño (menor primero)");
    }
    return {};
}

void FileListModel::_sortInView() const {
    // The filter is not part of the key because filtering runs on the sorted copies afterwards, so
    // typing never re-sorts.
    const auto key = std::make_pair(_service.listingGeneration(), _sort);
    if (_sortedFor == key)
        return;
    _sortedFor = key;
    QCollator collator(QLocale(QLocale::Spanish, QLocale::Spain));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Numeric mode orders "plano2" before "plano10"; the Spanish locale decides accents and ñ.
    collator.setNumericMode(true);
    const bool descending = _sort == Sort::NameDescending;
    // Names compared through their sort keys, made once per name.
    const auto byName = [&](auto& items, auto nameOf) {
        std::vector<std::pair<QCollatorSortKey, qsizetype>> keys;
        keys.reserve(items.size());
        for (qsizetype i = 0; i < qsizetype(items.size()); ++i)
            keys.emplace_back(collator.sortKey(nameOf(items[i])), i);
        std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
            const int c = a.first.compare(b.first);
            return descending ? c > 0 : c < 0;
        });
        return keys;
    };

    const std::vector<RemoteFolder>& folders = _service.folders();
    _sortedFolders.clear();
    _sortedFolders.reserve(folders.size());
    for (const auto& [key, i] :
         byName(folders, [](const RemoteFolder& f) { return f.displayName(); }))
        _sortedFolders.push_back(folders[size_t(i)]);

    const QList<FileRef>& files = _service.files();
    _sortedFiles.clear();
    _sortedFiles.reserve(files.size());
    for (const auto& [key, i] : byName(files, [](const FileRef& f) { return f->name; }))
        _sortedFiles.append(files[i]);
    // Size sorting runs after the name sort and is stable, so files of equal size stay in A-Z name
    // order.
    if (_sort == Sort::SizeDescending || _sort == Sort::SizeAscending) {
        const bool largest = _sort == Sort::SizeDescending;
        std::stable_sort(_sortedFiles.begin(), _sortedFiles.end(),
                         [largest](const FileRef& a, const FileRef& b) {
                             return largest ? a->size > b->size : a->size < b->size;
                         });
    }
}

void FileListModel::setListMode(bool listMode) {
    if (listMode == _listMode)
        return;
    _listMode = listMode;
    refresh();
}

void FileListModel::refresh() {
    std::vector<Row> rows = _buildRows();
    // Same entries in the same order keep selection and scroll position, since only dataChanged is
    // sent; any other change resets the model, which drops persistent indexes.
    if (sameEntries(rows, _rows)) {
        // Search rows hold records made from the results: the ones already shown stay.
        if (_mode == Mode::Folder)
            _rows = std::move(rows);
        // Skipped when empty because index(-1) would be invalid.
        if (!_rows.empty())
            Q_EMIT dataChanged(index(0), index(int(_rows.size()) - 1));
        return;
    }
    beginResetModel();
    _rows = std::move(rows);
    endResetModel();
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    // An isValid index already has a non-negative row; the upper check covers an index kept across
    // a rebuild.
    if (!index.isValid() || index.row() >= int(_rows.size()))
        return {};
    const Row& r = _rows[index.row()];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return r.title;
    case Qt::ToolTipRole:
        // Section titles get no tooltip, as their text is fully shown.
        return r.kind == RowKind::SectionTitle ? QString() : r.title;
    case RowKindRole:
        return int(r.kind);
    case SubtitleRole:
        return r.file ? subtitle(*r.file) : QString();
    case BadgeRole:
        return r.file ? badgeText(r.file->lockState()) : QString();
    case Qt::AccessibleDescriptionRole:
        // Read as, for example, "Disponible, 1.5 KB", badge first.
        return r.file ? badgeText(r.file->lockState()) + QStringLiteral(", ") + subtitle(*r.file)
                      : QString();
    case ActionsRole: {
        QStringList texts;
        // Texts keep the order of actions(), which is the order of the buttons.
        for (const Action a : actions(r))
            texts.append(actionText(a));
        return texts;
    }
    default:
        return {};
    }
}

// Only folder rows and file rows have buttons; cards, section titles and search folders return an
// empty list.
QList<FileListModel::Action> FileListModel::actions(const Row& row) {
    switch (row.kind) {
    case RowKind::FolderRow:
        return {Action::Rename, Action::Share, Action::Delete};
    case RowKind::FileRow:
        // row.file is set on every FileRow built by _buildRows and _searchRows, so it is
        // dereferenced here without a check.
        switch (row.file->lockState()) {
        case FileLockState::Lock::Available:
            return {Action::Rename, Action::Share, Action::Delete, Action::Open, Action::Lock};
        case FileLockState::Lock::Checking:
            // Opening asks for the lock itself; taking it waits for the state to be known.
            return {Action::Rename, Action::Share, Action::Delete, Action::Open};
        case FileLockState::Lock::EditedByMe:
            return {Action::Rename, Action::Share, Action::Delete, Action::Open, Action::Unlock};
        case FileLockState::Lock::LockedByOther:
            // A file someone else locked offers neither Open nor Lock.
            return {Action::Rename, Action::Share, Action::Delete};
        }
        break;
    case RowKind::FolderCard:
    case RowKind::SectionTitle:
    case RowKind::SearchFolder:
        break;
    }
    return {};
}

QString FileListModel::actionText(Action action) {
    switch (action) {
    case Action::OpenFolder:
        return QStringLiteral("Abrir carpeta");
    case Action::Rename:
        return QStringLiteral("Renombrar");
    case Action::Share:
        return QStringLiteral("Compartir");
    case Action::Delete:
        return QStringLiteral("Eliminar");
    case Action::Open:
        return QStringLiteral("Abrir");
    case Action::Lock:
        return QStringLiteral("Bloquear");
    case Action::Unlock:
        return QStringLiteral("Dejar de editar");
    }
    return {};
}

QString FileListModel::shortcutText(Action action) {
    // Actions without a key return an empty string.
    switch (action) {
    case Action::Rename:
        return QStringLiteral("F2");
    case Action::Delete:
        return QStringLiteral("Supr");
    case Action::OpenFolder:
    case Action::Open:
        return QStringLiteral("Intro");
    case Action::Share:
    case Action::Lock:
    case Action::Unlock:
        break;
    }
    return {};
}

QString FileListModel::badgeText(FileLockState::Lock lock) {
    switch (lock) {
    case FileLockState::Lock::Available:
        return QStringLiteral("Disponible");
    case FileLockState::Lock::EditedByMe:
        return QStringLiteral("Editando");
    case FileLockState::Lock::LockedByOther:
        return QStringLiteral("Bloqueado");
    case FileLockState::Lock::Checking:
        return QStringLiteral("Comprobando…");
    }
    return {};
}

QColor FileListModel::badgeColor(FileLockState::Lock lock) {
    switch (lock) {
    case FileLockState::Lock::Available:
        return kGreen;
    case FileLockState::Lock::EditedByMe:
        return kBlue;
    case FileLockState::Lock::LockedByOther:
        return kRed;
    case FileLockState::Lock::Checking:
        return kGrey;
    }
    return kGrey;
}

QString FileListModel::subtitle(const FileLockState& file) {
    if (file.lockState() == FileLockState::Lock::LockedByOther)
        return QStringLiteral("Editando: ") +
               file.lockedBy.value_or(QStringLiteral("otro usuario"));
    return _formatBytes(file.size);
}

QString FileListModel::_formatBytes(qint64 n) {
    // Below 1024 the exact count is shown; 1536 gives "1.5 KB", and sizes past a gigabyte stay in
    // MB, 2147483648 giving "2048.0 MB".
    if (n < 1024)
        return QString::number(n) + QStringLiteral(" B");
    if (n < 1048576)
        return tenths(n, 1024) + QStringLiteral(" KB");
    return tenths(n, 1048576) + QStringLiteral(" MB");
}

std::pair<FileKind, QColor> FileListModel::_fileIcon(const QString& name,
                                                     const std::optional<QString>& mimeType) {
    // The extension is what follows the last dot, lowercased, so "copia.tar.GZ" gives "gz"; a name
    // with no dot gets an empty extension, which matches no list.
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    const auto mime = [&](auto&& test) { return mimeType && test(*mimeType); };
    const auto extIn = [&](std::initializer_list<const char16_t*> list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const char16_t* e) { return ext == QStringView(e); });
    };
    // The tests run in order and the first match wins; a MIME type, when present, is tried along
    // with the extension for PDF, image, video and audio, while spreadsheets, documents and
    // archives go by extension alone.
    if (mime([](const QString& m) { return m.contains(u"pdf"); }) || extIn({u"pdf"}))
        return {FileKind::Pdf, kRed};
    if (mime([](const QString& m) { return m.startsWith(u"image/"); }) ||
        extIn({u"png", u"jpg", u"jpeg", u"gif", u"svg", u"webp"}))
        return {FileKind::Image, kPurple};
    if (mime([](const QString& m) { return m.startsWith(u"video/"); }) ||
        extIn({u"mp4", u"mov", u"avi", u"mkv"}))
        return {FileKind::Video, kPink};
    if (mime([](const QString& m) { return m.startsWith(u"audio/"); }) ||
        extIn({u"mp3", u"wav", u"ogg"}))
        return {FileKind::Audio, kTeal};
    if (extIn({u"xls", u"xlsx", u"csv"}))
        return {FileKind::Spreadsheet, kGreen};
    if (extIn({u"doc", u"docx", u"txt", u"rtf", u"md"}))
        return {FileKind::TextDocument, kBlue};
    if (extIn({u"zip", u"rar", u"7z", u"tar", u"gz"}))
        return {FileKind::Archive, kAmber};
    return {FileKind::Generic, kGrey};
}

bool FileListModel::_passes(const QString& name) const {
    // Case-insensitive substring match with the filter used as typed, spaces included; a filter of
    // only spaces is treated as none by the callers.
    return name.toLower().contains(_filter.toLower());
}

std::vector<RemoteFolder> FileListModel::_filteredFolders() const {
    _sortInView();
    // With no filter the whole sorted cache is returned as a copy.
    if (_filter.trimmed().isEmpty())
        return _sortedFolders;
    std::vector<RemoteFolder> kept;
    for (const RemoteFolder& folder : _sortedFolders)
        if (_passes(folder.displayName()))
            kept.push_back(folder);
    return kept;
}

QList<FileRef> FileListModel::_filteredFiles() const {
    _sortInView();
    if (_filter.trimmed().isEmpty())
        return _sortedFiles;
    QList<FileRef> kept;
    for (const FileRef& file : _sortedFiles)
        if (_passes(file->name))
            kept.append(file);
    return kept;
}

// Rows are laid out as: optional "Carpetas" title, folders, optional "Archivos" title, files.
std::vector<FileListModel::Row> FileListModel::_buildRows() const {
    if (_mode == Mode::Search)
        return _searchRows();
    std::vector<Row> rows;
    const std::vector<RemoteFolder> folders = _filteredFolders();
    const QList<FileRef> files = _filteredFiles();
    // The two extra slots are for the section titles.
    rows.reserve(folders.size() + files.size() + 2);
    // Titles appear only in the grid layout and only above a group that has at least one entry
    // after filtering.
    if (!_listMode && !folders.empty())
        rows.push_back({RowKind::SectionTitle, QStringLiteral("Carpetas"), 0, nullptr});
    for (const RemoteFolder& folder : folders)
        rows.push_back({_listMode ? RowKind::FolderRow : RowKind::FolderCard, folder.displayName(),
                        folder.id, nullptr});
    if (!_listMode && !files.isEmpty())
        rows.push_back({RowKind::SectionTitle, QStringLiteral("Archivos"), 0, nullptr});
    for (const FileRef& file : files)
        rows.push_back({RowKind::FileRow, file->name, 0, file});
    return rows;
}

std::vector<FileListModel::Row> FileListModel::_searchRows() const {
    std::vector<Row> rows;
    // While a search is running no rows are shown, so stale results do not stay on screen.
    if (_service.searching())
        return rows;
    for (const SearchResult& result : _service.searchResults()) {
        if (result.kind == SearchResult::Kind::Folder) {
            rows.push_back(
                {RowKind::SearchFolder, result.folder.displayName(), result.folder.id, nullptr});
            continue;
        }
        // Each build makes new records from the results, which is why refresh keeps the already
        // shown search rows when the entries match.
        FileRef file = FileLockState::fromRemote(result.file);
        const QString name = file->name;
        rows.push_back({RowKind::FileRow, name, 0, std::move(file)});
    }
    return rows;
}

} // namespace ondrel
