#pragma once

// The small line pictures of the file browser and its dialogs, drawn from our own vector
// sources in any colour, so that a row can tint its icons by kind or state.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace ondrel::glyphs {

enum class Glyph {
    Folder,
    FolderPlus,
    Upload,
    Search,
    Grid,
    List,
    Reload,
    Reconnect,
    CloudOff,
    Home,
    Chevron,
    Pencil,
    Share,
    Bin,
    OpenExternal,
    LockClosed,
    LockOpen,
    Link,
    Copy,
    Person,
    Close,
    Sort,
    // File kinds.
    Pdf,
    Image,
    Video,
    Audio,
    Spreadsheet,
    TextDocument,
    Archive,
    GenericFile,
};

// The picture at `size` device-independent pixels for the current screen density.
QPixmap pixmap(Glyph glyph, const QColor& color, int size);
QIcon icon(Glyph glyph, const QColor& color);

} // namespace ondrel::glyphs
