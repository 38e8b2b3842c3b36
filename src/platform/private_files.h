#pragma once

// The program's own files hold account data (preferences, manifests, hash caches, locks,
// the log): each is readable by its owner only (0600), in folders only its owner can enter
// (0700). These put that rule where such a file or folder is made.

#include <QString>

class QSaveFile;

namespace ondrel::platform {

// Makes `dir` a folder only its owner can enter. Missing folders on the way, `dir` included,
// are created with mode 0700 (as the XDG base directory rules ask); `dir` itself, when it
// exists already and belongs to this user, loses any permission for group and others. A
// folder of another user or a shared one (sticky, as /tmp) is left as it is. False when
// `dir` is not a folder afterwards.
bool makePrivateDir(const QString& dir);

// Makes `file` private before another library writes it (QSettings keeps the mode of the file
// it replaces): created empty when missing, narrowed to its owner (0600) when not, in a
// folder made private as makePrivateDir does. False when it could not be done.
bool makePrivateFile(const QString& file);

// Commits `file` and narrows what it committed to its owner (0600). False when either fails.
bool commitOwnerOnly(QSaveFile& file);
// Narrows an open file to its owner (0600).
bool makeOwnerOnly(int fd);

} // namespace ondrel::platform
