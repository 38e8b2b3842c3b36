#pragma once

#include "sync_engine/local/file_stat.h"

#include <QString>

namespace ondrel::sync {

// Renames `from` to `to` when `from` is still the version `expected` and nothing is at `to`.
bool moveNoClobber(const QString& from, const QString& to, const FileStat& expected);
// Deletes the file when it is still the version `expected`.
bool removeIfUnchanged(const QString& path, const FileStat& expected);
// Removes a directory that holds nothing but Finder's ".DS_Store".
bool removeDirIfEmpty(const QString& path);

// Creates `dir` and its missing parents below `root`, refusing to go through anything
// that is not a real directory (a symbolic link could lead outside the root).
bool makeDirBelow(const QString& root, const QString& rel, QString* error);

} // namespace ondrel::sync
