#pragma once

#include "api/records.h"

namespace ondrel {

// One result of the global search: a file or a folder.
struct SearchResult {
    enum class Kind { File, Folder };
    Kind kind = Kind::File;
    RemoteFile file;     // Kind::File
    RemoteFolder folder; // Kind::Folder
};

} // namespace ondrel
