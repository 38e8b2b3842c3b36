#pragma once

// The rows of the file browser over RealtimeService: the folder in view (folder rows or
// cards, section titles in the grid layout, file rows), filtered by the folder filter, or
// the global search results. Brought up to date at every notification of the service:
// when the same entries are still there in the same order only their data is reported
// changed, so that the view keeps its scroll position and the row under the mouse.

#include "realtime/realtime_service.h"

#include <QAbstractListModel>
#include <QColor>
#include <QList>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace ondrel {

enum class FileKind { Pdf, Image, Video, Audio, Spreadsheet, TextDocument, Archive, Generic };

class FileListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum class Mode { Folder, Search };
    enum class RowKind { FolderRow, FolderCard, SectionTitle, FileRow, SearchFolder };
    enum class Action { OpenFolder, Rename, Share, Delete, Open, Lock, Unlock };
    // How the folder in view is shown: folders first, each group by name as people read
    // it (the Spanish collation, case-insensitive, numbers by value) or the files by size.
    // The service keeps the server's order; search results stay in it too.
    enum class Sort { NameAscending, NameDescending, SizeDescending, SizeAscending };
    enum Role {
        RowKindRole = Qt::UserRole + 1,
        SubtitleRole,
        BadgeRole,
        // The tooltips of the row's buttons, in the order they are shown.
        ActionsRole,
    };

    struct Row {
        RowKind kind = RowKind::FileRow;
        QString title; // folder or file name, or the section title
        qint64 folderId = 0;
        FileRef file;
    };

    FileListModel(RealtimeService& service, Mode mode, QObject* parent = nullptr);

    Mode mode() const { return _mode; }
    const QString& filter() const { return _filter; }
    bool listMode() const { return _listMode; }
    void setFilter(QString filter);
    void setListMode(bool listMode);
    Sort sort() const { return _sort; }
    void setSort(Sort sort);
    static QString sortText(Sort sort);
    // Reads the service again.
    void refresh();

    const Row& row(int index) const { return _rows[index]; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // The buttons a row offers, in the order they are shown.
    static QList<Action> actions(const Row& row);
    static QString actionText(Action action);
    // The key that does the action on the current row ("F2"), empty when none does.
    static QString shortcutText(Action action);
    static QString badgeText(FileLockState::Lock lock);
    static QColor badgeColor(FileLockState::Lock lock);
    // "Editando: {name}" for a file locked by someone else, else its size.
    static QString subtitle(const FileLockState& file);

    static QString _formatBytes(qint64 n);
    static std::pair<FileKind, QColor> _fileIcon(const QString& name,
                                                 const std::optional<QString>& mimeType);
    std::vector<RemoteFolder> _filteredFolders() const;
    QList<FileRef> _filteredFiles() const;

private:
    std::vector<Row> _buildRows() const;
    std::vector<Row> _searchRows() const;
    // The folder in view in the order shown, cached per listing and order: a lock state
    // that changes does not sort again.
    void _sortInView() const;
    bool _passes(const QString& name) const;

    RealtimeService& _service;
    Mode _mode;
    QString _filter;
    bool _listMode = true;
    Sort _sort = Sort::NameAscending;
    std::vector<Row> _rows;
    mutable std::vector<RemoteFolder> _sortedFolders;
    mutable QList<FileRef> _sortedFiles;
    mutable std::optional<std::pair<quint64, Sort>> _sortedFor;
};

} // namespace ondrel
